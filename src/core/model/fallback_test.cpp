/*
 * Tests the failover chain at two levels. Some tests build real chat models with keyed and point
 * them at fake HTTP servers, so status codes, stalls and log lines take the whole path; others use
 * Scripted models that return set results and count their calls. The streaming tests go through
 * drain, which gathers the forwarded chunks and the final error, so a test can tell a clean switch
 * from a reply that broke off halfway.
 */
#include "model/fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "testing/support.h"
#include "model/log.h"
#include "model/model.h"
#include "testing/fake_provider.h"

namespace model {
namespace {

using testing_support::LogCapture;

using namespace std::chrono_literals;
using agentkit::ModelMessage;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// A chat model that plays a script: a failure of the call itself, or a finished stream.
class Scripted final : public agentkit::ChatBackend {
 public:
  // Fails the call itself: Stream then gives no reader, and the chunks and streamErr are not
  // looked at.
  std::optional<base::Error> callErr;
  std::vector<ModelMessage> chunks;
  // Ends a stream after its chunks. Generate has no partial reply to give, so there it replaces
  // the chunks.
  std::optional<base::Error> streamErr;
  // Counts Generate and Stream together, failed calls included, so 0 means the chain never reached
  // this step.
  std::atomic<int> calls{0};

  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>&,
                                      const agentkit::CallOptions&) override {
    ++calls;
    if (callErr) return base::Fail(*callErr);
    if (streamErr) return base::Fail(*streamErr);
    return agentkit::ConcatMessages(chunks);
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context&, const std::vector<ModelMessage>&,
                                              const agentkit::CallOptions&) override {
    ++calls;
    if (callErr) return base::Fail(*callErr);
    return agentkit::StreamReader::Of(chunks, streamErr);
  }
};

ModelMessage text(std::string t) { return agentkit::AssistantMessage(std::move(t)); }
// Leaves content empty, which is how CommitRule tells a reasoning chunk from a text chunk.
ModelMessage thought(std::string t) {
  ModelMessage m{.role = "assistant"};
  m.reasoning_content = std::move(t);
  return m;
}

// Both fields can be filled at once: chunks that came before a failure are kept beside it.
struct Drained {
  std::vector<ModelMessage> chunks;
  std::optional<base::Error> err;
};

// A refused call and a failure in mid-stream both end up in err. The loop has three outcomes per
// Recv: an error, an empty optional for the normal end, or a chunk to keep.
Drained drain(agentkit::ChatBackend& m) {
  Drained d;
  auto r = m.Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  if (!r) {
    d.err = r.error();
    return d;
  }
  for (;;) {
    auto c = r->Recv();
    if (!c) {
      d.err = c.error();
      break;
    }
    if (!*c) break;
    d.chunks.push_back(std::move(**c));
  }
  return d;
}

// The model talks to the fake over HTTP, so the fake has to live as long as the model is in use.
std::shared_ptr<agentkit::ChatBackend> keyed(const FakeProvider& fake) {
  return Endpoint{fake.BaseURL(), "sk-chain-key", ""}.Model(base::Context::Background(), "m");
}

TEST(Chain, SwitchesOnA503AndStaysWithTheAnsweringStep) {
  LogCapture cap;
  FakeProvider first, second;
  first.PushChat(FakeReply::Error(503, ""));
  second.PushChat(FakeReply::SSE({FakeProvider::Delta("", "想"), FakeProvider::Delta("备用的回答"), "data: [DONE]\n\n"}));
  // Replies to one path are served in the order pushed: the stream answers drain, this JSON
  // answers the later Generate.
  second.PushChat(FakeReply::JSON(FakeProvider::Completion("第二次")));
  auto used = std::make_shared<UsedSlot>();
  auto chain = WithChain({{keyed(first), "甲"}, {keyed(second), "  乙 "}}, used);
  auto d = drain(*chain);
  ASSERT_FALSE(d.err) << d.err->message;
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0].reasoning_content, "想");
  EXPECT_EQ(d.chunks[1].content, "备用的回答");
  // The label was given with blanks around it and is stored trimmed.
  EXPECT_EQ(used->Get(), "乙");
  // The log line names the step that failed, not the one taking over. The 503 had an empty body,
  // so its text is the status line.
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"模型出错（换模型，甲）：模型请求失败：503 Service Unavailable"});

  // Later calls go to the settled step alone.
  auto again = chain->Generate(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, "第二次");
  EXPECT_EQ(first.Count("/chat/completions"), 1u);
  EXPECT_EQ(second.Count("/chat/completions"), 2u);
}

// A 401 is not worth a switch, since another attempt would hide a wrong key: the failure is
// returned, the second server sees no request and no label is written.
TEST(Chain, RefusedKeyIsTheResult) {
  LogCapture cap;
  FakeProvider first, second;
  first.PushChat(FakeReply::Error(401, "invalid api key"));
  auto used = std::make_shared<UsedSlot>();
  auto chain = WithChain({{keyed(first), ""}, {keyed(second), "乙"}}, used);
  auto d = drain(*chain);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message, "模型请求失败：invalid api key");
  EXPECT_EQ(FailureOf(*d.err)->Status, 401);
  EXPECT_TRUE(d.chunks.empty());
  EXPECT_FALSE(used->Written());
  EXPECT_EQ(second.Requests().size(), 0u);
  EXPECT_TRUE(cap.lines().empty());  // the final failure is the caller's to log
}

