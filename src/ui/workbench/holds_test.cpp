// Paused runs end to end, headless: the fake provider asks through ask_user, the run becomes a
// hold in pauses/holds.json, and the answer resumes it (also after a restart of the App).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "agentkit/tool.h"
#include "base/json.h"
#include "store/providers.h"
#include "testing/fake_provider.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "workbench/ask.h"
#include "workbench/gate.h"
#include "browser/error.h"
#include "store/toollog.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;

std::string done() { return "data: [DONE]\n\n"; }


// UTC moments, so that task times read the same on every machine.
base::Time utc(int year, int month, int day, int hour, int minute) {
  auto t = base::ParseRFC3339(std::to_string(year) + "-" + (month < 10 ? "0" : "") + std::to_string(month) + "-" +
                              (day < 10 ? "0" : "") + std::to_string(day) + "T" + (hour < 10 ? "0" : "") +
                              std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z");
  return *t;
}

class PausedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = ts::MakeStandardFolder(h.root());
    ASSERT_NO_FATAL_FAILURE(ts::AddFakeModel(h.root(), fake.BaseURL()));
  }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
    app().builtinTools = [](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
        -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
      return std::vector<std::shared_ptr<agentkit::Tool>>{agentkit::NewTool(
          agentkit::ToolInfo{"ask_user", "问用户", agentkit::ObjectSchema({})},
          [](agentkit::ToolContext& tc, const std::string& args) { return runAskUser(tc, args); })};
    };
    app().notify = [this](const std::string& title, const std::string& body, const std::string& id) {
      notices.push_back({title, body, id});
    };
  }
  App& app() { return h.app(); }
  bool Busy() { return !app().replyingID.empty() || app().replyWait; }
  bool RunUntilIdle(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app().tick();
      if (!Busy()) return true;
      std::this_thread::sleep_for(5ms);
      h.frame->Advance(5ms);
    }
    return false;
  }
  // The provider says something, then asks.
  void PushAsk(const std::string& aside, const std::string& question) {
    base::Json args = {{"question", question}};
    fake.PushChat(FakeReply::SSE({FakeProvider::Delta(aside), FakeProvider::ToolCall("ask_user", base::MarshalUTF8(args)), done()}));
  }
  std::string HoldsFile() { return ts::ReadFile(h.root() / "pauses/holds.json"); }
  // The last tool message of a recorded request.
  std::string LastToolResult(const ts::RecordedRequest& r) {
    auto body = base::ParseJSON(r.body);
    if (!body) return "";
    std::string out;
    for (const auto& m : (*body)["messages"])
      if (m.value("role", "") == "tool") out = m.value("content", "");
    return out;
  }
  const std::vector<message>& Lines(const std::string& conv) { return app().conversationByID(conv)->Messages.all(); }

  struct note {
    std::string title, body, id;
  };
  FakeProvider fake;
  ts::WorkbenchHarness h;
  ts::StandardFolder folder;
  std::vector<note> notices;
};

