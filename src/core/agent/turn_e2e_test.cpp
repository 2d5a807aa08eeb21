// One whole turn against the fake provider's wire format and a real MCP server.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent.h"
#include "model/model.h"
#include "testing/fake_provider.h"
#include "testing/node_peer.h"

namespace agent {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

TEST(TurnEndToEnd, AsideEchoToolAndFinalTextOverTheWire) {
  testing_support::FakeProvider fake;
  base::Json call = {
      {"choices",
       base::Json::array({{{"index", 0},
                           {"delta",
                            {{"tool_calls", base::Json::array({{{"index", 0},
                                                                 {"id", "call_1"},
                                                                 {"type", "function"},
                                                                 {"function", {{"name", "everything_echo"}, {"arguments", ""}}}}})}}}}})}};
  base::Json args = {
      {"choices",
       base::Json::array({{{"index", 0},
                           {"delta", {{"tool_calls", base::Json::array({{{"index", 0},
                                                                         {"function", {{"arguments", R"({"message":"你好"})"}}}}})}}}}})}};
  fake.PushChat(testing_support::FakeReply::SSE({testing_support::FakeProvider::Delta("我先查一下"),
                                                 testing_support::FakeProvider::Data(base::MarshalUTF8(call)),
                                                 testing_support::FakeProvider::Data(base::MarshalUTF8(args)),
                                                 "data: [DONE]\n\n"}));
  fake.PushChat(testing_support::FakeReply::SSE(
      {testing_support::FakeProvider::Delta("查到了："), testing_support::FakeProvider::Delta("你好"), "data: [DONE]\n\n"}));

  auto cmd = ts::EverythingStdioCommand();
  MCPServer everything;
  everything.ID = "everything";
  everything.Command = cmd[0];
  everything.Args.assign(cmd.begin() + 1, cmd.end());

  Request req;
  req.Name = "小助手";
  req.Messages = {Line{"user", "帮我查一下", {}}};
  req.MCPServers = std::vector<MCPServer>{everything};
  req.MCP = {"everything"};
  std::mutex mu;
  std::vector<std::string> asides;
  std::vector<ToolRecord> tools;
  std::string lastText;
  req.OnAside = [&](const std::string& t) {
    std::lock_guard lk(mu);
    asides.push_back(t);
  };
  req.OnTool = [&](const ToolRecord& t) {
    std::lock_guard lk(mu);
    tools.push_back(t);
  };
  req.OnText = [&](const std::string& t) {
    std::lock_guard lk(mu);
    lastText = t;
  };
  model::Endpoint ep{fake.BaseURL(), "sk-test", ""};
  auto chat = ep.Model(base::Context::Background(), "test-model");
  auto r = agent::Run(base::Context::Background().WithTimeout(60s), chat, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "查到了：你好");
  EXPECT_EQ(asides, std::vector<std::string>{"我先查一下"});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Name, "everything_echo");
  EXPECT_EQ(tools[0].Arguments, R"({"message":"你好"})");
  EXPECT_NE(tools[0].Result.find("你好"), std::string::npos);
  EXPECT_EQ(lastText, "查到了：你好");

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test");
  auto second = base::ParseJSON(requests[1].body);
  ASSERT_TRUE(second);
  const auto& msgs = (*second)["messages"];
  ASSERT_TRUE(msgs.is_array());
  const auto& toolMsg = msgs.back();
  EXPECT_EQ(toolMsg["role"], "tool");
  EXPECT_EQ(toolMsg["tool_call_id"], "call_1");
  const auto& asked = msgs[msgs.size() - 2];
  EXPECT_EQ(asked["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(asked["tool_calls"][0]["function"]["name"], "everything_echo");
}

TEST(TurnEndToEnd, BotLastLineSendsNothing) {
  testing_support::FakeProvider fake;
  Request req;
  req.Messages = {Line{"user", "你好", {}}, Line{"assistant", "你好呀", {}}};
  model::Endpoint ep{fake.BaseURL(), "sk-test", ""};
  auto r = agent::Run(base::Context::Background(), ep.Model(base::Context::Background(), "m"), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "这轮发言没有可以发送的内容。");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(TurnEndToEnd, ProviderFailureAndCancelledStream) {
  testing_support::FakeProvider fake;
  fake.PushChat(testing_support::FakeReply::Error(401, "bad key"));
  Request req;
  req.Messages = {Line{"user", "你好", {}}};
  req.OnText = [](const std::string&) {};
  model::Endpoint ep{fake.BaseURL(), "sk-test", ""};
  auto failed = agent::Run(base::Context::Background().WithTimeout(30s), ep.Model(base::Context::Background(), "m"), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("sk-test"), std::string::npos);

  // A stream that stalls is ended by cancelling the turn, promptly.
  fake.PushChat(testing_support::FakeReply::Stall());
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = agent::Run(ctx, ep.Model(base::Context::Background(), "m"), req);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace agent
