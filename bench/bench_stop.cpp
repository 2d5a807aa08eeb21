// Stopping a turn: the time from cancelling a turn's context to agent::Run's return, with a live
// model stream (the reply trickling in through the stream tap) and with a local MCP server's tool
// running (a server that never answers and ignores the end of its input). The target is 10 ms for
// both. Beside them, in the same run, the baseline: waking a thread that waits on a cancelled
// context, the least any stop costs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "model/model.h"
#include "testing/fake_provider.h"
#include "testing/node_peer.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::FakeProvider;
using testing_support::FakeReply;
namespace ts = testing_support;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

agent::Request turn() {
  agent::Request r;
  r.Name = "小助手";
  r.Messages = {agent::Line{"user", "讲个长故事", {}}};
  return r;
}

// A thread waits on a context; the time from Cancel to its wake-up.
double baselineOnce() {
  auto ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  Clock::time_point at;
  std::thread t([&] {
    // Registered before the lock is taken: on a context already cancelled the callback runs at
    // once, on this thread, and takes the lock itself.
    uint64_t cb = ctx.OnCancel([&] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ctx.Done(); });
    at = Clock::now();
    woke = true;
    lk.unlock();
    ctx.RemoveCallback(cb);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = Clock::now();
  ctx.Cancel();
  t.join();
  return woke ? ms(at - t0) : 0;
}

// The reply trickles: a chunk every 20 ms, and the connection stays open.
double liveStreamOnce(FakeProvider& fake) {
  std::vector<std::string> events;
  for (int i = 0; i < 500; ++i) events.push_back(FakeProvider::Delta("字"));
  FakeReply reply = FakeReply::SSE(events, std::chrono::milliseconds(20));
  reply.holdOpen = true;
  fake.PushChat(reply);
  auto model = model::Endpoint{fake.BaseURL(), "sk-bench-0123456789", ""}.Model(base::Context::Background(), "m");
  auto ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  int texts = 0;
  agent::Request req = turn();
  req.OnText = [&](const std::string&) {
    std::lock_guard lk(mu);
    texts++;
    cv.notify_all();
  };
  Clock::time_point returned;
  std::thread run([&] {
    (void)agent::Run(ctx, model, req);
    returned = Clock::now();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return texts >= 5; });
  }
  auto t0 = Clock::now();
  ctx.Cancel();
  run.join();
  return ms(returned - t0);
}

class ToolThenReply final : public agentkit::ChatBackend {
 public:
  base::Result<agentkit::ModelMessage> Generate(const base::Context&, const std::vector<agentkit::ModelMessage>& msgs,
                                                const agentkit::CallOptions&) override {
    if (msgs.back().role == agentkit::kRoleTool) return agentkit::AssistantMessage("好了");
    agentkit::ToolCall c;
    c.id = "c1";
    c.type = "function";
    c.function.name = "stubborn_slow";
    c.function.arguments = "{}";
    return agentkit::AssistantMessage("", {c});
  }
  base::Result<agentkit::StreamReader> Stream(const base::Context& ctx, const std::vector<agentkit::ModelMessage>& msgs,
                                              const agentkit::CallOptions& opts) override {
    auto m = Generate(ctx, msgs, opts);
    if (!m) return base::Fail(m.error());
    return agentkit::StreamReader::Of({*m});
  }
};

// The tool call is under way (the server has it and will never answer) when the turn is stopped.
double stdioToolOnce() {
  ts::TempDir dir;
  agent::MCPServer server;
  server.ID = "stubborn";
  server.Command = ts::NodePath();
  server.Args = {(ts::SourceDir() / "testing/peers/mcp-stdio-stubborn.cjs").string(), "slow", (dir / "pid").string()};
  agent::Request req = turn();
  req.MCPServers = std::vector<agent::MCPServer>{server};
  req.MCP = {"stubborn"};
  std::mutex mu;
  std::condition_variable cv;
  bool calling = false;
  req.OnPhase = [&](const std::string& kind, const std::string&) {
    if (kind != "tool") return;
    std::lock_guard lk(mu);
    calling = true;
    cv.notify_all();
  };
  auto ctx = base::Context::Background().WithCancel();
  Clock::time_point returned;
  std::thread run([&] {
    (void)agent::Run(ctx, std::make_shared<ToolThenReply>(), req);
    returned = Clock::now();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calling; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request reaches the server
  auto t0 = Clock::now();
  ctx.Cancel();
  run.join();
  return ms(returned - t0);
}

}  // namespace

int main() {
  constexpr int kRounds = 15;
  std::vector<double> base, live, tool;
  for (int i = 0; i < kRounds; ++i) base.push_back(baselineOnce());
  {
    FakeProvider fake;
    for (int i = 0; i < kRounds; ++i) live.push_back(liveStreamOnce(fake));
  }
  for (int i = 0; i < 5; ++i) tool.push_back(stdioToolOnce());
  Stats b = stats(base), l = stats(live), t = stats(tool);
  std::printf("baseline: cancel to a waiting thread's wake-up   median %8.3f ms  max %8.3f ms\n", b.median, b.max);
  std::printf("cancel to Run's return, live stream              median %8.3f ms  max %8.3f ms  (%.0fx baseline)\n",
              l.median, l.max, b.median > 0 ? l.median / b.median : 0);
  std::printf("cancel to Run's return, running stdio MCP tool   median %8.3f ms  max %8.3f ms  (%.0fx baseline)\n",
              t.median, t.max, b.median > 0 ? t.median / b.median : 0);
  std::printf("target: 10 ms for both: %s\n", l.max <= 10 && t.max <= 10 ? "met" : "NOT met");
  // The servers finish closing in the background; they are gone before we leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return 0;
}
