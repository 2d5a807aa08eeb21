/*
 * Builds a synthetic data folder through the store's encoders and keeps it for reuse. BigFolder
 * first looks for a marker beside the folder; without a readable one it wipes the folder, runs
 * Generate and writes the marker last. Generate saves the bots, plans how many lines each
 * conversation gets, writes the conversations one after another and ends with the settings. A
 * single Rng with a fixed seed and a single id counter run through all of this, so the order of
 * draws is part of the result: adding, dropping or moving one changes what follows it.
 */
#include "bench/bigfolder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/bots.h"
#include "store/chat.h"
#include "store/memory.h"
#include "store/settings.h"
#include "store/toollog.h"

namespace bench {
namespace fs = std::filesystem;

namespace {

// splitmix64: fast, deterministic on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Needs lo <= hi; with hi = lo - 1 the modulus would be zero. For example, range(5, 600) takes
  // the remainder by 596 and adds 5.
  int64_t range(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }  // [lo, hi]
  // The top 53 bits fit a double exactly, so the quotient lies in [0, 1): a p of 0 never hits and
  // a p of 1 always does.
  bool chance(double p) { return double(next() >> 11) / double(1ULL << 53) < p; }
  double unit() { return double(next() >> 11) / double(1ULL << 53); }

 private:
  uint64_t s_;
};

constexpr std::array<std::string_view, 24> kChinese = {
    "好的，我来看看这个问题。",
    "首先需要确认输入的格式，然后逐步检查每个字段。",
    "这个方案的优点是简单，缺点是在数据量大的时候会比较慢。",
    "我整理了一下今天的会议记录，主要有三点：",
    "请帮我把这段话翻译成英文，语气要正式一些。",
    "下周一之前需要把报告交给产品经理，",
    "用户反馈说启动的时候要等很久，",
    "我们可以先做一个最小的原型，再根据反馈调整。",
    "数据库的索引好像没有生效，查询用了八秒。",
    "顺便提醒一下，明天下午三点有评审。",
    "这里的“缓存”指的是内存里的副本，不是磁盘上的文件。",
    "如果网络断开，重试三次之后就放弃并提示用户。",
    "我觉得标题可以再短一点，比如《季度总结》。",
    "测试覆盖率目前是百分之七十二，",
    "价格方面，第一家报价一万二，第二家九千八。",
    "你说得对，这一步确实可以省掉。",
    "总结：一、先修复崩溃；二、再优化性能；三、最后改界面。",
    "旅行计划：周五出发，住两晚，周日下午返回。",
    "这段代码在多线程下会有竞争条件，需要加锁。",
    "谢谢！我明白了。",
    "能不能把上面的表格按日期排序？",
    "关于预算的问题，我们下次再讨论。",
    "图片里的文字是：欢迎光临，营业时间九点到六点。",
    "我查了一下资料，这个说法并不准确。",
};

constexpr std::array<std::string_view, 20> kEnglish = {
    "Let me check the logs first. ",
    "The build failed because of a missing header. ",
    "Here is a summary of the main points: ",
    "We should measure before we optimise anything. ",
    "The meeting moved to Thursday at 10:00. ",
    "Could you send me the latest draft? ",
    "This looks correct, but the edge case with empty input is not handled. ",
    "Revenue grew 12% quarter over quarter. ",
    "I would keep the API small and add options later. ",
    "Thanks, that works! ",
    "See https://example.com/docs/getting-started for details. ",
    "The test passes locally but fails in CI. ",
    "Use `git bisect` to find the commit that broke it. ",
    "Memory usage peaked at 1.2 GB during the import. ",
    "Please keep the tone friendly and concise. ",
    "The user said \"it just hangs\" when opening the app. ",
    "Step 1: back up the folder. Step 2: run the migration. ",
    "Latency p99 is 340 ms, p50 is 45 ms. ",
    "OK. ",
    "Let's ship it on Monday. ",
};

constexpr std::array<std::string_view, 6> kMarkdown = {
    "\n\n", "\n- ", "\n1. ", "\n\n```python\nfor row in rows:\n    print(row[\"name\"], row['total'])\n```\n\n",
    "\n> ", "\n\n| 项目 | 数量 |\n|---|---|\n| 苹果 | 3 |\n| 香蕉 | 5 |\n\n",
};

constexpr std::array<std::string_view, 5> kModels = {"gpt-4o", "deepseek-chat", "claude-sonnet-4", "qwen-max",
                                                     "gemini-2.5-pro"};
constexpr std::array<std::string_view, 8> kColors = {"amber", "emerald", "indigo", "orange",
                                                     "rose",  "sky",     "slate",  "violet"};

// A 1x1 PNG: chat images are only named by lines at start-up, never decoded.
constexpr unsigned char kPNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                                  0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Bytes of a line's record besides its texts (keys, id, time, author).
constexpr int64_t kRecordOverhead = 110;
constexpr int64_t kHugeLine = 50'000;
constexpr double kHugeShare = 0.001;

// Writes n as eight base-26 digits, lowest first, with 'a' for zero. 11 gives "laaaaaaa" and 7930
// gives "atlaaaaa". Numbers below 26^8 all give different strings, which keeps the bot and group
// ids made from an index apart.
std::string letters(uint64_t n) {
  std::string s;
  for (int k = 0; k < 8; ++k, n /= 26) s += char('a' + n % 26);
  return s;
}

// Text of about n bytes, whole characters only.
std::string text(Rng& rng, int64_t n) {
  std::string s;
  s.reserve(size_t(n) + 160);
  // Stops at the first phrase that reaches n, so the result is never shorter than n and may run
  // over by part of a phrase; n <= 0 gives an empty string. Of the 100 values of r, 55 pick
  // Chinese, 37 English and 8 Markdown.
  while (int64_t(s.size()) < n) {
    uint64_t r = rng.next() % 100;
    if (r < 55) s += kChinese[rng.next() % kChinese.size()];
    else if (r < 92) s += kEnglish[rng.next() % kEnglish.size()];
    else s += kMarkdown[rng.next() % kMarkdown.size()];
  }
  return s;
}

// The folder error is not looked at, because a missing parent makes the open fail and that shows
// in f. Closing before the test matters: buffered bytes may only reach the disk then, and a
// failure there must count too.
bool put(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  f.close();
  if (!f) {
    std::fprintf(stderr, "bigfolder: cannot write %s\n", p.c_str());
    return false;
  }
  return true;
}

base::Time at(int64_t unixSeconds) { return base::Time::FromUnixNanos(unixSeconds * 1'000'000'000LL + 123'456'000, false); }

struct Conversation {
  std::string id;
  bool group = false;
  std::vector<std::string> members;  // bot ids
  int64_t lines = 0;
  bool longest = false;  // its one chat holds longestChat lines
};

}  // namespace

// The full size gives "bigfolder-200b-2000c-500000l-557mb-100000longest-v2". BigFolder finds a
// finished folder by this name, so when Generate writes something different the suffix has to
// change as well, or old folders go on being returned.
std::string FolderSize::Name() const {
  return "bigfolder-" + std::to_string(bots) + "b-" + std::to_string(conversations) + "c-" + std::to_string(lines) +
         "l-" + std::to_string(transcriptBytes / 1'000'000) + "mb-" + std::to_string(longestChat) + "longest-v2";
}

// The bots stay, so conversations cannot drop below one per bot. With f = 0.01 that means 200
// conversations instead of 20, all direct, with 5,000 lines, 5,570,000 bytes and a longest chat of
// 1,000 lines.
FolderSize Scaled(double f) {
  FolderSize s;
  f = std::clamp(f, 1e-6, 1.0);
  s.conversations = std::max(s.bots, int(std::lround(s.conversations * f)));
  s.lines = std::max<int64_t>(1, std::llround(double(s.lines) * f));
  s.transcriptBytes = std::llround(double(s.transcriptBytes) * f);
  s.longestChat = std::min(s.lines, std::max<int64_t>(1, std::llround(double(s.longestChat) * f)));
  return s;
}

// Facts are handed out only on success. An early return leaves a partly written folder behind,
// which is why the caller records completion separately.
bool Generate(const fs::path& root, const FolderSize& size, FolderFacts* factsOut) {
  FolderFacts facts;
  Rng rng(20260101);
  const int64_t start = 1'735'689'600;  // 2025-01-01
  int64_t nextID = 0;

  std::vector<std::string> bots;
  for (int i = 0; i < size.bots; ++i) bots.push_back("bot-" + letters(uint64_t(i) * 7919 + 11));
  std::sort(bots.begin(), bots.end());
  for (int i = 0; i < size.bots; ++i) {
    store::Bot b;
    b.ID = bots[size_t(i)];
    b.Name = "助手" + std::to_string(i + 1);
    b.Description = "帮忙处理日常事务 / general helper";
    b.Color = std::string(kColors[size_t(i) % kColors.size()]);
    b.Instructions = text(rng, 300);
    b.Skills = {"pdf", "search"};
    if (auto s = store::BotWriter::Save(fs::path(root), b); !s) {
      std::fprintf(stderr, "bigfolder: %s\n", s.error().message.c_str());
      return false;
    }
    std::vector<store::Note> notes;
    // The count is drawn once, in the loop's first clause. A draw of 0 still writes a memory.md,
    // made from an empty list.
    for (int64_t n = rng.range(0, 10); n > 0; --n) notes.push_back({++nextID, text(rng, rng.range(20, 200))});
    if (!put(root / "bots" / b.ID / "memory.md", store::formatMemory(notes))) return false;
  }

  // Conversations: one direct conversation per bot, the rest groups; history is uneven, a few
  // conversations hold much of it.
  std::vector<Conversation> convs;
  for (int i = 0; i < size.conversations; ++i) {
    Conversation c;
    if (i < size.bots) {
      c.id = "dm-" + bots[size_t(i)];
      c.members = {bots[size_t(i)]};
    } else {
      c.group = true;
      c.id = "group-" + letters(uint64_t(i) * 104729 + 3);
      // Bots are drawn with repetition, so a group can end up with fewer members than the count
      // drawn, even one. The sort has to come first because unique only drops neighbouring
      // duplicates.
      for (int64_t m = rng.range(2, 6); m > 0; --m) c.members.push_back(bots[rng.next() % bots.size()]);
      std::sort(c.members.begin(), c.members.end());
      c.members.erase(std::unique(c.members.begin(), c.members.end()), c.members.end());
    }
    convs.push_back(std::move(c));
  }
  std::vector<double> weight;
  double total = 0;
  for (size_t i = 0; i < convs.size(); ++i) {
    // An exponential draw, squared to stretch the tail: 0.5 gives about 0.69 and then 0.48, while
    // the largest possible weight is about 191. The factor 0.999999 keeps the logarithm's argument
    // above zero.
    double w = -std::log(1.0 - rng.unit() * 0.999999);
    w = w * w;
    weight.push_back(w);
    total += w;
  }
  int64_t assigned = 0;
  for (size_t i = 0; i < convs.size(); ++i) {
    convs[i].lines = int64_t(double(size.lines) * weight[i] / total);
    assigned += convs[i].lines;
  }
  // Rounding down above leaves a few lines unassigned; they go out one each from the first
  // conversation on, until the sum is exactly size.lines.
  for (size_t i = 0; assigned < size.lines; i = (i + 1) % convs.size(), ++assigned) ++convs[i].lines;
  // The heaviest conversation becomes one chat of exactly longestChat lines; the others give up
  // what it takes beyond its share, so the total stays.
  if (!convs.empty() && size.longestChat > 0) {
    const size_t top = size_t(std::max_element(weight.begin(), weight.end()) - weight.begin());
    // Negative when the heaviest conversation already has more than the longest chat should hold;
    // the loop below then hands the surplus out, one line per step.
    int64_t extra = std::min(size.longestChat, size.lines) - convs[top].lines;
    convs[top].lines += extra;
    convs[top].longest = true;
    for (size_t i = 0; extra != 0; i = (i + 1) % convs.size()) {
      if (i == top) continue;
      // Takes an even part of what is still needed, at least 1 and at most what the conversation
      // has. With 80,000 to find among 2,000 conversations the first step is up to 40. A
      // conversation with no lines gives 0 and is passed over, so no count goes negative.
      const int64_t step = extra > 0 ? std::min<int64_t>(convs[i].lines, std::max<int64_t>(1, extra / int64_t(convs.size()))) : -1;
      if (step == 0) continue;
      convs[i].lines -= step;
      extra -= step;
    }
  }

  // Record sizes: mostly uniform between 200 bytes and twice the mean less 200, a few of 50 KB,
  // so that the transcripts add up to the wanted size.
  double mean = size.lines > 0 ? double(size.transcriptBytes) / double(size.lines) : 1000;
  // Solves for the ordinary lines' mean after the huge ones take their part. At full size the mean
  // is 1,114; huge lines account for 50 of it, leaving about 1,065, so hi becomes 1,930 and the
  // middle of 200 to 1,930 is 1,065 again. The lower bounds keep hi at 400 or more, above the 200
  // that range() starts from.
  double baseMean = std::max(300.0, (mean - kHugeShare * kHugeLine) / (1 - kHugeShare));
  int64_t hi = std::max<int64_t>(400, int64_t(2 * baseMean) - 200);

  for (auto& conv : convs) {
    const fs::path dir = root / "threads" / conv.id;
    int64_t opened = start + rng.range(0, 86400 * 300);
    int chats = int(rng.range(1, 4));
    if (conv.longest) chats = 1;
    std::vector<std::string> chatIDs;
    for (int k = 0; k < chats; ++k) chatIDs.push_back("chat-" + letters(rng.next()));
    int64_t clock = opened;
    std::string active;
    int64_t left = conv.lines;
    std::vector<std::pair<int64_t, std::string>> toolSteps;  // reply line id, bot
    for (int k = 0; k < chats; ++k) {
      const std::string& chatID = chatIDs[size_t(k)];
      // The last chat is the active one and holds most of the talk.
      int64_t n = k == chats - 1 ? left : int64_t(double(left) * rng.unit() * 0.4);
      // An earlier chat takes less than 40% of what is left: 1,000 lines and a draw of 0.5 give
      // 200. The last takes the whole remainder, so the chats add up to conv.lines.
      left -= n;
      const fs::path chatDir = dir / "chats" / chatID;
      std::vector<store::Line> lines;
      std::string transcript;
      int images = 0;
      int64_t chatOpened = clock;
      for (int64_t j = 0; j < n; ++j) {
        store::Line l;
        l.ID = ++nextID;
        // The clock only moves forward and carries over from chat to chat, so times rise along
        // with line ids within a conversation.
        clock += rng.range(5, 600);
        l.At = at(clock);
        bool user = j % 2 == 0;
        l.Author = user ? "you" : conv.members[rng.next() % conv.members.size()];
        int64_t bytes = rng.chance(kHugeShare) ? kHugeLine : rng.range(200, hi);
        // Takes off the record's fixed part, so the encoded line, not its text, comes near the
        // drawn size: a draw of 200 leaves 90 bytes of text.
        bytes = std::max<int64_t>(20, bytes - kRecordOverhead);
        if (!user && rng.chance(0.15)) {
          // Reasoning is carved out of the line's size rather than added: 900 bytes become 300 of
          // reasoning and 600 of content.
          int64_t r = bytes / 3;
          l.Reasoning = text(rng, r);
          bytes -= r;
        }
        l.Content = text(rng, bytes);
        if (!user) l.Model = std::string(kModels[rng.next() % kModels.size()]);
        if (!user && rng.chance(0.02)) l.Fallback = store::FallbackNote(kModels[0]);
        if (user && rng.chance(0.01)) {
          std::string name = "image-" + std::to_string(++images) + ".png";
          if (!put(chatDir / "images" / name, std::string_view(reinterpret_cast<const char*>(kPNG), sizeof kPNG)))
            return false;
          ++facts.images;
          l.Images.push_back(std::move(name));
        }
        if (!user && rng.chance(0.1)) toolSteps.emplace_back(l.ID, l.Author);
        // Has to encode the line before it is moved into lines below.
        transcript += base::MarshalUTF8(store::ToJSON(l));
        transcript += '\n';
        lines.push_back(std::move(l));
      }
      store::Chat c = store::chatFromLines(chatID, at(chatOpened), lines);
      // Puts the read mark on one of the last three lines, so up to two lines follow it. The min
      // keeps the index inside shorter chats; a single line is always the one marked.
      if (!lines.empty()) c.Read = lines[lines.size() - size_t(rng.range(1, std::min<int64_t>(3, int64_t(lines.size()))))].ID;
      if (!put(chatDir / "chat.json", base::MarshalUTF8(store::ToJSON(c), 2) + "\n")) return false;
      if (!put(chatDir / "transcript.jsonl", transcript)) return false;
      facts.lines += int64_t(lines.size());
      facts.transcriptBytes += int64_t(transcript.size());
      ++facts.transcripts;
      active = chatID;
      clock += rng.range(3600, 86400 * 3);
    }

    store::threadFile th;
    th.ID = conv.id;
    // Skips the six characters of "group-" and shows the first three letters of the id.
    th.Title = conv.group ? "小组 " + conv.id.substr(6, 3) : "";
    th.Kind = conv.group ? "group" : "direct";
    th.Members = {"you"};
    th.Members.insert(th.Members.end(), conv.members.begin(), conv.members.end());
    th.OpenedAt = at(opened);
    th.ActiveChat = active;
    if (!put(dir / "thread.json", base::MarshalUTF8(store::ToJSON(th), 2) + "\n")) return false;
    if (conv.group && rng.chance(0.3)) {
      std::vector<store::Note> notes;
      for (int64_t n = rng.range(1, 3); n > 0; --n) notes.push_back({++nextID, text(rng, rng.range(20, 120))});
      if (!put(dir / "memory.md", store::formatMemory(notes))) return false;
    }

    // Tool logs of the bots that used tools here.
    std::sort(toolSteps.begin(), toolSteps.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    std::string log, logBot;
    // Writes the collected log under the name in logBot; an empty log is a success, which covers
    // the first bot and conversations without tool steps. put() truncates, so a bot's steps must
    // arrive in one run. The sort by bot ensures that; otherwise a second flush would replace the
    // first.
    auto flush = [&] {
      if (log.empty()) return true;
      ++facts.toolLogs;
      bool ok = put(dir / "private" / (logBot + ".jsonl"), log);
      log.clear();
      return ok;
    };
    for (const auto& [lineID, bot] : toolSteps) {
      // The flush must come before logBot changes, since the finished log still belongs to the
      // previous bot.
      if (bot != logBot && !flush()) return false;
      logBot = bot;
      store::ToolLog t;
      t.At = at(start);
      t.Chat = active;
      t.Name = rng.chance(0.5) ? "web_search" : "read_file";
      t.Arguments = R"({"query":")" + text(rng, 30) + "\"}";
      t.Result = text(rng, rng.range(200, 4000));
      t.Line = lineID;
      log += base::MarshalUTF8(store::ToJSON(t));
      log += '\n';
    }
    // The loop flushes only on a change of bot, so the last bot's log is still waiting here.
    if (!flush()) return false;
  }

  store::Settings st;
  st.ActiveThread = convs.empty() ? "" : convs.back().id;
  if (auto s = store::SaveSettings(root, st); !s) {
    std::fprintf(stderr, "bigfolder: %s\n", s.error().message.c_str());
    return false;
  }
  if (factsOut) *factsOut = facts;
  return true;
}

fs::path CacheDir() {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("KOLVANE_BENCH_CACHE"); env && *env) return env;
#ifdef KOLVANE_BENCH_DATA_DIR
  return KOLVANE_BENCH_DATA_DIR;
#else
  return fs::temp_directory_path() / "kolvane-bench-data";
#endif
}

fs::path BigFolder(const FolderSize& size, FolderFacts* facts) {
  const fs::path root = CacheDir() / size.Name();
  const fs::path marker = CacheDir() / (size.Name() + ".done");
  FolderFacts f;
  {
    std::ifstream in(marker);
    // All five numbers must parse. A missing, empty or cut-off marker falls through to a rebuild,
    // where Generate replaces whatever was read into f.
    if (in >> f.lines >> f.transcriptBytes >> f.transcripts >> f.images >> f.toolLogs) {
      if (facts) *facts = f;
      return root;
    }
  }
  std::error_code ec;
  // Clears what an unfinished build left; Generate only overwrites the files it writes itself and
  // would keep any others.
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  if (ec) {
    std::fprintf(stderr, "bigfolder: cannot create %s: %s\n", root.c_str(), ec.message().c_str());
    return {};
  }
  if (!Generate(root, size, &f)) return {};
  // Reached only after Generate succeeded, so the marker stands for a complete folder. The order
  // of the numbers must match the read above.
  std::ofstream out(marker, std::ios::trunc);
  out << f.lines << ' ' << f.transcriptBytes << ' ' << f.transcripts << ' ' << f.images << ' ' << f.toolLogs << '\n';
  if (!out) return {};
  if (facts) *facts = f;
  return root;
}

}  // namespace bench
