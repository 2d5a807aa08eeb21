// Stopping a turn: Run returns only after the last callback it caused (run this one under
// ThreadSanitizer too), and a stop while a local MCP server's tool is running returns without
// waiting for the server to close.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "testing/node_peer.h"
#include "testing/support.h"

namespace agent {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using agentkit::ModelMessage;

Request userTurn(const std::string& text) {
  Request r;
  r.Name = "小助手";
  r.Messages = {Line{"user", text, {}}};
  r.Now = ZonedTime::UTC(base::Time::FromUnixNanos(1700000000000000000LL, false));
  return r;
}

// A streamed reply whose second chunk comes long after the first, from a writer that does not
// notice a closed reader in the meantime (a slow provider, a model without cancellation).
class LateModel final : public agentkit::ChatBackend {
 public:
  ~LateModel() override {
    for (auto& t : writers_) t.join();
  }
  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>&,
                                      const agentkit::CallOptions&) override {
    return base::Fail("only streams");
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context&, const std::vector<ModelMessage>&,
                                              const agentkit::CallOptions&) override {
    auto [reader, writer] = agentkit::MessagePipe();
    writers_.emplace_back([w = std::move(writer)]() mutable {
      w.Send(agentkit::AssistantMessage("第一段"));
      std::this_thread::sleep_for(2500ms);
      w.Send(agentkit::AssistantMessage("第二段"));
      w.Close();
    });
    return std::move(reader);
  }

 private:
  std::vector<std::thread> writers_;
};

TEST(Stop, RunReturnsOnlyAfterTheLastCallbackItCaused) {
  auto model = std::make_shared<LateModel>();
  auto ctx = base::Context::Background().WithCancel();
  Request req = userTurn("讲个长故事");
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  std::vector<std::string> texts;  // no lock: Run's return must order every write before our reads
  req.OnText = [&](const std::string& text) {
    if (returned) late++;
    texts.push_back(text);
    ctx.Cancel();  // the person stops the turn as the reply starts
  };
  req.OnPhase = [&](const std::string&, const std::string&) {
    if (returned) late++;
  };
  auto r = agent::Run(ctx, model, req);
  returned = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::Canceled) << r.error().message;
  ASSERT_EQ(texts, std::vector<std::string>{"第一段"});
  std::this_thread::sleep_for(3s);  // past the late chunk
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(texts.size(), 1u);
}

ModelMessage callTool(const std::string& id, const std::string& name) {
  agentkit::ToolCall c;
  c.id = id;
  c.type = "function";
  c.function.name = name;
  c.function.arguments = "{}";
  return agentkit::AssistantMessage("", {c});
}

class ToolThenReply final : public agentkit::ChatBackend {
 public:
  base::Result<ModelMessage> Generate(const base::Context&, const std::vector<ModelMessage>& msgs,
                                      const agentkit::CallOptions&) override {
    if (msgs.back().role == agentkit::kRoleTool) return agentkit::AssistantMessage("好了");
    return callTool("c1", "stubborn_slow");
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context& ctx, const std::vector<ModelMessage>& msgs,
                                              const agentkit::CallOptions& opts) override {
    auto m = Generate(ctx, msgs, opts);
    if (!m) return base::Fail(m.error());
    return agentkit::StreamReader::Of({*m});
  }
};

// The server never answers its tool, ignores the end of its input and SIGTERM: the stopped turn
// returns while it is still running, and it is ended in the background.
TEST(Stop, StoppedTurnWithARunningStdioToolReturnsWithoutWaitingForTheServer) {
  ts::TempDir dir;
  MCPServer server;
  server.ID = "stubborn";
  server.Command = ts::NodePath();
  server.Args = {(ts::SourceDir() / "testing/peers/mcp-stdio-stubborn.cjs").string(), "slow", (dir / "pid").string()};
  Request req = userTurn("跑一下");
  req.MCPServers = std::vector<MCPServer>{server};
  req.MCP = {"stubborn"};
  std::vector<ToolRecord> tools;
  req.OnTool = [&](const ToolRecord& t) { tools.push_back(t); };
  auto ctx = base::Context::Background().WithCancel();
  std::thread stop([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "pid"); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // the tool call is under way
    ctx.Cancel();
  });
  auto r = agent::Run(ctx, std::make_shared<ToolThenReply>(), req);
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::Canceled) << r.error().message;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Name, "stubborn_slow");
  pid_t pid = std::stoi(ts::ReadFile(dir / "pid"));
  EXPECT_FALSE(ts::GroupGone(pid));  // still closing when the turn has returned
  for (int i = 0; i < 200 && !ts::GroupGone(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ts::GroupGone(pid));
  if (!ts::GroupGone(pid)) ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace agent