TEST_F(PausedRuns, AskUserInAChatPausesAndTheAnswerResumesAfterAnAside) {
  PushAsk("我先问一下", "选 <A> 还是 B？");
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("好的，就用 A"), done()}));
  Open();
  app().switchTo("dm-bot-alpha");
  app().active()->Draft = "帮我选";
  app().enterSend = true;
  app().tick();
  ASSERT_TRUE(RunUntilIdle());

  ASSERT_EQ(app().holds.size(), 1u);
  const userHold hold = app().holds[0];
  EXPECT_EQ(hold.Status, "waiting");
  EXPECT_EQ(hold.Card.Kind, "input");
  EXPECT_EQ(hold.Card.Title, "选 <A> 还是 B？");
  EXPECT_EQ(hold.ConvID, "dm-bot-alpha");
  EXPECT_FALSE(hold.Unattended);
  EXPECT_TRUE(notices.empty());  // an ordinary chat's question sends no notification

  // The file: the whole list, escaped, two-space indent, final newline, owner-only.
  std::string file = HoldsFile();
  EXPECT_EQ(file, encodeHolds(app().holds));
  EXPECT_EQ(file.rfind("{\n  \"holds\": [\n    {\n      \"id\": \"" + hold.ID + "\",\n", 0), 0u) << file;
  EXPECT_NE(file.find("\"title\": \"选 \\u003cA\\u003e 还是 B？\""), std::string::npos) << file;
  EXPECT_EQ(file.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((h.root() / "pauses/holds.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(h.root() / "pauses/cp" / hold.ID));

  // The chat ends with the bot's aside; the answer still reaches the run.
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "我先问一下");
  pauses::Answer a;
  a.Text = "A";
  app().answerHold(hold.ID, a);
  app().SettleTasks(h.frame->Now());
  ASSERT_TRUE(RunUntilIdle());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(LastToolResult(reqs[1]), "用户回答：A");
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "好的，就用 A");
  EXPECT_TRUE(app().holds.empty());
  EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp" / hold.ID));
  EXPECT_EQ(HoldsFile(), "{\n  \"holds\": []\n}\n");
}

TEST_F(PausedRuns, ScheduledRunWaitsAcrossARestart) {
  PushAsk("做之前确认一下", "今天寄到哪里？");
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("已经寄到公司"), done()}));
  Open();
  store::Task task = ts::MailTask();
  botConfig cfg = app().configs["bot-alpha"];
  cfg.Tasks = {task};
  ASSERT_TRUE(app().storeBotConfig("bot-alpha", cfg));
  h.frame->SetNow(utc(2026, 3, 2, 9, 0));
  ASSERT_TRUE(RunUntilIdle());

  ASSERT_EQ(app().holds.size(), 1u);
  userHold hold = app().holds[0];
  EXPECT_EQ(hold.TaskID, "t-mail");
  EXPECT_TRUE(hold.Unattended);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "等待你回答");
  EXPECT_EQ(notices[0].body, "今天寄到哪里？");
  EXPECT_EQ(notices[0].id, hold.ID);

  // A new process on the same folder still has the hold and resumes it.
  h.Close();
  Open();
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].ID, hold.ID);
  EXPECT_GE(app().ids.last(), hold.TraceLine);
  pauses::Answer a;
  a.Text = "公司";
  app().answerHold(hold.ID, a);
  ASSERT_TRUE(RunUntilIdle());
  auto reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(LastToolResult(reqs[1]), "用户回答：公司");
  const auto& lines = Lines("dm-bot-alpha");
  EXPECT_EQ(lines.back().Content, "已经寄到公司");
  std::set<int64_t> ids;
  for (const auto& m : lines) EXPECT_TRUE(ids.insert(m.ID).second) << "id " << m.ID << " twice";
  EXPECT_TRUE(app().holds.empty());
}

