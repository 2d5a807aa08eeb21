// Crash harness of the store: an operation runs in a child process that is killed (SIGKILL: no
// clean-up of any kind) right before its n-th change to the file system, for n = 1, 2, ... until
// a run gets through; after every crash the parent checks that what was left on disk still loads.
// Plus appends to one log from several threads, and after a writer process was killed mid-way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "base/files.h"
#include "store/bots.h"
#include "store/chat.h"
#include "store/disk.h"
#include "store/prepare.h"
#include "store/settings.h"
#include "store/toollog.h"
#include "testing/processes.h"
#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;

std::string Msg(const base::Status& s) { return s ? std::string("ok") : s.error().message; }
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

Line userLine(int64_t id, std::string text) {
  Line l;
  l.ID = id;
  l.At = *base::ParseRFC3339("2026-02-0" + std::to_string(id) + "T08:00:00Z");
  l.Author = "you";
  l.Content = std::move(text);
  return l;
}

// Whatever a crash left: the next start-up prepares the folder and reads every record.
void expectStartsUp(const fs::path& root, int step) {
  ASSERT_TRUE(Prepare(root)) << "step " << step << ": " << Msg(Prepare(root));
  ASSERT_TRUE(readSettings(root)) << "step " << step << ": " << Msg(readSettings(root));
  auto bots = listDirs(root / "bots");
  ASSERT_TRUE(bots) << Msg(bots);
  for (const auto& id : *bots) ASSERT_TRUE(ReadBot(root, id)) << "step " << step << ": " << Msg(ReadBot(root, id));
  auto threads = listDirs(root / "threads");
  ASSERT_TRUE(threads) << Msg(threads);
  for (const auto& id : *threads) {
    auto t = loadThread(root, id);
    ASSERT_TRUE(t) << "step " << step << ": " << Msg(t);
  }
  // Nothing half-built or half-removed survives preparation.
  for (const char* sub : {"bots", "threads"})
    for (const auto& e : fs::directory_iterator(root / sub))
      EXPECT_NE(e.path().filename().string()[0], '.') << "step " << step << ": " << e.path();
  for (const auto& id : *threads)
    if (fs::exists(root / "threads" / id / "chats"))
      for (const auto& e : fs::directory_iterator(root / "threads" / id / "chats"))
        EXPECT_NE(e.path().filename().string()[0], '.') << "step " << step << ": " << e.path();
  // Nor the temporary file of a killed atomic replacement.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << "step " << step << ": " << e.path();
}

class StoreCrash : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  fs::path root = tmp / "data";
  ts::ScopedEnv home{"HOME", (tmp / "home").c_str()};

  void fresh() {
    fs::remove_all(root);
    ASSERT_TRUE(Prepare(root));
  }
  void group(const std::string& id) {
    Thread t;
    t.ID = id;
    t.Title = "群";
    t.Kind = "group";
    t.Members = {"you"};
    t.OpenedAt = *base::ParseRFC3339("2026-02-01T08:00:00Z");
    ASSERT_TRUE(SaveThread(root, t));
  }
};

TEST_F(StoreCrash, PreparingAnEmptyFolder) {
  int steps = ts::CrashAtEveryStep([&] { fs::remove_all(root); }, [&] { (void)Prepare(root); },
                               [&](int n, bool) {
                                 expectStartsUp(root, n);
                                 EXPECT_EQ(ts::ReadFile(root / "settings.json"), kDefaultSettings);
                                 EXPECT_EQ(ts::ReadFile(root / "providers.json"), kBuiltinProvidersDoc);
                               });
  EXPECT_GT(steps, 5);
}

TEST_F(StoreCrash, CreatingAChat) {
  int steps = ts::CrashAtEveryStep(
      [&] {
        fresh();
        group("group-a");
      },
      [&] { (void)CreateChat(root, "group-a", {}); },
      [&](int n, bool crashed) {
        expectStartsUp(root, n);
        auto t = loadThread(root, "group-a");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Chats.size(), crashed ? t->Chats.size() : 2u);
      });
  EXPECT_GT(steps, 3);
}

