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

}  // namespace
}  // namespace model