// A task's hold that waited a day is kept as skipped (its row says so, across a restart), without
// its checkpoint or draft; the next run of the same task drops it.
TEST_F(PausedRuns, AnExpiredTaskHoldIsKeptAsSkippedUntilTheTaskRunsAgain) {
  Open();
  const base::Time t0 = utc(2026, 3, 1, 9, 0);
  userHold q;
  q.ID = "task-1";
  q.BotID = "bot-alpha";
  q.ConvID = "dm-bot-alpha";
  q.TaskID = "t-mail";
  q.Unattended = true;
  q.Address = "addr";
  q.Card = pauses::Card{.Kind = "input", .Title = "今天寄到哪里？"};
  q.Since = t0;
  q.Status = "waiting";
  ts::SetHolds(app(), {q});
  ASSERT_TRUE(app().pauseStore()->Set(base::Context::Background(), "task-1", "cp"));
  app().saveHolds();
  app().expirePauses(base::Time::FromUnixNanos(t0.UnixNanos() + 24LL * 3600 * 1'000'000'000));
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].Status, "skipped");
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "需要你回答的问题已跳过：今天寄到哪里？");
  EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp/task-1"));
  h.Close();
  Open();
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].Status, "skipped");
  // Expiring again changes nothing; the task's next run takes it away.
  app().expirePauses(base::Time::FromUnixNanos(t0.UnixNanos() + 48LL * 3600 * 1'000'000'000));
  ASSERT_EQ(app().holds.size(), 1u);
  app().dropSkipped("bot-alpha", "t-mail");
  EXPECT_TRUE(app().holds.empty());
}

TEST_F(PausedRuns, ExpiryAndABrokenFile) {
  Open();
  base::Time t0 = utc(2026, 3, 2, 9, 0);
  userHold q;
  q.ID = "chat-1";
  q.BotID = "bot-alpha";
  q.ConvID = "dm-bot-alpha";
  q.Address = "addr";
  q.Card = pauses::Card{.Kind = "input", .Title = " 要哪种颜色？ "};
  q.Since = t0;
  q.Status = "waiting";
  userHold c = q;
  c.ID = "chat-2";
  c.Card = pauses::Card{.Kind = "confirm", .Title = "确认这步操作", .Skip = "在 shop.example 网站点击支付"};
  c.Since = base::Time::FromUnixNanos(t0.UnixNanos() + 3600LL * 1'000'000'000);
  ts::SetHolds(app(), {q, c});
  ASSERT_TRUE(app().pauseStore()->Set(base::Context::Background(), "chat-1", "cp"));
  app().saveHolds();

  // 23 hours 59 minutes: still waiting.
  app().expirePauses(base::Time::FromUnixNanos(t0.UnixNanos() + (24LL * 60 - 1) * 60 * 1'000'000'000));
  EXPECT_EQ(app().holds.size(), 2u);
  // A day: skipped with its note, gone with its checkpoint; the younger one stays.
  base::Time day = base::Time::FromUnixNanos(t0.UnixNanos() + 24LL * 3600 * 1'000'000'000);
  app().expirePauses(day);
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].ID, "chat-2");
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "需要你回答的问题已跳过：要哪种颜色？");
  EXPECT_EQ(Lines("dm-bot-alpha").back().AuthorID, "bot-alpha");
  EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp/chat-1"));
  app().expirePauses(base::Time::FromUnixNanos(day.UnixNanos() + 3600LL * 1'000'000'000));
  EXPECT_TRUE(app().holds.empty());
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "需要你确认的操作已跳过：在 shop.example 网站点击支付");

  // A hold read without a start time never expires (and its age is never computed from the
  // zero time, which lies outside the clock's range).
  userHold undated = q;
  undated.ID = "chat-3";
  undated.Since = base::Time();
  ts::SetHolds(app(), {undated});
  app().expirePauses(day);
  EXPECT_EQ(app().holds.size(), 1u);

  // A corrupt file is kept aside (never emptied by the next save) and no holds are loaded; the
  // checkpoints stay, so that the kept file can still be repaired into working runs.
  h.Close();
  ts::WriteFile(h.root() / "pauses/holds.json", "{\"holds\": [");
  ts::WriteFile(h.root() / "pauses/cp/chat-old", "cp");
  Open();
  EXPECT_TRUE(app().holds.empty());
  EXPECT_TRUE(std::filesystem::exists(h.root() / "pauses/cp/chat-old"));
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(h.root() / "pauses"))
    if (e.path().filename().string().rfind("holds.json.broken-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ts::ReadFile(aside[0]), "{\"holds\": [");
  app().saveHolds();
  EXPECT_EQ(ts::ReadFile(aside[0]), "{\"holds\": [");
  EXPECT_EQ(HoldsFile(), "{\n  \"holds\": []\n}\n");
  // After a clean read, a checkpoint no hold names is swept.
  h.Close();
  Open();
  EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp/chat-old"));
}

// A hold is refused with its file when its reserved line lies beyond the line-id range: the id
// counter would wrap and hand out ids twice.
TEST_F(PausedRuns, ReservedLineBeyondTheIdRangeMakesTheFileUnreadable) {
  for (const char* line : {"9223372036854775807", "9007199254740993"}) {
    SCOPED_TRACE(line);
    ts::WriteFile(h.root() / "pauses/holds.json", std::string(R"({"holds":[{"id":"chat-1","botId":"bot-alpha",)") +
                                                      R"("convId":"dm-bot-alpha","address":"a","status":"waiting",)" +
                                                      R"("card":{"kind":"input","title":"?"},"traceLine":)" + line + "}]}");
    ts::WriteFile(h.root() / "pauses/cp/chat-1", "cp");
    Open();
    EXPECT_TRUE(app().holds.empty());
    EXPECT_TRUE(std::filesystem::exists(h.root() / "pauses/cp/chat-1"));
    const int64_t last = app().ids.last();
    EXPECT_GE(last, 0);
    EXPECT_EQ(app().alloc(), last + 1);
    h.Close();
    for (const auto& e : std::filesystem::directory_iterator(h.root() / "pauses"))
      if (e.path().filename().string().starts_with("holds.json.broken-")) std::filesystem::remove(e.path());
  }
  // The largest id that is allowed still raises the counter.
  ts::WriteFile(h.root() / "pauses/holds.json", R"({"holds":[{"id":"chat-1","botId":"bot-alpha","status":"waiting",)"
                                                R"("convId":"dm-bot-alpha","card":{"kind":"input"},"traceLine":9007199254740992}]})");
  Open();
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().ids.last(), int64_t{1} << 53);
}

// The program quit while an answered hold was resuming: the next start resumes it from its
// checkpoint with the stored answer (its bot and task are not stuck for ever), or drops it with
// its checkpoint when it cannot resume.
TEST_F(PausedRuns, HoldStillResumingAtQuitResumesAfterTheRestartOrGoes) {
  PushAsk("做之前确认一下", "今天寄到哪里？");
  fake.PushChat(FakeReply::Stall());
  Open();
  app().switchTo("dm-bot-alpha");
  app().active()->Draft = "寄快递";
  app().enterSend = true;
  app().tick();
  ASSERT_TRUE(RunUntilIdle());
  ASSERT_EQ(app().holds.size(), 1u);
  const userHold hold = app().holds[0];
  pauses::Answer a;
  a.Text = "公司";
  app().answerHold(hold.ID, a);
  ASSERT_TRUE(Busy());
  ASSERT_EQ(app().holds[0].Status, "resuming");
  for (int i = 0; i < 2000 && fake.Requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  h.Close();
  ASSERT_NE(HoldsFile().find("\"resuming\""), std::string::npos);

  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("已经寄到公司"), done()}));
  Open();
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].Status, "waiting");
  EXPECT_TRUE(app().holds[0].Ready);
  ASSERT_TRUE(RunUntilIdle());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(LastToolResult(reqs[2]), "用户回答：公司");
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "已经寄到公司");
  EXPECT_TRUE(app().holds.empty());
  EXPECT_FALSE(app().botBusy("bot-alpha"));
  EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp" / hold.ID));
  h.Close();

  // Without its checkpoint (or its address) there is nothing to resume from: it goes.
  for (const char* broken : {"checkpoint", "address"}) {
    SCOPED_TRACE(broken);
    userHold stuck = hold;
    stuck.Status = "resuming";
    if (std::string(broken) == "address") {
      stuck.Address.clear();
      ts::WriteFile(h.root() / "pauses/cp" / stuck.ID, "cp");
    }
    ts::WriteFile(h.root() / "pauses/holds.json", encodeHolds(std::vector<userHold>{stuck}));
    Open();
    EXPECT_TRUE(app().holds.empty());
    EXPECT_FALSE(app().botBusy("bot-alpha"));
    EXPECT_EQ(HoldsFile(), "{\n  \"holds\": []\n}\n");
    EXPECT_FALSE(std::filesystem::exists(h.root() / "pauses/cp" / stuck.ID));
    h.Close();
  }
}

