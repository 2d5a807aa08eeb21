// Turns end to end, headless: the App on a fixture folder, the fake provider on 127.0.0.1, and
// the frame pump driven by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agentkit/tool.h"
#include "base/json.h"
#include "model/model.h"
#include "store/chat.h"
#include "store/images.h"
#include "store/providers.h"
#include "store/toollog.h"
#include "testing/fake_provider.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"
#include "agent/context.h"
#include "workbench/turn.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;

// Plays whole bot turns against an App and checks the three places a turn leaves traces: the App's
// visible state, the files in its folder and the requests a fake provider received. Most tests
// seed providers into the folder, queue scripted replies that are served in order, open the App,
// put a text in a conversation's draft and tick until no reply is awaited or held back. Several
// then close and reopen the App to compare memory with what was stored. The later tests also call
// the functions under a turn directly, such as building request lines, binding a model, deleting
// lines and delivering a finished result.
std::string done() { return "data: [DONE]\n\n"; }

// The whole text comes as one delta followed by the end marker, so a turn given this reply needs
// no further request.
FakeReply textReply(const std::string& text) { return FakeReply::SSE({FakeProvider::Delta(text), done()}); }


// The schema names no properties, yet a scripted call may still carry arguments such as
// {"q":"天气"}; the callbacks passed here ignore them.
std::shared_ptr<agentkit::Tool> tool(std::string name, agentkit::ToolFunc fn) {
  return agentkit::NewTool(agentkit::ToolInfo{name, "测试工具", agentkit::ObjectSchema({})}, std::move(fn));
}

// Each test gets its own fixture object, and so its own folder and App. SetUp writes the standard
// folder but does not open it, which leaves room to add providers, bots and threads first. Closing
// and calling Open again on the same root shows what was really stored.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override { folder = ts::MakeStandardFolder(h.root()); }

  // A keyed provider on the fake with one model.
  void Keyed(const std::string& id, FakeProvider& fake, const std::string& modelID,
             std::vector<std::string> caps = {"chat"}) {
    // A fatal assertion leaves only this helper, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_TRUE(store::InsertProvider(h.root(), id, "供应商" + id, fake.BaseURL(), "byok"));
    // The key is derived from the id, so a request can be traced to its provider by its header:
    // "pa" sends "Bearer sk-pa".
    ASSERT_TRUE(store::SetProviderKey(h.root(), id, "sk-" + id));
    // "128K" is read as 128 × 1024, so BindingRules expects a window of 131072 for models added
    // here.
    ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), id, modelID, modelID, caps, "128K", 0));
  }
  // A provider without a key (its models are answered by the preview model).
  void Keyless(const std::string& id, const std::string& modelID) {
    // No key is set after this, and that alone makes the provider key-less. The address is a fixed
    // loopback port, not a fake, so no scripted reply stands behind it.
    ASSERT_TRUE(store::InsertProvider(h.root(), id, "供应商" + id, "http://127.0.0.1:9/v1", "byok"));
    ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), id, modelID, modelID, {"chat"}, "", 0));
  }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
  }
  App& app() { return h.app(); }

  // Takes the way of the Enter key: fill the draft, raise enterSend, tick once. When it returns,
  // the user's line is posted and the turn has started, or a notice says why not. Counting
  // messages after Send therefore includes the user's line already.
  void Send(const std::string& conv, const std::string& text) {
    app().switchTo(conv);
    app().active()->Draft = text;
    app().enterSend = true;
    app().tick();
  }
  // A turn has two ways to be unfinished: replyWait while a run's result is awaited, and
  // replyingID while a conversation has a reply in progress. A key-less bot uses only the second,
  // so testing replyWait alone would end too early.
  bool Busy() { return !app().replyingID.empty() || app().replyWait; }
  // Ticks until the turn is over (or the limit passes); the frame's clock moves with real time.
  bool RunUntilIdle(std::chrono::milliseconds limit = 20s) {
    // The limit is measured in real time, while the App's own delays run on the frame's clock,
    // which moves 5 ms a round. The 700 ms delay of a preview reply thus takes 140 rounds. At
    // least one tick happens before idleness is judged.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app().tick();
      if (!Busy()) return true;
      std::this_thread::sleep_for(5ms);
      h.frame->Advance(5ms);
    }
    return false;
  }
  // Counts back from the newest line: 0 is the last, 1 the one before. The subtraction is
  // unsigned, so the conversation must hold more than fromEnd lines. The result refers into the
  // conversation's list; fetch it again after the list changes or the App is reopened.
  const message& Last(const std::string& conv, size_t fromEnd = 0) {
    const auto& all = app().conversationByID(conv)->Messages.all();
    return all[all.size() - 1 - fromEnd];
  }

  ts::WorkbenchHarness h;
  // Supplies alphaChat, the id of the chat open in dm-bot-alpha, which tests need for file paths
  // and for comparing tool logs.
  ts::StandardFolder folder;
};

