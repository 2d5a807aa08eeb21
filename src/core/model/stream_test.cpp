// The stall limit of a streamed reply holds whether or not the consumer reads.
#include <gtest/gtest.h>

#include "model/log.h"
#include "model/model.h"
#include "testing/fake_provider.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;

TEST(StreamStall, AConsumerThatStopsReadingDoesNotKeepTheConnection) {
  const net::Duration idle = replyIdleTimeout;
  replyIdleTimeout = 300ms;
  FakeProvider fake;
  // Far more chunks than the queue holds, then silence with the connection open.
  std::vector<std::string> events;
  for (int i = 0; i < 200; ++i) events.push_back(FakeProvider::Delta("片" + std::to_string(i)));
  FakeReply reply = FakeReply::SSE(events);
  reply.holdOpen = true;
  fake.PushChat(reply);
  auto m = Endpoint{fake.BaseURL(), "sk-test-0123456789", ""}.Model(base::Context::Background(), "m-1");
  replyIdleTimeout = idle;

  auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_TRUE(r) << r.error().message;
  // Nobody reads: the stream lets go of the connection once the limit has passed.
  EXPECT_TRUE(fake.WaitClientGone(5s));

  // What was read before still arrives, in order, then the stall error.
  std::vector<std::string> got;
  std::optional<base::Error> err;
  for (;;) {
    auto c = r->Recv();
    if (!c) {
      err = c.error();
      break;
    }
    if (!*c) break;
    got.push_back((*c)->content);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), events.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "片" + std::to_string(i));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "模型有一段时间没有继续输出。");
  EXPECT_EQ(FailureOf(*err)->Kind, FailureKind::Timeout);
}

// Every way a reply can be unreadable reaches the reader as a finished Chinese sentence, after
// the chunks that came before it.
TEST(StreamFailures, EachMalformedFormIsWorded) {
  FakeProvider fake;
  auto toolArgs = [](const std::string& arguments) {
    return FakeProvider::Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":)" +
                              arguments + "}}]}}]}");
  };
  FakeReply cut = FakeReply::SSE({FakeProvider::Delta("说到一半")});
  cut.cut = true;
  FakeReply html = FakeReply::JSON("<html><body><h1>502 Bad Gateway</h1></body></html>\n");
  html.contentType = "text/html";
  FakeReply eventsAsJSON = FakeReply::SSE({R"({"choices":[{"message":{"content":"整段"}}]})" "\n"});
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::string> before;  // the chunks' texts that arrive first
    std::string err;
    std::optional<FailureKind> kind;  // nullopt: a plain error, not worth another model
  } cases[] = {
      {"event not JSON", FakeReply::SSE({FakeProvider::Delta("已经写了"), "data: {this is not json\n\n"}), {"已经写了"},
       kBadReplyText, std::nullopt},
      {"event of the wrong shape", FakeReply::SSE({FakeProvider::Delta("好"), FakeProvider::Data(R"({"choices":{"delta":1}})")}),
       {"好"}, kBadReplyText, std::nullopt},
      {"tool arguments not a text", FakeReply::SSE({FakeProvider::Delta("查"), toolArgs(R"({"q":1})")}), {"查"},
       kBadReplyText, std::nullopt},
      {"cut stream", cut, {"说到一半"}, kCutReplyText, FailureKind::Connection},
      {"wrong content type", html, {}, "模型请求失败：回复的格式认不出来（text/html）。", std::nullopt},
      {"JSON labelled as events", eventsAsJSON, {}, "模型请求失败：回复的格式认不出来（text/event-stream）。", std::nullopt},
      {"oversized event",
       FakeReply::SSE({FakeProvider::Delta("前"), "data: {\"x\":\"" + std::string((1u << 20) + 10, 'x') + "\"}\n\n"}),
       {"前"}, kLongLineText, std::nullopt},
      {"completion not JSON", FakeReply::JSON("{\"choices\": [oops"), {}, kBadReplyText, std::nullopt},
      {"empty body", FakeReply::JSON(""), {}, kEmptyReplyText, FailureKind::Connection},
  };
  auto m = Endpoint{fake.BaseURL(), "sk-test-0123456789", ""}.Model(base::Context::Background(), "m-1");
  for (auto& c : cases) {
    fake.PushChat(c.reply);
    auto r = m->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::vector<std::string> got;
    std::optional<base::Error> err;
    for (;;) {
      auto chunk = r->Recv();
      if (!chunk) {
        err = chunk.error();
        break;
      }
      if (!*chunk) break;
      got.push_back((*chunk)->content);
    }
    EXPECT_EQ(got, c.before) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message, c.err) << c.name;
    auto f = FailureOf(*err);
    EXPECT_EQ(f.has_value(), c.kind.has_value()) << c.name;
    if (f && c.kind) EXPECT_EQ(f->Kind, *c.kind) << c.name;
  }

  // The same words for a reply that is not streamed, and for a provider nobody answers at.
  fake.PushChat(FakeReply::JSON("{\"choices\": [oops"));
  auto g = m->Generate(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, kBadReplyText);
  auto nowhere = Endpoint{"http://127.0.0.1:1/v1", "sk-test-0123456789", ""}.Model(base::Context::Background(), "m-1");
  auto refused = nowhere->Stream(base::Context::Background(), {agentkit::UserMessage("hi")}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("模型请求失败：连不上模型服务（", 0), 0u) << refused.error().message;
  EXPECT_TRUE(Retryable(refused.error()));
}

}  // namespace
}  // namespace model
