// Scheduled tasks on a fake clock: firing on time, catching up after the program was closed,
// marking a slot that is too old, and the activity line above the composer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "store/bots.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;

// The result is used unchecked, so the text has to be valid RFC 3339.
base::Time utc(const std::string& text) { return *base::ParseRFC3339(text); }

// Each test gets one daily task for bot-alpha, whose slot the tests place at 09:00 on the frame's
// fake clock, and a local model that answers every chat request with the same short reply.
class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::MakeStandardFolder(h.root());
    // The folder and the model are written before the workbench opens, so it finds both when it
    // reads the folder.
    ASSERT_NO_FATAL_FAILURE(ts::AddFakeModel(h.root(), fake.BaseURL()));
    fake.SetDefault("/chat/completions", FakeReply::SSE({FakeProvider::Delta("办好了"), "data: [DONE]\n\n"}));
    ASSERT_TRUE(h.Open());
    store::Task t = ts::DailyTask("t-daily", "晨报", "2026-03-02T08:00:00");
    botConfig cfg = h->configs["bot-alpha"];
    cfg.Tasks = {t};
    ASSERT_TRUE(h->storeBotConfig("bot-alpha", cfg));
  }
  // The same two conditions that keep fireDueTask from looking for a task.
  bool Busy() { return !h->replyingID.empty() || h->replyWait; }
  bool RunUntilIdle() {
    // The limit runs on the real clock, because the frame's clock stands still wherever the test
    // put it. True means only that nothing is running, also when no task fired at all, so callers
    // check the written line as well.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      h->tick();
      if (!Busy()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Reads bot.json anew each time. The reference points into the member bot and is overwritten by
  // the next call.
  const store::Task& Stored() {
    bot = *store::ReadBot(h.root(), "bot-alpha");
    return bot.Tasks.at(0);
  }
  std::string LastUserLine() {
    const auto& lines = h->conversationByID("dm-bot-alpha")->Messages.all();
    // Searched from the newest line back, past the bot's reply; empty when the user has no line.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->AuthorID == "you") return it->Content;
    return "";
  }
  FakeProvider fake;
  ts::WorkbenchHarness h;
  store::Bot bot;
};

TEST_F(Tasks, FiresOnTime) {
  h.frame->SetNow(utc("2026-03-02T08:59:00Z"));
  h->tick();
  EXPECT_FALSE(Busy());
  // Thirty seconds after the slot still counts as on time: the line carries no catch-up note.
  h.frame->SetNow(utc("2026-03-02T09:00:30Z"));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(LastUserLine(), "（定时任务）晨报");
  EXPECT_EQ(h->conversationByID("dm-bot-alpha")->Messages.all().back().Content, "办好了");
  EXPECT_EQ(Stored().lastRun, "2026-03-02");
  EXPECT_EQ(Stored().lastSkipped, "");
  EXPECT_EQ(h->configs["bot-alpha"].Tasks[0].lastRun, "2026-03-02");
  // The same slot never runs twice.
  size_t asked = fake.Count("/chat/completions");
  // The clock has not moved, so only the recorded run keeps the slot from being found again.
  h->tick();
  EXPECT_FALSE(Busy());
  EXPECT_EQ(fake.Count("/chat/completions"), asked);
}

TEST_F(Tasks, ATaskChangedWithinTheSameSecondIsAskedAgain) {
  // The scheduler keeps its answers within a second: a task moved meanwhile is not answered from
  // what was kept for it.
  botConfig cfg = h->configs["bot-alpha"];
  // At 09:00:30 a slot at 10:00 is still ahead, so the answer kept for this second is "not due".
  cfg.Tasks[0].at = "10:00";
  ASSERT_TRUE(h->storeBotConfig("bot-alpha", cfg));
  h.frame->SetNow(utc("2026-03-02T09:00:30Z"));
  h->tick();
  // The first tick makes the kept answer, and this one asks the same question in the same second.
  h->tick();
  EXPECT_FALSE(Busy());
  // Second, fraction and zone are unchanged, so only the comparison of the task itself in dueOf
  // can discard the kept answer.
  cfg.Tasks[0].at = "09:00";
  ASSERT_TRUE(h->storeBotConfig("bot-alpha", cfg));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(LastUserLine(), "（定时任务）晨报");
  EXPECT_EQ(Stored().lastRun, "2026-03-02");
}

TEST_F(Tasks, CatchesUpAfterAClosedProgramAndSkipsOldSlots) {
  h.Close();
  // 75 minutes after the slot, which is late but still run; the note in the line names the planned
  // 09:00.
  h.frame->SetNow(utc("2026-03-02T10:15:00Z"));
  ASSERT_TRUE(h.Open());
  h->SettleTasks(h.frame->Now());
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(LastUserLine(), "（定时任务）晨报（补跑，原定 09:00）");
  EXPECT_EQ(Stored().lastRun, "2026-03-02");

  // Mondays only (2026-03-02 is one); seen first on Wednesday, the missed slot is only marked.
  botConfig cfg = h->configs["bot-alpha"];
  cfg.Tasks[0].repeat = "weekly";
  cfg.Tasks[0].weekdays = {"mon"};
  ASSERT_TRUE(h->storeBotConfig("bot-alpha", cfg));
  h.Close();
  // A Wednesday. The latest Monday slot is 2026-03-09 at 09:00, 49 hours back, which is too old to
  // run.
  h.frame->SetNow(utc("2026-03-11T10:00:00Z"));
  ASSERT_TRUE(h.Open());
  size_t asked = fake.Count("/chat/completions");
  h->tick();
  EXPECT_FALSE(Busy());
  EXPECT_EQ(fake.Count("/chat/completions"), asked);
  // The date recorded is that of the slot, not the day it was noticed. A skipped slot fills both
  // fields, while a run clears lastSkipped.
  EXPECT_EQ(Stored().lastRun, "2026-03-09");
  EXPECT_EQ(Stored().lastSkipped, "2026-03-09");
  EXPECT_EQ(LastUserLine(), "（定时任务）晨报（补跑，原定 09:00）");
}

TEST_F(Tasks, AFailedRecordKeepsTheOldRunAndShowsTheNotice) {
  // bot.json cannot be read or replaced: a folder stands in its place.
  std::filesystem::path file;
  // The file is looked for by its name and its folder's name, so the test does not depend on where
  // bots are kept.
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.root()))
    if (e.path().filename() == "bot.json" && e.path().parent_path().filename() == "bot-alpha") file = e.path();
  ASSERT_FALSE(file.empty());
  std::string saved = ts::ReadFile(file);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  h.frame->SetNow(utc("2026-03-02T09:00:00Z"));
  // fireDueTask records the run before it writes the line, so the failed write stops it with no
  // message and no turn.
  h->tick();
  EXPECT_FALSE(Busy());
  EXPECT_EQ(h->notice, kWriteFailedText);
  // The empty lastRun leaves the slot open, which is what makes the retry below possible.
  EXPECT_EQ(h->configs["bot-alpha"].Tasks[0].lastRun, "");
  EXPECT_EQ(LastUserLine(), "你好");  // no line of the task was written
  // Once the file is back, the next frame runs the slot.
  std::filesystem::remove(file);
  ts::WriteFile(file, saved);
  // The clock still reads 09:00:00, so the retry counts as on time.
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(LastUserLine(), "（定时任务）晨报");
  EXPECT_EQ(Stored().lastRun, "2026-03-02");
}