// A hold left resuming with no run under way ages like a waiting one; one whose run is under way
// does not.
TEST_F(PausedRuns, StuckResumingHoldAgesLikeAWaitingOne) {
  Open();
  const base::Time t0 = utc(2026, 3, 1, 9, 0);
  userHold stuck;
  stuck.ID = "chat-1";
  stuck.BotID = "bot-alpha";
  stuck.ConvID = "dm-bot-alpha";
  stuck.Address = "addr";
  stuck.Card = pauses::Card{.Kind = "input", .Title = "要哪种颜色？"};
  stuck.Since = t0;
  stuck.Status = "resuming";
  userHold live = stuck;
  live.ID = "chat-2";
  ts::SetHolds(app(), {stuck, live});
  app().taskLive = liveTask{.botID = "bot-alpha", .checkpointID = "chat-2"};
  app().expirePauses(base::Time::FromUnixNanos(t0.UnixNanos() + 24LL * 3600 * 1'000'000'000));
  ASSERT_EQ(app().holds.size(), 1u);
  EXPECT_EQ(app().holds[0].ID, "chat-2");
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "需要你回答的问题已跳过：要哪种颜色？");
  app().taskLive.reset();
}

// A page of a shop for the browser tools: 1 is a pay button, 3 a password field.
struct shopPage {
  std::mutex mu;
  std::vector<std::string> typed;
  int clicks = 0;
  pageOps ops() {
    pageOps p;
    p.Inspect = [](const base::Context&, int n) -> base::Result<browser::Target> {
      browser::Target t;
      t.URL = "https://shop.example/checkout";
      if (n == 3) {
        t.Tag = "input";
        t.Type = "password";
        t.Name = "pw";
      } else {
        t.Tag = "button";
        t.Text = t.Visible = "立即支付";
      }
      return t;
    };
    p.Click = [this](const base::Context&, int) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      ++clicks;
      return std::string(browser::kClicked);
    };
    p.Type = [this](const base::Context&, int, std::string_view text) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      typed.emplace_back(text);
      return std::string(browser::kTyped);
    };
    return p;
  }
};