TEST_F(Turns, DirectTurnStreamsCallsAToolAndStoresTheReply) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // The 150 ms pacing spreads the three text pieces out, so the 5 ms polling below can catch
  // shownText at several lengths. The text ahead of the tool call is what becomes the aside.
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta("我先"), FakeProvider::Delta("查一"), FakeProvider::Delta("下"),
                                FakeProvider::ToolCall("lookup", R"({"q":"天气"})"), done()},
                               150ms));
  fake.PushChat(textReply("查到了：晴"));
  Open();
  // Atomic because the tool and the wake callback may run on another thread than the test's.
  std::atomic<int> calls{0};
  // Replaces the built-in tools with just the one the scripted call names, so the count in calls
  // belongs to this turn alone.
  app().builtinTools = [&](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    return std::vector<std::shared_ptr<agentkit::Tool>>{tool("lookup", [&](agentkit::ToolContext&, const std::string&) {
      ++calls;
      return base::Result<std::string>("晴");
    })};
  };
  // The wake callback may block until the interface thread ran: it must never be called with
  // the live state's lock held.
  std::atomic<int> wakes{0}, wokenLocked{0};
  auto live = app().live;
  app().SetTaskWake([&, live] {
    ++wakes;
    // The lock is tried from a fresh thread because a thread that already holds a std::mutex must
    // not try it again. Joining at once keeps the wake callback, and any lock its caller holds, in
    // place until the attempt is over.
    std::thread([&, live] {
      if (live->replyMu.try_lock())
        live->replyMu.unlock();
      else
        ++wokenLocked;
    }).join();
  });
  Send("dm-bot-alpha", "今天天气？");
  ASSERT_TRUE(app().replyWait);
  // Taken while the run is still going, so the finished reply, its tool log and the reloaded
  // transcript can all be compared with the id chosen at the start.
  int64_t reserved = app().replyLine;
  EXPECT_GT(reserved, 0);

  // The live text grows while the reply streams.
  std::vector<std::string> seen;
  auto end = std::chrono::steady_clock::now() + 20s;
  // A loop of its own instead of RunUntilIdle, because shownText has to be sampled after each
  // tick. Only changes are recorded, so seen holds the distinct stages.
  while (Busy() && std::chrono::steady_clock::now() < end) {
    app().tick();
    if (!app().shownText.empty() && (seen.empty() || seen.back() != app().shownText)) seen.push_back(app().shownText);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(Busy());
  ASSERT_GE(seen.size(), 2u);
  // Covers the first stretch of growing text only and stops at the first snapshot that is not
  // longer than the one before, as when the text starts over for the second request. Within the
  // stretch, rfind at position 0 tests for a prefix: "我先" must begin "我先查一".
  for (size_t i = 1; i < seen.size() && seen[i - 1].size() < seen[i].size(); ++i)
    EXPECT_EQ(seen[i].rfind(seen[i - 1], 0), 0u) << seen[i - 1] << " → " << seen[i];
  EXPECT_EQ(calls.load(), 1);
  // One wake for the whole turn, although it took two model requests, a tool call and an aside.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(wokenLocked.load(), 0);

  // The aside was posted while the run went on; the reply follows it under the id reserved first.
  const message& reply = Last("dm-bot-alpha");
  const message& aside = Last("dm-bot-alpha", 1);
  EXPECT_EQ(reply.ID, reserved);
  EXPECT_EQ(reply.Content, "查到了：晴");
  EXPECT_EQ(reply.Model, "供应商pa · model-a");
  EXPECT_EQ(reply.Fallback, "");
  ASSERT_EQ(reply.Tools.size(), 1u);
  EXPECT_EQ(reply.Tools[0].Name, "lookup");
  EXPECT_EQ(aside.Content, "我先查一下");
  EXPECT_EQ(aside.AuthorID, "bot-alpha");
  // The reply's id was reserved before the run and the aside's was given during it, so the aside
  // has the larger id yet stands earlier in the list. Sorting lines by id would swap them.
  EXPECT_GT(aside.ID, reply.ID);
  EXPECT_EQ(Last("dm-bot-alpha", 2).Content, "今天天气？");
  EXPECT_EQ(app().notice, "");

  auto logs = store::ReadToolLogs(h.root(), "dm-bot-alpha", "bot-alpha");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  // The log entry points at the reserved id, which links it to the reply even though it belongs to
  // work done before that reply was complete.
  EXPECT_EQ((*logs)[0].Line, reserved);
  EXPECT_EQ((*logs)[0].Name, "lookup");
  EXPECT_EQ((*logs)[0].Chat, folder.alphaChat);

  // The stored transcript has the same lines, the reply under its reserved id.
  h.Close();
  Open();
  const message& stored = Last("dm-bot-alpha");
  EXPECT_EQ(stored.ID, reserved);
  EXPECT_EQ(stored.Model, "供应商pa · model-a");
  EXPECT_FALSE(stored.toolsBound);

  // The second request carried the bot's name, the user's line and the tool's result.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-pa");
  EXPECT_NE(reqs[0].body.find("今天天气？"), std::string::npos);
}

TEST_F(Turns, GroupMentionsQueueEachBotOnce) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  fake.PushChat(textReply("Alpha 在"));
  // The mention of Alpha is bait: if a bot's mention could bring back someone who has already
  // spoken, a third request would follow.
  fake.PushChat(textReply("Beta 在，@Alpha 你先说"));
  Open();
  Send("group-team", "@Alpha @Beta @Alpha hi");
  // One tick has already taken Alpha off the queue as the speaker, so only Beta is left waiting.
  // The second @Alpha in the message adds no entry.
  EXPECT_EQ(app().speakerID, "bot-alpha");
  EXPECT_EQ(app().turnQueue, std::vector<std::string>{"bot-beta"});
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(Last("group-team").AuthorID, "bot-beta");
  EXPECT_EQ(Last("group-team", 1).AuthorID, "bot-alpha");
  EXPECT_EQ(Last("group-team", 2).Content, "@Alpha @Beta @Alpha hi");
  // Beta's mention of Alpha queues nobody: Alpha spoke since the user's message.
  EXPECT_EQ(fake.Count("/chat/completions"), 2u);

  // Beta, answering in the group, reads Alpha's line as a user line with its name.
  auto reqs = fake.Requests();
  // The bots answer one after another, so the second request is Beta's and is built after Alpha's
  // line was posted.
  auto body = base::ParseJSON(reqs[1].body);
  ASSERT_TRUE(body);
  bool found = false;
  for (const auto& m : (*body)["messages"])
    if (m["role"] == "user" && m["content"].is_string() && m["content"].get<std::string>() == "Alpha：Alpha 在")
      found = true;
  EXPECT_TRUE(found) << reqs[1].body;
}

TEST_F(Turns, RouterNamingNoCandidate) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // A group message without a mention is first put to a model that names who should answer, and
  // that answer is a plain JSON completion, not a stream. "Zed" matches no member, so the turn
  // ends there with a notice and no bot line.
  fake.PushChat(FakeReply::JSON(FakeProvider::Completion("Zed")));
  Open();
  Send("group-team", "有人吗");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "这轮没有 Bot 要回复。");
  EXPECT_EQ(Last("group-team").Content, "有人吗");
}

TEST_F(Turns, RouterPicksAMemberWhoAnswers) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // Order matters: the first reply is consumed by the routing request, the second by Beta's own
  // turn.
  fake.PushChat(FakeReply::JSON(FakeProvider::Completion("Beta")));
  fake.PushChat(textReply("我来答"));
  Open();
  Send("group-team", "有人吗");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "");
  EXPECT_EQ(Last("group-team").AuthorID, "bot-beta");
  EXPECT_EQ(Last("group-team").Content, "我来答");
}

