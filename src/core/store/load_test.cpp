/*
 * Runs the folder readers against real temporary folders. Small hand-written folders pin down the
 * catalog, the highest id, the listings and the error texts. For the parallel load, one generator
 * writes a large folder of irregular conversations, and the tests compare one worker with eight,
 * loaded threads with single reads, and hooked loads with plain ones. Damaged copies of that
 * folder then show which error is reported, and a last test feeds the line reader a transcript of
 * more than 33 MiB.
 */
#include "store/load.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "store/jsonl.h"
#include "store/memory.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Load, ReadModelsKeepsKeyedProviders) {
  TempDir dir;
  // No file exists yet, and that is a success with an empty list rather than an error.
  auto none = readModels(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The catalog reader does not care about context forms nor about keys.
  WriteFile(dir / "providers.json", R"({"providers": [
    {"id": "acct", "mode": "account", "models": [{"id": "x"}]},
    {"id": "p", "name": "甲", "mode": " byok ", "models": [
      {"id": "m1", "capabilities": []},
      {"id": "m2", "name": "二", "upstreamId": "up-2", "capabilities": ["Image", "x"], "context": 131072}]},
    {"id": "q", "apiKey": "", "models": [{"id": "m3", "contextTokens": "odd"}]}]})");
  auto models = readModels(dir.path());
  ASSERT_TRUE(models) << models.error().message;
  // acct is dropped for its mode alone. q stays although its key is empty and its contextTokens is
  // no number. An empty capability list becomes chat, and the unknown "x" beside "Image"
  // disappears.
  EXPECT_EQ(*models, (std::vector<CatalogModel>{
                         {"p", "甲", "m1", "", "m1", {"chat"}},
                         {"p", "甲", "m2", "二", "up-2", {"image"}},
                         {"q", "", "m3", "", "m3", {"chat"}},
                     }));
  // Valid JSON of the wrong shape gives the same text as a file that cannot be parsed.
  WriteFile(dir / "providers.json", R"({"providers": {}})");
  EXPECT_EQ(readModels(dir.path()).error().message, "providers.json 无法读取。");
}

TEST(Load, WholeFolderAndLastID) {
  TempDir dir;
  const fs::path root = dir.path();
  EXPECT_TRUE(*Empty(root));
  Bot a;
  a.ID = "bot-a";
  ASSERT_TRUE(BotWriter::Save(root, a));
  ASSERT_TRUE(SaveMemory(root, "bot-a", 40, "机器人的记忆"));
  Bot b;
  b.ID = "bot-b";
  ASSERT_TRUE(BotWriter::Save(root, b));
  EXPECT_FALSE(*Empty(root));

  Thread g;
  g.ID = "group-g";
  g.Kind = "group";
  g.Members = {"you", "bot-a", "bot-b"};
  ASSERT_TRUE(SaveThread(root, g));
  ASSERT_TRUE(SaveThreadMemory(root, "group-g", 30, "小组的记忆"));
  Line l;
  l.Author = "you";
  l.Content = "你好";
  l.ID = 70;  // in the first chat, which will not stay active
  ASSERT_TRUE(AppendLine(root, "group-g", l));
  ASSERT_TRUE(CreateChat(root, "group-g", base::Time{}));
  l.ID = 50;
  // The new chat is the active one now, so this line lands there and 70 stays behind in the first.
  ASSERT_TRUE(AppendLine(root, "group-g", l));

  // Ignored under bots/: a hidden folder, a link to a folder, a plain file.
  fs::create_directories(root / "bots/.hidden");
  fs::create_symlink(root / "bots/bot-a", root / "bots/bot-link");
  WriteFile(root / "bots/file", "x");

  auto st = Load(root);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(st->Bots.size(), 2u);
  EXPECT_EQ(st->Bots[0].ID, "bot-a");
  EXPECT_EQ(st->Bots[0].Memories.size(), 1u);
  ASSERT_EQ(st->Threads.size(), 1u);
  EXPECT_EQ(st->Threads[0].Chats.size(), 2u);
  // The candidates are 40 from a bot note, 30 from a conversation note, and 70 and 50 from lines.
  // Looking at the active chat alone would give 50.
  EXPECT_EQ(st->LastID, 70);

  ASSERT_TRUE(SaveMemory(root, "bot-b", 90, "更大的编号"));
  // Bot notes draw on the same numbering as lines, so a note can hold the highest id.
  EXPECT_EQ(Load(root)->LastID, 90);

  // The trailing space makes the name invalid, and the listing itself fails, so Load and Empty
  // report the same text.
  fs::create_directories(root / "bots/bad ");
  EXPECT_EQ(Load(root).error().message, "这个标识不能当作文件夹名称。");
  EXPECT_EQ(Empty(root).error().message, "这个标识不能当作文件夹名称。");
  // The bad folder has to go first, or its error would hide the broken bot.json that follows.
  fs::remove(root / "bots/bad ");
  WriteFile(root / "bots/bot-b/bot.json", "[");
  EXPECT_EQ(Load(root).error().message, "bots/bot-b/bot.json 无法读取。");
  EXPECT_EQ(Load("").error().message, "还没有配置目录。");
}

