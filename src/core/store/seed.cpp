/*
 * Builds a fixed set of bots and conversations in memory and writes them into a data folder.
 * EnsureSample decides whether the folder qualifies and hands over to Seed, which checks emptiness
 * for itself, prepares the folder, then saves bots, threads and settings in that order. Thread
 * ids, members and line authors are derived from the bot ids, so both sample builders have to
 * agree. The first error ends the run and is returned.
 */
#include "store/seed.h"

#include <cstdint>
#include <string>
#include <system_error>

#include "store/dir.h"
#include "store/disk.h"
#include "store/load.h"
#include "store/memory.h"
#include "store/prepare.h"
#include "store/settings.h"

namespace store {

namespace {

// Nanoseconds, to match UnixNanos; the first factor is 64-bit because the product, 60,000,000,000,
// does not fit in 32 bits.
constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;

// Makes two spellings of a folder comparable: "a/b/." normalizes to "a/b/" and then loses its
// slash, while "/" alone is kept. The work is on text only, so symbolic links are not resolved.
fs::path cleaned(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

Bot sampleBot(std::string name, std::string color, std::string model, std::string description,
              std::string instructions) {
  Bot b;
  // The id is copied before name is moved from on the next line; swapping the two would leave the
  // id unspecified.
  b.ID = name;
  b.Name = std::move(name);
  b.Description = std::move(description);
  b.Color = std::move(color);
  b.Instructions = std::move(instructions);
  b.Provider = "deepseek";
  b.Model = std::move(model);
  b.Allowed = {"deepseek-flash", "deepseek-reasoner"};
  b.Permissions = DefaultPermissions();
  return b;
}

Line sampleLine(int64_t id, base::Time now, int64_t minutesBefore, std::string author, std::string content) {
  Line l;
  l.ID = id;
  l.At = base::Time::FromUnixNanos(now.UnixNanos() - minutesBefore * kMinute);
  l.Author = std::move(author);
  l.Content = std::move(content);
  return l;
}

Thread sampleThread(std::string id, std::string title, std::string kind, std::vector<std::string> members,
                    base::Time now, int64_t minutesBefore) {
  Thread t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Kind = std::move(kind);
  t.Members = std::move(members);
  t.OpenedAt = base::Time::FromUnixNanos(now.UnixNanos() - minutesBefore * kMinute);
  t.ActiveChat = "chat-1";  // the first save creates the chat under this id
  return t;
}

}  // namespace

std::vector<Bot> sampleBots() {
  std::vector<Bot> bots{
      sampleBot("林溪", "emerald", "deepseek-flash", "把每周的改动写成清楚的版本说明。",
                "你负责整理版本说明，写得简洁准确，先讲用户能感到的变化。"),
      sampleBot("周问", "indigo", "deepseek-reasoner", "在任务说清楚之前一直追问。",
                "你在动手之前先把任务问清楚，每次只问最关键的一个问题。"),
      sampleBot("许晴", "rose", "deepseek-flash", "跟进进度，提醒没人认领的事项。",
                "你跟踪大家的进度，发现没人认领的事项就及时指出来。"),
  };
  // Notes and lines draw on one run of ids: the lines in sampleThreads use 1 to 5, so this note
  // takes 6. A new sample record needs an id of its own.
  bots[0].Memories = {Note{6, "版本说明先写新功能，再写修复，最后写还没完成的事。"}};
  return bots;
}

std::vector<Thread> sampleThreads(base::Time now) {
  auto bots = sampleBots();
  // These refer into bots, which therefore has to stay unchanged until the threads are built.
  const std::string& first = bots[0].ID;
  const std::string& second = bots[1].ID;
  const std::string& third = bots[2].ID;
  std::vector<Thread> threads{
      sampleThread("dm-" + first, bots[0].Name, "direct", {"you", first}, now, 180),
      sampleThread("dm-" + second, bots[1].Name, "direct", {"you", second}, now, 120),
      sampleThread("dm-" + third, bots[2].Name, "direct", {"you", third}, now, 90),
      sampleThread(std::string(kSampleGroupID), std::string(kSampleGroupID), "group", {"you", first, second, third},
                   now, 20),
  };
  threads[0].Lines = {
      sampleLine(1, now, 50, "you", "帮我看一下这周的版本说明。"),
      sampleLine(2, now, 49, first, "好的，我按新功能、修复和未完成三部分来整理，再给一份更短的公开版本。"),
  };
  threads[3].Lines = {
      sampleLine(3, now, 26, "you", "@" + first + " 版本说明交给你，@" + third + " 看看还有哪些事项没收尾。"),
      sampleLine(4, now, 25, first, "我先写短版，再写完整版。"),
      sampleLine(5, now, 20, third, "有两项还没人认领，我会在这个聊天里列出来。"),
  };
  return threads;
}

fs::path DevPath(const fs::path& workingDir) {
  fs::path root = moduleRoot(workingDir);
  // Joining an empty root with the folder name would give a relative path that looks like a valid
  // answer, so the empty case leaves first.
  if (root.empty()) return {};
  return root / std::string(kFolderName);
}

base::Status EnsureSample(const fs::path& root) {
  // Comes before the folder comparison, which would otherwise turn an unusable root into a quiet
  // Ok.
  if (auto s = checkRoot(root); !s) return s;
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (ec) return base::Fail(base::ErrnoError("getwd", "", ec.value()));
  fs::path dev = DevPath(wd);
  if (dev.empty() || cleaned(root) != cleaned(dev)) return base::Ok();
  auto empty = Empty(root);
  if (!empty) return base::Fail(empty.error());
  // A folder already in use is a normal start here, whereas Seed reports the same state as an
  // error.
  if (!*empty) return base::Ok();
  return Seed(root);
}

base::Status Seed(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return s;
  auto empty = Empty(root);
  if (!empty) return base::Fail(empty.error());
  if (!*empty) return base::Fail(std::string(kSampleNotEmptyText));
  if (auto s = Prepare(root); !s) return s;

  for (Bot bot : sampleBots()) {
    // Notes are stored one by one through SaveMemory, so they are taken off the bot and the bot is
    // saved first. The clear matters because a moved-from vector has no guaranteed content.
    std::vector<Note> notes = std::move(bot.Memories);
    bot.Memories.clear();
    if (auto s = BotWriter::Save(root, bot); !s) return s;
    for (const auto& n : notes)
      if (auto s = SaveMemory(root, bot.ID, n.ID, n.Content); !s) return s;
  }
  for (Thread t : sampleThreads(base::Time::Now())) {
    // Same split as for the notes: the thread is saved without lines, which creates its chat, and
    // the lines are then appended in order.
    std::vector<Line> lines = std::move(t.Lines);
    t.Lines.clear();
    if (auto s = SaveThread(root, t); !s) return s;
    for (const auto& l : lines)
      if (auto s = AppendLine(root, t.ID, l); !s) return s;
  }

  // Reads the settings back and changes one field, so the other values are carried over. Coming
  // last, it names the group only once that thread has been saved.
  auto settings = readSettings(root);
  if (!settings) return base::Fail(settings.error());
  settings->ActiveThread = std::string(kSampleGroupID);
  return SaveSettings(root, *settings);
}

}  // namespace store