TEST_F(Turns, CancelledTurnAndThrowingTool) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // A stalled reply does not finish by itself, so the turn can end only through the cancel.
  fake.PushChat(FakeReply::Stall());
  Open();
  ts::LogCapture log;
  Send("dm-bot-alpha", "慢慢来");
  // Counted after Send, so the user's line is included and the cancelled turn must add nothing to
  // it.
  size_t lines = app().active()->Messages.size();
  ASSERT_TRUE(app().replyWait);
  // Waits up to 400 × 5 ms, two seconds, for the request to reach the fake. Cancelling sooner
  // could stop the turn before there was a request to interrupt.
  for (int i = 0; i < 400 && fake.Count("/chat/completions") == 0; ++i) std::this_thread::sleep_for(5ms);
  app().cancelTurn();
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "这一轮已经取消。");
  EXPECT_EQ(app().active()->Messages.size(), lines);
  // Cancelling is the user's choice, so it must not be logged as a model error.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("模型出错"), std::string::npos) << l;

  fake.PushChat(FakeReply::SSE({FakeProvider::ToolCall("boom", "{}", "c1"), done()}));
  app().builtinTools = [](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    return std::vector<std::shared_ptr<agentkit::Tool>>{
        tool("boom", [](agentkit::ToolContext&, const std::string&) -> base::Result<std::string> {
          // Thrown instead of returned as a failed Result, so the run has to catch it and turn its
          // text into the notice. If it escaped from a worker thread, the process would end.
          throw std::runtime_error("工具炸了");
        })};
  };
  Send("dm-bot-alpha", "再来");
  lines = app().active()->Messages.size();
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_NE(app().notice.find("工具炸了"), std::string::npos) << app().notice;
  EXPECT_EQ(app().active()->Messages.size(), lines);
}

// A reply that cannot be read to its end: the user reads a finished sentence as the turn's
// notice, and what the bot had said so far stays as its line.
TEST_F(Turns, UnreadableRepliesAreWordedAndKeepWhatWasSaid) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // Two pieces of text and no end marker; with cut set, the connection closes in the middle of the
  // reply.
  FakeReply cut = FakeReply::SSE({FakeProvider::Delta("说到"), FakeProvider::Delta("一半")});
  cut.cut = true;
  FakeReply html = FakeReply::JSON("<html><body>502 Bad Gateway</body></html>\n");
  html.contentType = "text/html";
  // Each case pairs one broken reply with the exact notice and the text that must survive. The
  // oversized case puts 2^20 + 10 filler characters in one event, which takes it just past 1 MiB.
  // Cases in which no text arrived before the failure keep nothing.
  struct Case {
    const char* name;
    FakeReply reply;
    std::string notice;
    std::string kept;  // the bot's line, "" when none
  } cases[] = {
      {"malformed event", FakeReply::SSE({FakeProvider::Delta("已经写了"), "data: {this is not json\n\n"}),
       "模型请求失败：回复里有一段读不懂的内容。", "已经写了"},
      {"cut stream", cut, "模型请求失败：回复还没传完，连接就断了。", "说到一半"},
      {"wrong content type", html, "模型请求失败：回复的格式认不出来（text/html）。", ""},
      {"oversized event",
       FakeReply::SSE({FakeProvider::Delta("前面"), "data: {\"x\":\"" + std::string((1u << 20) + 10, 'x') + "\"}\n\n"}),
       "模型请求失败：回复里有一段超过 1 MiB，读不下。", "前面"},
      {"tool arguments not a text",
       FakeReply::SSE({FakeProvider::Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"lookup","arguments":{"q":1}}}]}}]})")}),
       "模型请求失败：回复里有一段读不懂的内容。", ""},
  };
  Open();
  for (auto& c : cases) {
    // Just one reply is queued for each case, so the turn has to end on the broken one and not ask
    // again.
    fake.PushChat(c.reply);
    Send("dm-bot-alpha", std::string("试试 ") + c.name);
    size_t lines = app().active()->Messages.size();
    ASSERT_TRUE(RunUntilIdle()) << c.name;
    EXPECT_EQ(app().notice, c.notice) << c.name;
    // Nothing had been said, so the notice is the only trace and no empty bot line may appear.
    if (c.kept.empty()) {
      EXPECT_EQ(app().active()->Messages.size(), lines) << c.name;
      continue;
    }
    ASSERT_EQ(app().active()->Messages.size(), lines + 1) << c.name;
    EXPECT_EQ(Last("dm-bot-alpha").Content, c.kept) << c.name;
    EXPECT_EQ(Last("dm-bot-alpha").AuthorID, "bot-alpha") << c.name;
    EXPECT_EQ(Last("dm-bot-alpha").Model, "供应商pa · model-a") << c.name;
  }
  // The kept lines are in the transcript.
  h.Close();
  Open();
  // Three of the five cases kept text, so three lines must come back from disk; partial replies
  // are stored like complete ones.
  int kept = 0;
  for (const auto& m : app().conversationByID("dm-bot-alpha")->Messages)
    if (m.AuthorID == "bot-alpha" && (m.Content == "已经写了" || m.Content == "说到一半" || m.Content == "前面")) ++kept;
  EXPECT_EQ(kept, 3);

  // Bad JSON in a tool call's arguments goes back to the model as text; the turn goes on.
  fake.PushChat(FakeReply::SSE({FakeProvider::ToolCall("lookup", "{oops", "c2"), done()}));
  fake.PushChat(textReply("参数写错了，我重来。"));
  // Stays empty unless the handler gets past the parse, which proves that "{oops" was turned away
  // before the tool's own work.
  std::string given;
  app().builtinTools = [&](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    return std::vector<std::shared_ptr<agentkit::Tool>>{agentkit::NewTool(
        agentkit::ToolInfo{"lookup", "测试工具", agentkit::ObjectSchema({})},
        [&](agentkit::ToolContext&, const std::string& args) -> base::Result<std::string> {
          auto j = base::ParseJSON(args);
          // The complaint is returned as an ordinary result, not a failure. That is why the model
          // gets to read it and the second scripted reply is asked for.
          if (!j) return agentkit::BadArgumentsText("lookup", j.error().message);
          given = args;
          return std::string("晴");
        })};
  };
  Send("dm-bot-alpha", "查一下");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "");
  EXPECT_EQ(Last("dm-bot-alpha").Content, "参数写错了，我重来。");
  EXPECT_EQ(given, "");
}