TEST(Load, ListSkillsFollowsLinks) {
  TempDir dir;
  EXPECT_TRUE(ListSkills(dir.path())->empty());
  fs::create_directories(dir / "skills/own");
  fs::create_directories(dir / "elsewhere/linked");
  fs::create_symlink(dir / "elsewhere/linked", dir / "skills/linked");
  fs::create_symlink(dir / "elsewhere/missing", dir / "skills/dangling");
  WriteFile(dir / "skills/README.md", "x");
  // The result is sorted by name. The dangling link and the plain file are left out, and the
  // linked folder is listed under the link's name.
  EXPECT_EQ(*ListSkills(dir.path()), (std::vector<std::string>{"linked", "own"}));
  EXPECT_EQ(ListSkills("").error().message, "还没有配置目录。");
}


// ---- Parallel load --------------------------------------------------------------------------

// A folder of many conversations with lines of every shape the reader meets: texts of all sizes
// with escapes and multi-byte characters, media names, blank lines, a torn last line, lines only
// the general reader takes (keys in another case, unknown keys), an older single transcript, a
// stale active chat and a conversation without chats.
void buildVariedFolder(const fs::path& root, int conversations) {
  // The fixed seed repeats the same choices on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string pieces[] = {"你好，", "hello ", "\"quoted\" ", "back\\slash ", "line\nbreak ", "tab\t",
                                "emoji 😀 ", "\x01", "「引号」", "<b>&amp;</b> ", "\u2028"};
  // n is a minimum in bytes, not characters. Whole pieces are appended until it is reached, so a
  // multi-byte character is never cut and the text may run a little over.
  auto text = [&](int n) {
    std::string s;
    while (int(s.size()) < n) s += pieces[size_t(pick(0, 10))];
    return s;
  };
  for (int b = 0; b < 6; ++b) {
    Bot bot;
    bot.ID = "bot-" + std::string(1, char('a' + b));
    ASSERT_TRUE(BotWriter::Save(root, bot));
    // Notes get ids from 1000 and, for conversations, from 5000. Each stays unique and can be told
    // from the lines, which count up from 1.
    ASSERT_TRUE(SaveMemory(root, bot.ID, 1000 + b, text(30)));
  }
  int64_t id = 0;
  base::Time t0 = base::Time::FromUnixNanos(1'700'000'000'000'000'000LL, false);
  for (int c = 0; c < conversations; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "group-%03d", c);
    const fs::path dir = root / "threads" / name;
    threadFile tf{name, c % 7 ? "" : "题目", "group", {"you", "bot-a", "bot-b"}, t0, "", ""};
    std::vector<std::string> chats;
    // With 60 conversations this picks 3, 14, 25, 36, 47 and 58; the next branch leaves 5, 18, 31,
    // 44 and 57 without any chat.
    if (c % 11 == 3) {
      // The older layout: one transcript directly in the conversation's folder.
      WriteFile(dir / "transcript.jsonl", base::MarshalUTF8(ToJSON(Line{++id, t0, "you", text(50)})) + "\n");
    } else if (c % 13 != 5) {  // else no chat at all: the load creates the first one
      // Counting down makes chat x1 the last one pushed and one that exists whenever there are
      // chats at all, which the damage cases further down depend on.
      for (int k = pick(1, 3); k > 0; --k) {
        std::string chat = "chat-" + std::to_string(c) + "x" + std::to_string(k);
        chats.push_back(chat);
        Chat rec;
        // Chat x2 stores no id and x3 no title, so the reader meets records with gaps.
        rec.ID = k == 2 ? "" : chat;
        rec.Title = k == 3 ? "" : text(10);
        rec.OpenedAt = base::Time::FromUnixNanos(t0.UnixNanos() + int64_t(pick(0, 3)) * 1'000'000'000, false);
        rec.UpdatedAt = rec.OpenedAt;
        // At this point id is the last number handed out before this chat's own lines, so all of
        // those lie beyond the read mark.
        if (k == 1) rec.Read = id;
        WriteFile(dir / "chats" / chat / "chat.json", base::MarshalUTF8(ToJSON(rec), 2) + "\n");
        std::string transcript;
        for (int n = pick(0, 25); n > 0; --n) {
          Line l;
          // The counter runs on across chats and conversations, so line ids do not repeat and a
          // line put in the wrong chat would show up in the comparisons.
          l.ID = ++id;
          l.At = base::Time::FromUnixNanos(t0.UnixNanos() + id * 1'000'000, false);
          l.Author = n % 2 ? "you" : "bot-a";
          // About one line in 41 is at least 70,000 bytes long; the others ask for 1 to 1,500.
          l.Content = text(pick(0, 40) == 0 ? 70'000 : pick(1, 1500));
          if (n % 5 == 0) l.Reasoning = text(40);
          if (n % 9 == 0) l.Fallback = FallbackNote("备用");
          if (n % 2 == 0) l.Model = "model-with-a-long-label";
          if (n % 17 == 0) l.Images = {"image-1.png", "gen-2.webp"};
          if (n % 19 == 0) l.Videos = {"video-1.mp4"};
          transcript += base::MarshalUTF8(ToJSON(l)) + "\n";
          if (n % 7 == 0) transcript += "  \n\n";
        }
        if (c % 4 == 0) transcript += R"({"ID":)" + std::to_string(++id) + R"(,"Author":"you","content":"大小写"})" "\n";
        if (c % 4 == 1) transcript += R"({"id":)" + std::to_string(++id) + R"(,"author":"you","content":"x","extra":[1,{"a":null}]})" "\n";
        // This has no closing brace and no newline, so it must be the last thing added; anything
        // after it would join the broken line.
        if (c % 6 == 2) transcript += R"({"id":1,"author":"you","cont)";  // torn append
        WriteFile(dir / "chats" / chat / "transcript.jsonl", transcript);
      }
    }
    // Every fifth conversation names a chat that is gone; the load picks the newest.
    tf.ActiveChat = chats.empty() ? "chat-first" : c % 5 == 0 ? "chat-gone" : chats.back();
    WriteFile(dir / "thread.json", base::MarshalUTF8(ToJSON(tf), 2) + "\n");
    if (c % 3 == 0) ASSERT_TRUE(SaveThreadMemory(root, name, 5000 + c, text(20)));
  }
}