TEST_F(Tasks, ActivityStatus) {
  // The state to set up, then the expected text and the ID of the member shown; an empty who
  // stands for no member.
  struct row {
    const char* name;
    std::string conv, speaker, phase, tool;
    bool asking;
    std::string text, who;
  };
  std::vector<row> rows = {
      {"group, nobody chosen", "group-team", "", "", "", false, "正在决定谁回复", ""},
      {"group, asking", "group-team", "", "", "", true, "正在等待确认", ""},
      {"direct, no speaker yet", "dm-bot-alpha", "", "", "", false, "正在回复", "bot-alpha"},
      {"thinking", "dm-bot-alpha", "bot-alpha", "thinking", "", false, "正在思考", "bot-alpha"},
      {"known tool", "group-team", "bot-beta", "tool", "browser_click", false, "正在调用点击页面", "bot-beta"},
      {"own tool", "dm-bot-alpha", "bot-alpha", "tool", "lookup", false, "正在调用lookup", "bot-alpha"},
      {"tool without name", "dm-bot-alpha", "bot-alpha", "tool", "", false, "正在使用工具", "bot-alpha"},
      {"question beats phase", "dm-bot-alpha", "bot-alpha", "tool", "browser_click", true, "正在等待确认", "bot-alpha"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    h->switchTo(r.conv);
    h->replyingID = r.conv;
    h->shownSpeaker = r.speaker;
    // Cleared because activityStatus falls back to speakerID when shownSpeaker is empty, which
    // would hide the rows without a speaker.
    h->speakerID.clear();
    h->shownPhase = r.phase;
    h->shownTool = r.tool;
    {
      // The question is shared with the turn's thread, so it is set under replyMu; the block ends
      // the lock before activityStatus looks for it.
      std::lock_guard lk(h->live->replyMu);
      h->live->browserAsk = r.asking ? std::make_shared<browserQuestion>() : nullptr;
    }
    auto s = h->activityStatus();
    EXPECT_EQ(s.text, r.text);
    EXPECT_EQ(s.who ? s.who->ID : "", r.who);
  }
  // Another conversation's turn shows nothing here.
  h->replyingID = "dm-bot-beta";
  EXPECT_EQ(h->activityStatus().text, "");
  // No turn was ever started here, so the made-up state is cleared before the harness closes.
  h->replyingID.clear();
  std::lock_guard lk(h->live->replyMu);
  h->live->browserAsk.reset();
}

}  // namespace
}  // namespace workbench