// A turn that fails while the user is in another conversation: its notice waits for its own
// conversation and never shows in the one the user is in.
TEST_F(Turns, AFailedTurnsNoticeShowsWithItsOwnConversation) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  // The 300 ms pacing leaves time to switch to the group before the broken event arrives.
  FakeReply slow = FakeReply::SSE({FakeProvider::Delta("嗯"), "data: {this is not json\n\n"}, 300ms);
  fake.PushChat(slow);
  Open();
  Send("dm-bot-alpha", "帮我看看");
  ASSERT_TRUE(app().replyWait);
  app().switchTo("group-team");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "");
  // A second foreign conversation is tried as well, so the notice must be tied to its own
  // conversation and not just put off until the next switch.
  app().switchTo("dm-bot-beta");
  EXPECT_EQ(app().notice, "");
  app().switchTo("dm-bot-alpha");
  EXPECT_EQ(app().notice, "模型请求失败：回复里有一段读不懂的内容。");
  EXPECT_EQ(Last("dm-bot-alpha").Content, "嗯");
  // Shown once: leaving and coming back finds the conversation as usual.
  app().switchTo("group-team");
  app().switchTo("dm-bot-alpha");
  EXPECT_EQ(app().notice, "");
}

TEST_F(Turns, KeylessBotAnswersWithThePreviewAfterItsDelay) {
  Keyless("deepseek", "deepseek-chat");
  Open();
  Send("dm-bot-alpha", "你好呀");
  // No run is started for a key-less bot. The reply text is ready as soon as the line is sent and
  // is only held back, so replyingID is set while replyWait stays false.
  EXPECT_FALSE(app().replyWait);
  EXPECT_EQ(app().replyingID, "dm-bot-alpha");
  EXPECT_EQ(app().replyText, model::previewReply({agentkit::UserMessage("你好呀")}));
  auto asked = h.frame->TakeRequests();
  ASSERT_FALSE(asked.empty());
  // The App has to ask for a frame at the moment the delay ends; without that request, an idle
  // window would not wake to show the reply.
  EXPECT_EQ(asked.back(), 700ms);
  size_t before = app().active()->Messages.size();
  // Checks the edge exactly: nothing at 699 ms, the reply at 699 + 1 = 700 ms.
  h.frame->Advance(699ms);
  app().tick();
  EXPECT_EQ(app().active()->Messages.size(), before);
  h.frame->Advance(1ms);
  app().tick();
  ASSERT_EQ(app().active()->Messages.size(), before + 1);
  EXPECT_EQ(Last("dm-bot-alpha").Content, model::previewReply({agentkit::UserMessage("你好呀")}));
  EXPECT_EQ(Last("dm-bot-alpha").Model, "供应商deepseek · deepseek-chat");
  EXPECT_FALSE(Busy());
}

// Thirteen speakers are one more than the twelve replies a single tick delivers. The last one must
// therefore wait for another tick, which shows both that the budget holds and that the queue still
// drains.
TEST_F(Turns, ReduceMotionFinishesQueuedPreviewSpeakersWithinThePassBudget) {
  Keyless("deepseek", "deepseek-chat");
  // A group of 13 bots, all mentioned in one message.
  std::vector<std::string> ids{"you"};
  std::string text;
  for (int i = 0; i < 13; ++i) {
    // The names run from Qa to Qm, so none is the beginning of another, as Q1 would be of Q10, and
    // each mention can mean only one bot.
    std::string id = "bot-q" + std::to_string(i), name = "Q" + std::string(1, char('a' + i));
    ts::AddBot(h.root(), id, name);
    ids.push_back(id);
    text += "@" + name + " ";
  }
  ts::AddThread(h.root(), "group-big", "group", "大群", ids, ts::FixtureTime(3));
  Open();
  // With reduced motion the replies skip the 700 ms delay, which lets many speakers finish within
  // one tick.
  h.frame->SetReduceMotion(true);
  app().switchTo("group-big");
  size_t before = app().active()->Messages.size();
  app().active()->Draft = text;
  app().enterSend = true;
  // Drops the frame requests made so far, so the one examined below comes from the tick under
  // test.
  h.frame->TakeRequests();
  app().tick();
  // The sent line and 12 replies in the first frame, then a frame 1 ms later for the rest.
  EXPECT_EQ(app().active()->Messages.size(), before + 1 + 12);
  auto asked = h.frame->TakeRequests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 1ms);
  // The frame's clock has not moved, yet this second tick delivers the last reply.
  app().tick();
  EXPECT_EQ(app().active()->Messages.size(), before + 1 + 13);
  EXPECT_FALSE(Busy());
}

TEST_F(Turns, FailedUserWriteLeavesNoLine) {
  Keyless("deepseek", "deepseek-chat");
  Open();
  app().switchTo("dm-bot-alpha");
  size_t before = app().active()->Messages.size();
  // The chat's transcript cannot be appended to.
  auto dir = h.root() / "threads" / "dm-bot-alpha" / "chats" / folder.alphaChat;
  // A directory now stands under the transcript's name, so opening it for appending fails whatever
  // the file permissions are.
  std::filesystem::rename(dir / "transcript.jsonl", dir / "moved.jsonl");
  std::filesystem::create_directory(dir / "transcript.jsonl");
  app().active()->Draft = "  写不进去  ";
  app().send(h.frame->Now());
  EXPECT_EQ(app().notice, "没能写入配置目录。");
  EXPECT_EQ(app().active()->Messages.size(), before);
  // The text goes back into the draft, already trimmed, so the user loses nothing and the next
  // send needs no retyping.
  EXPECT_EQ(app().active()->Draft, "写不进去");
  EXPECT_FALSE(Busy());

  // Once the file is back, sending again shows the line once; a rewrite stores no ghost.
  std::filesystem::remove(dir / "transcript.jsonl");
  std::filesystem::rename(dir / "moved.jsonl", dir / "transcript.jsonl");
  app().send(h.frame->Now());
  ASSERT_TRUE(RunUntilIdle());
  int sent = 0;
  for (const auto& m : app().active()->Messages)
    if (m.Content == "写不进去") ++sent;
  EXPECT_EQ(sent, 1);
  // The whole list is written anew from memory. After the reload, the count would reveal a
  // duplicate that had been hiding in memory as well as one in the file.
  auto lines = app().active()->Messages.Copy();
  ASSERT_TRUE(app().swapMessages(app().active(), lines));
  h.Close();
  Open();
  app().switchTo("dm-bot-alpha");
  sent = 0;
  for (const auto& m : app().active()->Messages)
    if (m.Content == "写不进去") ++sent;
  EXPECT_EQ(sent, 1);
}