void expectSameChats(const std::vector<Chat>& a, const std::vector<Chat>& b, const std::string& where) {
  // The sizes must match before the loop, which indexes both lists with the same i.
  ASSERT_EQ(a.size(), b.size()) << where;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ID, b[i].ID) << where;
    EXPECT_EQ(a[i].Title, b[i].Title) << where;
    EXPECT_EQ(a[i].OpenedAt, b[i].OpenedAt) << where;
    EXPECT_EQ(a[i].UpdatedAt, b[i].UpdatedAt) << where;
    EXPECT_EQ(a[i].Read, b[i].Read) << where;
    EXPECT_TRUE(a[i].Lines == b[i].Lines) << where << " chat " << a[i].ID;
  }
}

void expectSameState(const FolderState& a, const FolderState& b) {
  EXPECT_EQ(a.Settings, b.Settings);
  EXPECT_EQ(a.Models, b.Models);
  EXPECT_EQ(a.LastID, b.LastID);
  ASSERT_EQ(a.Bots.size(), b.Bots.size());
  for (size_t i = 0; i < a.Bots.size(); ++i) {
    EXPECT_EQ(a.Bots[i].ID, b.Bots[i].ID);
    EXPECT_EQ(a.Bots[i].Memories, b.Bots[i].Memories);
  }
  ASSERT_EQ(a.Threads.size(), b.Threads.size());
  for (size_t i = 0; i < a.Threads.size(); ++i) {
    const Thread &x = a.Threads[i], &y = b.Threads[i];
    EXPECT_EQ(x.ID, y.ID);
    EXPECT_EQ(x.Title, y.Title);
    EXPECT_EQ(x.Kind, y.Kind);
    EXPECT_EQ(x.Members, y.Members);
    EXPECT_EQ(x.OpenedAt, y.OpenedAt);
    // The two states come from different roots, so equal values here also show that Dir does not
    // carry the root.
    EXPECT_EQ(x.Dir, y.Dir);
    EXPECT_EQ(x.ActiveChat, y.ActiveChat) << x.ID;
    EXPECT_EQ(x.Memories, y.Memories);
    expectSameChats(x.Chats, y.Chats, x.ID);
  }
}