// browser_click and browser_type over the round's gate, as the browser tools bind them.
void bindShopTools(App& app, shopPage& page) {
  app.builtinTools = [&app, &page](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    if (!app.roundGate) app.beginBrowserRound(false);
    auto gate = app.roundGate;
    auto ops = page.ops();
    auto ref = [](const std::string& args) {
      auto j = base::ParseJSON(args);
      return j && j->is_object() ? j->value("ref", 0) : 0;
    };
    return std::vector<std::shared_ptr<agentkit::Tool>>{
        agentkit::NewTool(agentkit::ToolInfo{"browser_click", "点", agentkit::ObjectSchema({})},
                          [=](agentkit::ToolContext& tc, const std::string& args) {
                            return runBrowserClick(tc, gate, ops, ref(args));
                          }),
        agentkit::NewTool(agentkit::ToolInfo{"browser_type", "写", agentkit::ObjectSchema({})},
                          [=](agentkit::ToolContext& tc, const std::string& args) {
                            auto j = base::ParseJSON(args);
                            std::string text = j && j->is_object() ? j->value("text", "") : "";
                            return runBrowserType(tc, gate, ops, ref(args), text);
                          })};
  };
}

TEST_F(PausedRuns, SecretTypingIsMaskedInTheStepsAndTheToolLog) {
  fake.PushChat(FakeReply::SSE({FakeProvider::ToolCall("browser_type", R"({"ref":3,"text":"s3cret-pw"})"), done()}));
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("登录好了"), done()}));
  Open();
  shopPage page;
  bindShopTools(app(), page);
  app().switchTo("dm-bot-alpha");
  app().active()->Draft = "帮我登录";
  app().enterSend = true;
  app().tick();
  // The attended gate asks in the thread; the user allows.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (Busy() && std::chrono::steady_clock::now() < end) {
    app().tick();
    if (app().hasBrowserAsk()) {
      EXPECT_EQ(app().activityStatus().text, "正在等待确认");
      EXPECT_EQ(app().browserAskAction()->Kind, "password");
      app().answerBrowser(true);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(Busy());
  EXPECT_EQ(page.typed, std::vector<std::string>{"s3cret-pw"});  // the page got the real text
  const message& reply = Lines("dm-bot-alpha").back();
  EXPECT_EQ(reply.Content, "登录好了");
  ASSERT_EQ(reply.Tools.size(), 1u);
  EXPECT_EQ(reply.Tools[0].Arguments.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(reply.Tools[0].Arguments.find(kTypedMask), std::string::npos);
  auto logs = store::ReadToolLogs(h.root(), "dm-bot-alpha", "bot-alpha");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Arguments.find("s3cret-pw"), std::string::npos);
}