TEST_F(Turns, MediaOnlyReplyIsDelivered) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  fake.PushChat(FakeReply::SSE({FakeProvider::ToolCall("draw", "{}", "c1"), done()}));
  // The closing reply has no text at all; only the picture noted by the tool makes the turn worth
  // a line.
  fake.PushChat(FakeReply::SSE({FakeProvider::Delta(""), done()}));
  Open();
  // The tool captures these by value, so it can run away from the interface thread without
  // reaching into the App.
  auto live = app().live;
  auto root = h.root();
  std::string chat = folder.alphaChat;
  app().builtinTools = [live, root, chat](std::string_view, const conversation*, std::shared_ptr<mentionBox>)
      -> base::Result<std::vector<std::shared_ptr<agentkit::Tool>>> {
    return std::vector<std::shared_ptr<agentkit::Tool>>{
        tool("draw", [live, root, chat](agentkit::ToolContext&, const std::string&) -> base::Result<std::string> {
          // Saved first and noted second: a failed save returns before the note, so the reply
          // cannot list a picture that has no file.
          if (auto s = store::SaveChatImage(root, "dm-bot-alpha", chat, "gen-1.png", "PNG"); !s) return base::Fail(s.error());
          noteTurnImage(*live, "gen-1.png");
          return std::string("已画好 gen-1.png");
        })};
  };
  Send("dm-bot-alpha", "画一只猫");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(app().notice, "");
  const message& m = Last("dm-bot-alpha");
  EXPECT_EQ(m.AuthorID, "bot-alpha");
  EXPECT_EQ(m.Content, "");
  EXPECT_EQ(m.Images, std::vector<std::string>{"gen-1.png"});
}

TEST_F(Turns, FailoverChainAndItsFallbackNote) {
  struct row {
    int firstStatus;  // 0: the first model answers
    const char* wantModel;
    const char* wantFallback;
    bool wantLine;
  } rows[] = {
      {0, "供应商pa · model-a", "", true},
      {500, "供应商pc · model-c", "本轮用了备用模型 供应商pc · model-c", true},
      {429, "供应商pc · model-c", "本轮用了备用模型 供应商pc · model-c", true},
      {401, "", "", false},  // not worth another model
  };
  // Every row builds its own folder, App and pair of fakes, so replies left over in one row cannot
  // answer the next.
  for (const auto& r : rows) {
    ts::WorkbenchHarness local;
    ts::MakeStandardFolder(local.root());
    FakeProvider a, c;
    auto keyed = [&](const std::string& id, FakeProvider& f, const std::string& m) {
      ASSERT_TRUE(store::InsertProvider(local.root(), id, "供应商" + id, f.BaseURL(), "byok"));
      ASSERT_TRUE(store::SetProviderKey(local.root(), id, "sk-" + id));
      ASSERT_TRUE(store::AddProviderModelWithWindow(local.root(), id, m, m, {"chat"}, "", 0));
    };
    keyed("pa", a, "model-a");
    ASSERT_TRUE(store::InsertProvider(local.root(), "pb", "供应商pb", "http://127.0.0.1:9/v1", "byok"));
    ASSERT_TRUE(store::AddProviderModelWithWindow(local.root(), "pb", "model-b", "model-b", {"chat"}, "", 0));
    keyed("pc", c, "model-c");
    // Status 0 stands for a normal answer. The third provider has a reply queued in every row, so
    // an unwanted hop to it would show up as its label on the line.
    if (r.firstStatus)
      a.PushChat(FakeReply::Error(r.firstStatus, "忙"));
    else
      a.PushChat(textReply("A 答"));
    c.PushChat(textReply("C 答"));
    ASSERT_TRUE(local.Open());
    App& app = local.app();
    // The order of the lane is the order of trying. The middle provider has no key and is left out
    // of the targets, so the step after model-a is model-c.
    app.lanes.Text = {{"pa", "model-a"}, {"pb", "model-b"}, {"pc", "model-c"}};
    auto targets = app.talkTargets(false);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].Label, "供应商pa · model-a");
    EXPECT_EQ(targets[1].Label, "供应商pc · model-c");
    EXPECT_EQ(targets[0].Window, 0);
    app.switchTo("dm-bot-alpha");
    app.active()->Draft = "你好";
    app.send(local.frame->Now());
    auto end = std::chrono::steady_clock::now() + 20s;
    // RunUntilIdle works on the fixture's own App, so this row's local App needs its own loop.
    while ((app.replyWait || !app.replyingID.empty()) && std::chrono::steady_clock::now() < end) {
      app.tick();
      std::this_thread::sleep_for(5ms);
    }
    const message& last = app.active()->Messages.back();
    if (!r.wantLine) {
      // After a 401 the chain stops: the user's line stays last and the notice carries the
      // failure.
      EXPECT_EQ(last.AuthorID, "you") << r.firstStatus;
      EXPECT_FALSE(app.notice.empty());
      continue;
    }
    EXPECT_EQ(last.Model, r.wantModel) << r.firstStatus;
    EXPECT_EQ(last.Fallback, r.wantFallback) << r.firstStatus;
  }
}

// ---- the request, vision, caches, deletion, the windowless pump ----------------------------------

message line(int64_t id, const std::string& author, const std::string& text, std::vector<std::string> images = {},
             std::vector<std::string> videos = {}) {
  message m;
  m.ID = id;
  // The time follows from the id, so a larger id is also a later line. Matching tool logs to
  // replies by time depends on that.
  m.At = ts::FixtureTime(int(id));
  m.AuthorID = author;
  m.Content = text;
  m.Images = std::move(images);
  m.Videos = std::move(videos);
  return m;
}