TEST_F(StoreCrash, SavingANewThreadAndANewBot) {
  Bot bot;
  bot.ID = "bot-abcdefgh";
  bot.Name = "助手";
  ts::CrashAtEveryStep([&] { fresh(); }, [&] { (void)SaveThread(root, [] {
                             Thread t;
                             t.ID = "group-b";
                             t.Kind = "group";
                             return t;
                           }()); },
                   [&](int n, bool) { expectStartsUp(root, n); });
  ts::CrashAtEveryStep([&] { fresh(); }, [&] { (void)BotWriter::Save(root, bot); }, [&](int n, bool crashed) {
    expectStartsUp(root, n);
    if (!crashed) EXPECT_EQ(ReadBot(root, bot.ID)->Name, "助手");
  });
}

TEST_F(StoreCrash, ConvertingTheOlderTranscriptLosesNoLine) {
  const fs::path thread = root / "threads" / "group-old";
  int steps = ts::CrashAtEveryStep(
      [&] {
        fresh();
        ts::WriteFile(thread / "thread.json", R"({"id":"group-old","title":"旧","kind":"group","members":["you"]})");
        ts::WriteFile(thread / "transcript.jsonl", marshalUTF8(ToJSON(userLine(1, "第一句"))) + "\n" +
                                                       marshalUTF8(ToJSON(userLine(2, "第二句"))) + "\n");
      },
      [&] { (void)loadThread(root, "group-old"); },
      [&](int n, bool) {
        expectStartsUp(root, n);
        auto t = loadThread(root, "group-old");
        ASSERT_TRUE(t) << Msg(t);
        ASSERT_EQ(t->Lines.size(), 2u) << "step " << n;
        EXPECT_EQ(t->ActiveChat, "chat-1");
        EXPECT_EQ(t->Chats.at(0).Title, "第一句");
        EXPECT_FALSE(fs::exists(thread / "transcript.jsonl"));
      });
  EXPECT_GT(steps, 2);
}

TEST_F(StoreCrash, RemovingAChatAndDeletingABot) {
  std::string spare;
  ts::CrashAtEveryStep(
      [&] {
        fresh();
        group("group-a");
        auto c = CreateChat(root, "group-a", {});
        ASSERT_TRUE(c);
        spare = c->ID;
        ASSERT_TRUE(SetActiveChat(root, "group-a", loadThread(root, "group-a")->Chats.at(0).ID));
      },
      [&] { (void)RemoveChat(root, "group-a", spare); }, [&](int n, bool) { expectStartsUp(root, n); });

  Bot bot;
  bot.ID = "bot-abcdefgh";
  ts::CrashAtEveryStep(
      [&] {
        fresh();
        ASSERT_TRUE(BotWriter::Save(root, bot));
        Thread dm;
        dm.ID = "dm-bot-abcdefgh";
        dm.Kind = "direct";
        dm.Members = {"you", bot.ID};
        ASSERT_TRUE(SaveThread(root, dm));
        group("group-a");
        Thread g = *loadThread(root, "group-a");
        g.Members.push_back(bot.ID);
        ASSERT_TRUE(SaveThread(root, g));
        ToolLog log;
        log.Name = "read_file";
        ASSERT_TRUE(AppendToolLog(root, "group-a", bot.ID, log));
      },
      [&] { (void)DeleteBot(root, bot.ID); }, [&](int n, bool) { expectStartsUp(root, n); });
}