TEST_F(PausedRuns, UnattendedPayClickBecomesAConfirmHold) {
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("准备付款"), FakeProvider::ToolCall("browser_click", R"({"ref":1})"), done()}));
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("付好了"), done()}));
  Open();
  shopPage page;
  bindShopTools(app(), page);
  store::Task task = ts::DailyTask("t-pay", "交电费", "2026-03-02T08:00:00");
  botConfig cfg = app().configs["bot-alpha"];
  cfg.Tasks = {task};
  ASSERT_TRUE(app().storeBotConfig("bot-alpha", cfg));
  h.frame->SetNow(utc(2026, 3, 2, 9, 0));
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(page.clicks, 0);
  ASSERT_EQ(app().holds.size(), 1u);
  const userHold hold = app().holds[0];
  EXPECT_EQ(hold.Card.Kind, "confirm");
  EXPECT_EQ(hold.Card.Title, "确认这步操作");
  ASSERT_GE(hold.Card.Lines.size(), 2u);
  EXPECT_EQ(hold.Card.Lines[0], "域名：shop.example");
  EXPECT_EQ(hold.Card.Lines[1], "操作：支付");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "等待你确认");
  EXPECT_EQ(notices[0].body, "在 shop.example 网站点击支付");

  // Allowed on the hold's card: the resumed run clicks.
  pauses::Answer yes;
  yes.Allow = true;
  app().answerHold(hold.ID, yes);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(page.clicks, 1);
  EXPECT_EQ(LastToolResult(fake.Requests().at(1)), browser::kClicked);
  EXPECT_EQ(Lines("dm-bot-alpha").back().Content, "付好了");
  EXPECT_TRUE(app().holds.empty());
}

TEST(HoldsFile, ExactBytes) {
  userHold h;
  h.ID = "t-1-5";
  h.BotID = "bot-a";
  h.TaskID = "t-1";
  h.ConvID = "dm-bot-a";
  h.ChatID = "c1";
  h.Address = "ad";
  h.Card = pauses::Card{.Kind = "confirm", .Title = "a&b", .Lines = {"x>y\u2028z\u2029"}};
  h.Since = *base::ParseRFC3339("2026-03-02T09:00:00.5Z");
  h.Status = "waiting";
  h.Unattended = true;
  h.TraceLine = 12;
  EXPECT_EQ(encodeHolds({h}),
            "{\n"
            "  \"holds\": [\n"
            "    {\n"
            "      \"id\": \"t-1-5\",\n"
            "      \"botId\": \"bot-a\",\n"
            "      \"taskId\": \"t-1\",\n"
            "      \"convId\": \"dm-bot-a\",\n"
            "      \"chatId\": \"c1\",\n"
            "      \"address\": \"ad\",\n"
            "      \"card\": {\n"
            "        \"kind\": \"confirm\",\n"
            "        \"title\": \"a\\u0026b\",\n"
            "        \"lines\": [\n"
            "          \"x\\u003ey\\u2028z\\u2029\"\n"
            "        ]\n"
            "      },\n"
            "      \"since\": \"2026-03-02T09:00:00.5Z\",\n"
            "      \"status\": \"waiting\",\n"
            "      \"answer\": {\n"
            "        \"allow\": false\n"
            "      },\n"
            "      \"unattended\": true,\n"
            "      \"traceLine\": 12\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace workbench