TEST(Load, ParallelLoadMatchesOneAfterTheOther) {
  TempDir dir;
  buildVariedFolder(dir / "a", 60);
  // A failed ASSERT inside the helper only leaves the helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  // Loading can write, for instance when it creates a first chat, so each load gets its own
  // untouched copy.
  fs::copy(dir / "a", dir / "b", fs::copy_options::recursive);

  auto one = Load(dir / "a", LoadOptions{1});
  ASSERT_TRUE(one) << one.error().message;
  auto many = Load(dir / "b", LoadOptions{8});
  ASSERT_TRUE(many) << many.error().message;
  expectSameState(*one, *many);
  ASSERT_EQ(many->Threads.size(), 60u);

  size_t lines = 0;
  for (const auto& t : many->Threads) {
    // Each line is held once: by the active chat, not also by the thread.
    EXPECT_TRUE(t.Lines.empty());
    auto alone = loadThread(dir / "b", t.ID);
    ASSERT_TRUE(alone);
    // A single read with the default mode fills Lines on the thread itself, while the folder load
    // leaves them in the active chat; both must hold the same lines.
    EXPECT_TRUE(alone->Lines == ActiveChatLines(t)) << t.ID;
    expectSameChats(alone->Chats, t.Chats, t.ID);
    // The general reader, line by line, reads every transcript alike.
    for (const auto& c : t.Chats) {
      std::vector<Line> general;
      const fs::path file = dir / "b" / "threads" / t.ID / "chats" / c.ID / "transcript.jsonl";
      // Returning false marks a line as unreadable. The torn last lines must not turn into an
      // error, since the read as a whole has to succeed.
      auto s = readJSONLines(file, "x", [&](std::string_view text) {
        Line l;
        if (!base::DecodeText(text, l)) return false;
        general.push_back(std::move(l));
        return true;
      });
      ASSERT_TRUE(s) << file;
      EXPECT_TRUE(general == c.Lines) << file;
      lines += c.Lines.size();
    }
  }
  // Without this, a generator that wrote hardly any lines would let the comparisons above pass on
  // empty lists.
  EXPECT_GT(lines, 500u);
}

// The caller's hook sees every conversation once, at its folder-order place, and may take its
// lines: the highest id still counts them, and the taken lines are the ones a plain load holds.
TEST(Load, HookTakesEachConversationWhereItLands) {
  TempDir dir;
  buildVariedFolder(dir.path(), 40);
  if (HasFatalFailure()) return;
  // The highest id anywhere is a line's, so the hook's taking must not lose it.
  bool raised = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "threads")) {
    if (e.path().filename() != "transcript.jsonl") continue;
    std::string body = testing_support::ReadFile(e.path());
    // A transcript that is empty or ends in a torn line is passed over: text appended to a torn
    // line would become part of it.
    if (body.empty() || body.back() != '\n') continue;
    WriteFile(e.path(), body + R"({"id":900000,"author":"you","content":"最后"})" "\n");
    raised = true;
    // One planted line is enough, and leaving at once means the walk does not go on after a file
    // under it was rewritten.
    break;
  }
  ASSERT_TRUE(raised);
  auto plain = Load(dir.path(), LoadOptions{1});
  ASSERT_TRUE(plain) << plain.error().message;

  std::mutex mu;
  // Keyed by the index the hook receives, so the results can be checked by place although the
  // workers finish in no fixed order.
  std::map<size_t, std::pair<std::string, std::vector<std::vector<Line>>>> taken;
  LoadOptions options{8};
  options.threadLoaded = [&](size_t i, Thread& t) {
    std::vector<std::vector<Line>> lines;
    // Each call has its thread to itself, so the lines can be moved out before the lock is taken.
    for (auto& c : t.Chats) lines.push_back(std::move(c.Lines));
    // The map is shared by up to eight workers, and inserting into it needs the lock.
    std::lock_guard lock(mu);
    // emplace refuses a key that is already present, which exposes a conversation handed over
    // twice.
    EXPECT_TRUE(taken.emplace(i, std::make_pair(t.ID, std::move(lines))).second) << "twice: " << i;
  };
  auto hooked = Load(dir.path(), options);
  ASSERT_TRUE(hooked) << hooked.error().message;
  EXPECT_EQ(plain->LastID, 900000);
  EXPECT_EQ(hooked->LastID, 900000);
  ASSERT_EQ(taken.size(), plain->Threads.size());
  for (size_t i = 0; i < plain->Threads.size(); ++i) {
    const Thread& t = plain->Threads[i];
    EXPECT_EQ(taken[i].first, t.ID);
    ASSERT_EQ(taken[i].second.size(), t.Chats.size()) << t.ID;
    for (size_t j = 0; j < t.Chats.size(); ++j) {
      EXPECT_TRUE(taken[i].second[j] == t.Chats[j].Lines) << t.ID;
      // What the hook took is really gone from the returned state, so the lines were moved and not
      // copied.
      EXPECT_TRUE(hooked->Threads[i].Chats[j].Lines.empty());
    }
  }
}