// Changes to a bot record killed at every step: the next start reads the record with every change
// whose write had been acknowledged (the child reports each one on a pipe before the next).
TEST_F(StoreCrash, UpdatingABotKeepsEveryAcknowledgedChange) {
  Bot bot;
  bot.ID = "bot-abcdefgh";
  bot.Name = "助手";
  constexpr int kChanges = 3;
  int acks[2] = {-1, -1};
  int steps = ts::CrashAtEveryStep(
      [&] {
        fresh();
        ASSERT_TRUE(BotWriter::Save(root, bot));
        // A record of the older layout: the first write folds skills.json in and removes it.
        ts::WriteFile(root / "bots" / bot.ID / "bot.json", R"({"name": "助手"})");
        ts::WriteFile(root / "bots" / bot.ID / "skills.json", R"({"ids": ["pdf"]})");
        ASSERT_EQ(::pipe(acks), 0);
      },
      [&] {
        ::close(acks[0]);
        for (int i = 0; i < kChanges; ++i) {
          auto saved = BotWriter::Update(root, bot.ID, [i](Bot& b) {
            b.Extensions.push_back("ext-" + std::to_string(i));
            return base::Ok();
          });
          if (!saved || ::write(acks[1], "+", 1) != 1) ::_exit(1);
        }
      },
      [&](int n, bool crashed) {
        ::close(acks[1]);
        char buf[16];
        ssize_t acked = ::read(acks[0], buf, sizeof buf);
        ::close(acks[0]);
        ASSERT_GE(acked, 0);
        expectStartsUp(root, n);
        auto b = ReadBot(root, bot.ID);
        ASSERT_TRUE(b) << Msg(b);
        EXPECT_EQ(b->Name, "助手");
        EXPECT_EQ(b->Skills, std::vector<std::string>{"pdf"}) << "step " << n;
        // Every acknowledged change is there; the one under way may or may not be.
        ASSERT_GE(b->Extensions.size(), size_t(acked)) << "step " << n;
        ASSERT_LE(b->Extensions.size(), size_t(acked) + 1) << "step " << n;
        for (size_t i = 0; i < b->Extensions.size(); ++i) EXPECT_EQ(b->Extensions[i], "ext-" + std::to_string(i));
        if (!crashed) EXPECT_EQ(acked, kChanges);
      });
  EXPECT_GT(steps, 2 * kChanges);
}

// Read positions stored for many chats at once: killed at any point, every chat loads with its
// old position or its new one.
TEST_F(StoreCrash, StoringManyReadPositionsLeavesEachOldOrNew) {
  std::vector<ChatRead> reads;
  auto positions = [&] {
    std::vector<std::optional<int64_t>> out;
    for (const ChatRead& r : reads) {
      auto t = loadThread(root, r.threadID);
      EXPECT_TRUE(t) << Msg(t);
      if (!t) return out;
      for (const Chat& c : t->Chats)
        if (c.ID == r.chatID) out.push_back(c.Read);
    }
    return out;
  };
  int steps = ts::CrashAtEveryStep(
      [&] {
        fresh();
        reads.clear();
        for (const char* id : {"group-a", "group-b", "group-c"}) {
          group(id);
          auto first = loadThread(root, id);
          ASSERT_TRUE(first);
          reads.push_back({id, first->Chats.at(0).ID, 3});
          auto more = CreateChat(root, id, {});
          ASSERT_TRUE(more);
          reads.push_back({id, more->ID, 5});
        }
      },
      [&] { (void)SetChatReads(root, reads); },
      [&](int n, bool crashed) {
        expectStartsUp(root, n);
        const auto got = positions();
        ASSERT_EQ(got.size(), reads.size()) << "step " << n;
        for (size_t i = 0; i < reads.size(); ++i) {
          if (crashed && !got[i]) continue;  // still the old record
          ASSERT_TRUE(got[i]) << "step " << n << " chat " << i;
          EXPECT_EQ(*got[i], reads[i].read) << "step " << n << " chat " << i;
        }
      });
  EXPECT_GT(steps, 6);
}

// Two threads appending large records to one log keep every record, also right after a writer
// process was killed in the middle of its appends.
TEST_F(StoreCrash, ConcurrentAppendsToOneLogKeepEveryRecord) {
  fresh();
  group("group-a");
  const std::string big(1 << 20, 'x');
  std::mt19937 rng(7);
  for (int round = 0; round < 2; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        ToolLog log;
        log.Name = "child";
        log.Result = big;
        (void)AppendToolLog(root, "group-a", "bot-a", log);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto before = ReadToolLogs(root, "group-a", "bot-a");
    ASSERT_TRUE(before) << Msg(before);

    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          ToolLog log;
          log.Name = "writer-" + std::to_string(w);
          log.Arguments = std::to_string(i);
          log.Result = big;
          if (!AppendToolLog(root, "group-a", "bot-a", log)) failed++;
        }
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
    auto after = ReadToolLogs(root, "group-a", "bot-a");
    ASSERT_TRUE(after) << Msg(after);
    ASSERT_EQ(after->size(), before->size() + 80) << "round " << round;
    int ours = 0;
    for (const auto& l : *after) ours += l.Name.starts_with("writer-") && l.Result == big;
    EXPECT_EQ(ours, 80 * (round + 1));
  }
}

}  // namespace
}  // namespace store