TEST(Chain, ReasoningBeforeAStallIsDropped) {
  LogCapture cap;
  net::Duration idle = replyIdleTimeout;
  // The short time-out is in force only while keyed builds the models, so the test relies on a
  // model taking the value when it is built. Putting it back before the first ASSERT keeps an
  // early return from leaving it changed for later tests.
  replyIdleTimeout = 300ms;
  FakeProvider first, second;
  FakeReply stalls = FakeReply::SSE({FakeProvider::Delta("", "第一个在想")});
  // The connection stays open after the reasoning chunk, so only the idle time-out can end this
  // reply.
  stalls.holdOpen = true;
  first.PushChat(stalls);
  second.PushChat(FakeReply::SSE({FakeProvider::Delta("", "第二个在想"), FakeProvider::Delta("答")}));
  auto chain = WithChain({{keyed(first), ""}, {keyed(second), "乙"}}, nullptr);
  replyIdleTimeout = idle;
  auto d = drain(*chain);
  ASSERT_FALSE(d.err) << d.err->message;
  ASSERT_EQ(d.chunks.size(), 2u);
  EXPECT_EQ(d.chunks[0].reasoning_content, "第二个在想");
  EXPECT_EQ(d.chunks[1].content, "答");
  // The first step has no label, so the log calls it 主模型.
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"模型出错（换模型，主模型）：模型有一段时间没有继续输出。"});
}

// Shows what commits the chain to a step. Visible text does, so the time-out after 半句 is passed on
// with it. Reasoning does not: it is forwarded once the step ends normally, and dropped with any
// blank text when a time-out moves the chain on.
TEST(Chain, CommitRule) {
  base::Error timeout = MakeFailure(FailureKind::Timeout, 0, kStalledText);
  struct Case {
    const char* name;
    std::vector<ModelMessage> chunks;
    std::optional<base::Error> err;
    std::vector<std::string> want;  // contents (or reasoning) forwarded
    bool wantErr;
    int secondCalls;
  } cases[] = {
      {"text then time-out: no switch", {text("半句")}, timeout, {"半句"}, true, 0},
      {"only reasoning, normal end", {thought("想")}, std::nullopt, {"想"}, false, 0},
      {"blank text does not commit", {text("  "), thought("想")}, timeout, {"备"}, false, 1},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<Scripted>();
    a->chunks = c.chunks;
    a->streamErr = c.err;
    auto b = std::make_shared<Scripted>();
    b->chunks = {text("备")};
    auto d = drain(*WithChain({{a, ""}, {b, "乙"}}, nullptr));
    std::vector<std::string> got;
    for (const auto& m : d.chunks) got.push_back(m.content.empty() ? m.reasoning_content : m.content);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(d.err.has_value(), c.wantErr) << c.name;
    EXPECT_EQ(b->calls.load(), c.secondCalls) << c.name;
  }
}

TEST(Chain, GenerateWalk) {
  LogCapture cap;
  auto a = std::make_shared<Scripted>();
  // A 404 alone would not show the point: the message about tool use is what makes this an
  // UnsupportedTools failure, which also moves the chain on.
  a->callErr = statusFailure(404, "this model does not support tool use");
  auto b = std::make_shared<Scripted>();
  b->chunks = {text("用工具")};
  auto used = std::make_shared<UsedSlot>();
  auto chain = WithChain({{a, "甲"}, {b, "乙"}}, used);
  auto r = chain->Generate(base::Context::Background(), {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "用工具");
  EXPECT_EQ(used->Get(), "乙");

  // The last step's retryable failure is the result; a settled chain never walks again.
  b->chunks.clear();
  // The chain has settled on b by now, so this failure must come back without a second call to a.
  b->callErr = statusFailure(500, "down");
  auto again = chain->Generate(base::Context::Background(), {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "模型请求失败：down");
  EXPECT_EQ(a->calls.load(), 1);

  auto only = std::make_shared<Scripted>();
  // Compares pointers: with one usable step the model comes back unwrapped.
  EXPECT_EQ(WithChain({{nullptr, "x"}, {only, "y"}}, nullptr), only);
  EXPECT_EQ(WithChain({{nullptr, "x"}}, nullptr), nullptr);
  // One reason to stay per line: text was already shown, there is no next step, there was no
  // failure.
  EXPECT_FALSE(ShouldSwitch(statusFailure(503, ""), true, false, true));
  EXPECT_FALSE(ShouldSwitch(statusFailure(503, ""), false, false, false));
  EXPECT_FALSE(ShouldSwitch(std::nullopt, false, false, true));
}

}  // namespace
}  // namespace model