TEST_F(Turns, GroupRequestLinesWithMediaNotes) {
  Open();
  conversation* conv = app().conversationByID("group-team");
  const std::string chat = conv->ActiveChat;
  ASSERT_TRUE(store::SaveChatImage(h.root(), "group-team", chat, "image-1.png", "P1"));
  ASSERT_TRUE(store::SaveChatImage(h.root(), "group-team", chat, "gen-1.jpg", "G1"));
  conv->Messages.edit() = {
      line(100, "you", "看这张", {"image-1.png", "image-9.png"}),  // image-9.png was deleted
      line(101, "bot-beta", "我也来一张", {"gen-1.jpg"}),
      line(102, "bot-alpha", "画好了", {"gen-1.jpg"}),
      line(103, "you", "", {}, {"vid-1.mp4"}),
      line(104, "bot-alpha", "旧的回复", {"gen-1.jpg"}),
  };
  // The final 102 is the line id, which ties this record directly to Alpha's first reply.
  store::ToolLog linked{ts::FixtureTime(102), chat, "generate_image", "{}", "已用图像模型 M 画好 gen-1.jpg", "", 102};
  store::ToolLog old{base::Time::FromUnixNanos(ts::FixtureTime(103).UnixNanos() + 30'000'000'000), chat, "generate_image", "{}", "产物 old.png 已保存", "", 0};
  ASSERT_TRUE(store::AppendToolLog(h.root(), "group-team", "bot-alpha", linked));
  ASSERT_TRUE(store::AppendToolLog(h.root(), "group-team", "bot-alpha", old));

  auto snap = app().snapshotLines(conv);
  auto lines = linesFor(*snap, "bot-alpha");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].Role, "user");
  EXPECT_EQ(lines[0].Content, "你：看这张");
  // Two names were on the line but only image-1.png has a file, so the missing picture is dropped
  // without failing the line.
  ASSERT_EQ(lines[0].Images.size(), 1u);
  EXPECT_EQ(lines[0].Images[0].MIME, "image/png");
  EXPECT_EQ(lines[0].Images[0].Data, "P1");
  EXPECT_EQ(lines[1].Role, "user");
  EXPECT_EQ(lines[1].Content, "Beta：我也来一张");
  ASSERT_EQ(lines[1].Images.size(), 1u);
  EXPECT_EQ(lines[1].Images[0].MIME, "image/jpeg");
  EXPECT_EQ(lines[2].Role, "assistant");
  // A bot's own line carries notes instead of pictures: first the names of what it drew, then the
  // result text of the linked tool log.
  EXPECT_EQ(lines[2].Content,
            "画好了\n（这轮画出的图片是 gen-1.jpg，没有把图片字节放进这条消息。）\n已用图像模型 M 画好 gen-1.jpg");
  EXPECT_TRUE(lines[2].Images.empty());
  EXPECT_EQ(lines[3].Content, "你：（附有视频 vid-1.mp4。）");
  // An older record without a line id belongs to the first reply written after it.
  EXPECT_EQ(lines[4].Content, "旧的回复\n（这轮画出的图片是 gen-1.jpg，没有把图片字节放进这条消息。）\n产物 old.png 已保存");

  // The same lines for Beta: Alpha's lines are user lines with Alpha's name and pictures.
  auto beta = linesFor(*snap, "bot-beta");
  EXPECT_EQ(beta[1].Role, "assistant");
  EXPECT_EQ(beta[2].Content, "Alpha：画好了");
  EXPECT_EQ(beta[2].Images.size(), 1u);
  // With the third argument false, the same lines come without pictures.
  EXPECT_TRUE(linesFor(*snap, "bot-beta", false)[2].Images.empty());

  // Pictures and tool logs are read once and then kept, until they change or grow.
  size_t imageReads = app().caches->imageReads(), logReads = app().caches->logReads();
  linesFor(*snap, "bot-alpha");
  EXPECT_EQ(app().caches->imageReads(), imageReads);
  EXPECT_EQ(app().caches->logReads(), logReads);
  // Same name, new content: a cache that went by name alone would still return "P1".
  ASSERT_TRUE(store::SaveChatImage(h.root(), "group-team", chat, "image-1.png", "P1-changed"));
  EXPECT_EQ(linesFor(*snap, "bot-alpha")[0].Images[0].Data, "P1-changed");
  store::ToolLog more{ts::FixtureTime(104), chat, "generate_image", "{}", "图像模型 N 又画了", "", 104};
  ASSERT_TRUE(store::AppendToolLog(h.root(), "group-team", "bot-alpha", more));
  EXPECT_EQ(linesFor(*snap, "bot-alpha")[4].Content,
            "旧的回复\n（这轮画出的图片是 gen-1.jpg，没有把图片字节放进这条消息。）\n图像模型 N 又画了");
  EXPECT_EQ(app().caches->logReads(), logReads + 1);
}

TEST_F(Turns, OnlyThePicturesOfLinesTheWindowCanKeepAreRead) {
  Open();
  conversation* conv = app().conversationByID("group-team");
  const std::string chat = conv->ActiveChat;
  std::vector<message> lines;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "image-" + std::to_string(i) + ".png";
    ASSERT_TRUE(store::SaveChatImage(h.root(), "group-team", chat, name, "P" + std::to_string(i)));
    // None of the lines is Alpha's, so for Alpha each is a user line with its picture attached.
    // With 40 lines of 2000 characters, the history is far larger than the window.
    lines.push_back(line(100 + i, i % 2 ? "bot-beta" : "you", std::string(2000, 'a' + i % 26), {name}));
  }
  conv->Messages.edit() = lines;
  auto snap = app().snapshotLines(conv);
  constexpr int kWindow = 6000;  // room for a few of the lines
  const size_t before = app().caches->imageReads();
  const auto bounded = linesFor(*snap, "bot-alpha", true, kWindow);
  const size_t read = app().caches->imageReads() - before;
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 15u);
  // Lines outside the window are still returned; leaving them out is the job of fitHistory, and
  // only the reading of their pictures is saved.
  ASSERT_EQ(bounded.size(), 40u);
  EXPECT_TRUE(bounded.front().Images.at(0).Data.empty());  // counted, not read
  EXPECT_EQ(bounded.back().Images.at(0).Data, "P39");
  // What fitting makes of them is what it makes of every picture read.
  const auto all = linesFor(*snap, "bot-alpha");
  // Flattens the fitted lines into strings that include the picture bytes. If fitting kept a line
  // whose picture had been skipped, its empty data would make the comparison below fail.
  auto fitted = [](const std::vector<agent::Line>& l) {
    std::vector<std::string> out;
    for (const agent::Line& x : agent::fitHistory(l, kWindow, 0)) {
      out.push_back(x.Role + "|" + x.Content);
      for (const agent::Image& im : x.Images) out.back() += "|" + im.MIME + ":" + im.Data;
    }
    return out;
  };
  EXPECT_EQ(fitted(bounded), fitted(all));
  // Guards the comparison against being trivial: more than one line must fit, and fewer than ten
  // of the forty.
  EXPECT_GT(fitted(all).size(), 1u);
  EXPECT_LT(fitted(all).size(), 10u);
}