TEST(Load, FirstErrorInFolderOrderWins) {
  TempDir dir;
  buildVariedFolder(dir / "base", 40);
  if (HasFatalFailure()) return;
  std::string longBroken;
  // About 52 bytes a line, so 20,000 of them make roughly 1 MB and put this conversation at the
  // front of the start order.
  for (int i = 0; i < 20000; ++i) longBroken += R"({"id":1,"author":"you","content":"一行又一行"})" "\n";
  // The closing newline matters: it makes this a complete broken line, which is an error, and not
  // a torn tail, which would be ignored.
  longBroken += "not json\n";
  // Most cases break two records and expect the one a load in folder order meets first. A bot
  // comes before any conversation, so bot-e is reported even though group-000 is broken too.
  struct Case {
    std::vector<std::pair<std::string, std::string>> damage;  // file under the root, new content
    std::string want;
  } cases[] = {
      {{{"threads/group-031/thread.json", "{"}, {"threads/group-007/chats/chat-7x1/transcript.jsonl", "{\n1\n"}},
       "threads/group-007/chats/chat-7x1/transcript.jsonl 无法读取。"},
      {{{"threads/group-038/memory.md", ""}, {"threads/group-002/thread.json", R"({"kind":"Group"})"}},
       "threads/group-002/thread.json 无法读取。"},
      {{{"threads/group-000/thread.json", "["}, {"bots/bot-e/bot.json", "["}}, "bots/bot-e/bot.json 无法读取。"},
      {{{"threads/group-039/chats/chat-39x1/chat.json", "nope"}}, "threads/group-039/chats/chat-39x1/chat.json 无法读取。"},
      // The longest history is read first, and breaks; a short one before it in folder order
      // breaks too, and is the one reported.
      {{{"threads/group-037/chats/chat-37x1/transcript.jsonl", longBroken}, {"threads/group-004/thread.json", "{"}},
       "threads/group-004/thread.json 无法读取。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // One worker and eight must report the same text, so the error does not depend on which read
    // finishes first.
    for (unsigned workers : {1u, 8u}) {
      // The counter gives each run a fresh copy, so neither damage nor repairs carry over.
      fs::path root = dir / ("case" + std::to_string(n++));
      fs::copy(dir / "base", root, fs::copy_options::recursive);
      for (const auto& [file, content] : c.damage) {
        if (file.ends_with("memory.md")) {
          // A folder cannot be created where a file of that name stands, so the file goes first;
          // if there is none, this does nothing.
          fs::remove_all(root / file);
          fs::create_directories(root / file);  // a folder where the notes file belongs
        } else {
          // A path that matches no generated chat stops the test here instead of creating a stray
          // folder that damages nothing.
          ASSERT_TRUE(fs::exists((root / file).parent_path())) << file;
          WriteFile(root / file, content);
        }
      }
      auto st = Load(root, LoadOptions{workers});
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message, c.want) << workers << " workers";
    }
  }
}

TEST(Load, TranscriptsTooLargeToHoldWholeReadAlike) {
  // Past the size the reader holds whole, it reads in chunks: the same lines, blank lines
  // skipped, a torn last line ignored.
  TempDir dir;
  std::vector<Line> want;
  std::string text;
  const std::string content(1500, 'x');
  // Whole lines are added until the text passes 33 MiB, 34,603,008 bytes. An extra empty line
  // follows each thousandth one.
  for (int64_t i = 1; text.size() < (size_t{33} << 20); ++i) {
    want.push_back(Line{i, base::Time{}, "you", content + std::to_string(i)});
    text += base::MarshalUTF8(ToJSON(want.back())) + "\n";
    if (i % 1000 == 0) text += "\n";
  }
  // The torn tail has no newline. Were it counted, there would be one line more than wanted.
  text += R"({"id":1,"author":)";
  WriteFile(dir / "transcript.jsonl", text);
  auto got = loadLines(dir / "transcript.jsonl", "x");
  ASSERT_TRUE(got) << got.error().message;
  // Comparing sizes first gives a readable failure when lines are lost or doubled at a chunk
  // border; the full comparison only says yes or no.
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

}  // namespace
}  // namespace store