TEST_F(Turns, VisionDecidesWhoSeesPictures) {
  FakeProvider text, vision;
  Keyed("pt", text, "model-t");
  Keyed("pv", vision, "model-v", {"chat", "vision"});
  text.PushChat(textReply("文本模型回答"));
  vision.PushChat(textReply("看到了"));
  Open();
  app().switchTo("dm-bot-alpha");
  conversation* conv = app().active();
  ASSERT_TRUE(store::SaveChatImage(h.root(), conv->ID, conv->ActiveChat, "image-1.png", "PNGDATA"));
  // A pending picture is only a name, so its file has to be in the chat's folder already.
  conv->Pending = {pendingImage{"image-1.png"}};
  conv->Draft = "这是什么";
  app().send(h.frame->Now());
  ASSERT_TRUE(RunUntilIdle());
  // The text-only model was added first, yet the picture sends the turn to the one that can see.
  EXPECT_EQ(Last("dm-bot-alpha").Content, "看到了");
  ASSERT_EQ(vision.Requests().size(), 1u);
  EXPECT_NE(vision.Requests()[0].body.find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(text.Requests().size(), 0u);

  // Without a model that sees pictures, a line with text is answered without them ...
  app().lanes.Text = {{"pt", "model-t"}};
  conv->Draft = "再说一次";
  app().send(h.frame->Now());
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(Last("dm-bot-alpha").Content, "文本模型回答");
  ASSERT_EQ(text.Requests().size(), 1u);
  // The earlier picture is still in the history, so it has to be left out of this request too, not
  // only out of the new line.
  EXPECT_EQ(text.Requests()[0].body.find("image_url"), std::string::npos);

  // ... and a picture alone is not sent to it at all.
  ASSERT_TRUE(store::SaveChatImage(h.root(), conv->ID, conv->ActiveChat, "image-2.png", "PNG2"));
  conv->Pending = {pendingImage{"image-2.png"}};
  app().send(h.frame->Now());
  EXPECT_EQ(app().notice, "还没有能看图的模型。");
  // Refused before a turn begins: nothing is in progress and the request count stays at one.
  EXPECT_FALSE(Busy());
  EXPECT_EQ(text.Requests().size(), 1u);
}

TEST_F(Turns, KeylessRunsGetNoSkillsOrServers) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  Keyless("pz", "model-z");
  Open();
  const conversation* conv = app().conversationByID("dm-bot-alpha");
  agent::Request keyed = app().requestFor("bot-alpha", conv);
  preparedMCP mcp;
  // Skills and servers are added in this step, not by requestFor, and whether they are depends on
  // the provider's key. The two requests start out the same and differ only in the provider id
  // passed here.
  app().prepareTurn(&keyed, "pa", &mcp);
  EXPECT_EQ(keyed.SkillDir, (h.root() / "skills").string());
  EXPECT_TRUE(mcp.pending);
  agent::Request keyless = app().requestFor("bot-alpha", conv);
  preparedMCP none;
  app().prepareTurn(&keyless, "pz", &none);
  EXPECT_EQ(keyless.SkillDir, "");
  EXPECT_FALSE(keyless.MCPServers.has_value());
  EXPECT_FALSE(none.pending);
  // Losing skills and servers does not touch the bot's identity: name, description and
  // instructions are still filled in.
  EXPECT_EQ(keyless.Name, "Alpha");
  EXPECT_EQ(keyless.Description, "Alpha，没有公开简介。");
  EXPECT_EQ(keyless.Instructions, "你是 Alpha。");
  EXPECT_FALSE(keyless.InGroup);
  agent::Request group = app().requestFor("bot-alpha", app().conversationByID("group-team"));
  EXPECT_TRUE(group.InGroup);
  // Peers lists the other bots of the group, without the bot itself and without the user.
  EXPECT_EQ(group.Peers, std::vector<std::string>{"Beta"});
}

TEST_F(Turns, DeletingLinesAndPictures) {
  Keyless("deepseek", "deepseek-chat");
  Open();
  app().switchTo("dm-bot-beta");
  conversation* conv = app().active();
  const std::string chat = conv->ActiveChat;
  for (auto n : {"image-1.png", "image-2.png", "image-3.png", "gen-1.png"})
    ASSERT_TRUE(store::SaveChatImage(h.root(), conv->ID, chat, n, "X"));
  auto file = [&](const char* n) { return std::filesystem::exists(*store::ChatImagePath(h.root(), conv->ID, chat, n)); };
  std::vector<message> lines{line(200, "you", "", {"image-1.png"}), line(201, "you", "两张", {"image-2.png", "image-3.png"}),
                             line(202, "bot-beta", "看\n\n![x](gen-1.png)\n\n```\n    缩进\n```", {}),
                             line(203, "bot-beta", "再看 ![y](image-3.png)")};
  ASSERT_TRUE(app().swapMessages(conv, lines));
  // The target is passed through three pending fields; an empty image name means the whole line.
  auto remove = [&](int64_t id, const char* image) {
    app().pendingMsgConv = conv->ID;
    app().pendingMsgID = id;
    app().pendingMsgImage = image;
    app().deletePendingMessage();
  };
  remove(200, "image-1.png");  // the only picture of a picture-only line: the line goes
  EXPECT_EQ(conv->Messages.size(), 3u);
  EXPECT_FALSE(file("image-1.png"));
  remove(201, "image-2.png");  // one of two: the line stays with the other
  EXPECT_EQ(conv->Messages[0].Images, std::vector<std::string>{"image-3.png"});
  EXPECT_FALSE(file("image-2.png"));
  remove(201, "");  // the whole line; its other picture is still shown by a later reply
  EXPECT_TRUE(file("image-3.png"));
  remove(202, "gen-1.png");  // a reference in a reply: the rest keeps its layout
  // The blank lines around the removed reference collapse into a single gap, while the indentation
  // inside the code block is untouched.
  EXPECT_EQ(conv->Messages[0].Content, "看\n\n```\n    缩进\n```");
  EXPECT_FALSE(file("gen-1.png"));
  // The pending id is cleared, so calling the deletion again has no line left to act on.
  EXPECT_EQ(app().pendingMsgID, 0);

  // The rewrite is what a reload finds.
  h.Close();
  Open();
  app().switchTo("dm-bot-beta");
  // Two of the four lines are left, 202 and 203, so the former third line is now at index 0.
  ASSERT_EQ(app().active()->Messages.size(), 2u);
  EXPECT_EQ(app().active()->Messages[0].Content, "看\n\n```\n    缩进\n```");
  EXPECT_EQ(app().active()->openChat()->Title, "新对话");
}

TEST_F(Turns, WindowlessPumpAndStaleResults) {
  Keyless("deepseek", "deepseek-chat");
  Open();
  app().switchTo("dm-bot-alpha");
  app().active()->Draft = "在吗";
  app().send(h.frame->Now());
  ASSERT_EQ(app().replyingID, "dm-bot-alpha");
  size_t before = app().active()->Messages.size();
  app().SettleTasks(h.frame->Now());  // no reveal delay without a window
  EXPECT_EQ(app().active()->Messages.size(), before + 1);
  EXPECT_FALSE(Busy());

  // A result for a conversation that is no longer in progress changes nothing.
  app().replyWait = true;
  {
    std::lock_guard lk(app().live->replyMu);
    // Plays the part of a finished run by filling the box under its mutex. The scope ends before
    // deliverTurn, which may need the same lock.
    app().live->replyBox = turnResult{"dm-bot-beta", "bot-beta", "迟到的回复", "", "", "", "", nullptr, "chat-1"};
  }
  // True means a result was taken from the box, even though it was thrown away; the wait ends as
  // well. The second call finds the box empty and returns false.
  EXPECT_TRUE(app().deliverTurn(h.frame->Now()));
  EXPECT_FALSE(app().replyWait);
  EXPECT_EQ(app().notice, "");
  EXPECT_EQ(app().conversationByID("dm-bot-beta")->Messages.back().Content, "早上好");
  EXPECT_FALSE(app().deliverTurn(h.frame->Now()));
}

TEST_F(Turns, BindingRules) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  Keyed("pi", fake, "model-i", {"image"});
  Keyless("pk", "model-k");
  Open();
  // The unsuitable rows stand on both sides of the usable one, so picking by position alone would
  // choose wrongly.
  app().lanes.Text = {{"pi", "model-i"}, {"pa", "model-a"}, {"pk", "model-k"}};
  auto targets = app().talkTargets(false);
  ASSERT_EQ(targets.size(), 1u);  // the image-only row is no chat model; the key-less one is left out
  EXPECT_EQ(targets[0].Model, "model-a");
  EXPECT_EQ(targets[0].Window, 131072);
  // True asks for models that see pictures, and none of the rows has that ability.
  EXPECT_TRUE(app().talkTargets(true).empty());
  EXPECT_EQ(app().modelLabel("pa", "model-a"), "供应商pa · model-a");
  // An unknown provider leaves just the model id as the label, while an empty model id reads as
  // not selected.
  EXPECT_EQ(app().modelLabel("nowhere", "m-x"), "m-x");
  EXPECT_EQ(app().modelLabel("pa", ""), "未选择");
  EXPECT_EQ(app().wireModel("pa", "model-a"), "model-a");

  const conversation* conv = app().conversationByID("dm-bot-alpha");
  agent::Request req = app().requestFor("bot-alpha", conv);
  auto b = app().bindTalk(&req, conv, "bot-alpha", std::make_shared<model::UsedSlot>());
  // Binding also fills the request: the model id and the window of the chosen target are copied
  // into it.
  EXPECT_TRUE(b.ok && b.keyed);
  EXPECT_EQ(req.ModelID, "model-a");
  EXPECT_EQ(req.ContextTokens, 131072);

  // A pinned model is used as it is: whose provider has no key is bound, but to the preview.
  app().configs["bot-alpha"].Chat = {"pk", "model-k"};
  // Both pointers may be null when only the outcome of the binding is wanted.
  b = app().bindTalk(nullptr, conv, "bot-alpha", nullptr);
  EXPECT_TRUE(b.ok);
  EXPECT_FALSE(b.keyed);
  EXPECT_EQ(app().talkLabel(conv, "bot-alpha"), "供应商pk · model-k");
  // A pinned model that is not among the rows binds nothing, and the turn says so.
  app().configs["bot-alpha"].Chat = {"pa", "gone"};
  EXPECT_FALSE(app().bindTalk(nullptr, conv, "bot-alpha", nullptr).ok);
  Send("dm-bot-alpha", "在吗");
  EXPECT_EQ(app().notice, "还没有这个模型。");
  EXPECT_FALSE(Busy());
  // No text lane at all: nothing to bind.
  app().configs["bot-alpha"].Chat = {};
  // The pin is cleared first; with a pin still set, the turn would report the missing model
  // instead of the empty lane.
  app().lanes.Text.clear();
  Send("dm-bot-alpha", "在吗");
  EXPECT_EQ(app().notice, "还没有文本模型。");
}

TEST_F(Turns, AsidesAfterAChatSwitchAreDropped) {
  FakeProvider fake;
  Keyed("pa", fake, "model-a");
  Open();
  app().switchTo("dm-bot-alpha");
  // startTurn takes its speaker from the queue, so the queue is filled by hand in place of sending
  // a message.
  app().turnQueue = {"bot-alpha"};
  fake.PushChat(FakeReply::Stall());
  app().startTurn(app().active(), h.frame->Now());
  ASSERT_TRUE(app().replyWait);
  app().active()->ActiveChat = "chat-elsewhere";  // as if the user had switched chats
  // An aside is first left in the shared live state and posted only by flushAsides, so the user
  // can change chats between the two steps.
  noteAside(*app().live, "bot-alpha", "半路的话");
  size_t before = app().active()->Messages.size();
  app().flushAsides(h.frame->Now());
  EXPECT_EQ(app().active()->Messages.size(), before);
  // Puts the real chat back and ends the stalled turn, so the test does not finish with a run
  // still waiting.
  app().active()->ActiveChat = folder.alphaChat;
  app().clearTurn();
}

}  // namespace
}  // namespace workbench
