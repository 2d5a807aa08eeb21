// The command transport against a local server that misbehaves on purpose
// (testing/peers/mcp-stdio-stubborn.cjs): one that exits while a long request is written to it,
// one that stops reading, one that never answers and ignores the end of its input and SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mcp/client.h"
#include "mcp/command.h"
#include "testing/node_peer.h"
#include "testing/support.h"

extern char** environ;

namespace mcp {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

// The server is the leader of its own process group; a zombie counts as gone.
bool alive(pid_t pid) { return !ts::GroupGone(pid); }

struct Stubborn {
  ts::TempDir dir;
  pid_t pid = 0;
  std::unique_ptr<Session> session;

  explicit Stubborn(const std::string& mode) {
    CommandSpec spec;
    spec.command = ts::NodePath();
    spec.args = {(ts::SourceDir() / "testing/peers/mcp-stdio-stubborn.cjs").string(), mode, (dir / "pid").string()};
    for (char** e = environ; *e; ++e) spec.env.emplace_back(*e);
    auto s = Session::Connect(base::Context::Background().WithTimeout(20s), NewCommandTransport(spec),
                              Implementation{"kolvane", "0.1.0"});
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return;
    session = std::move(*s);
    auto tools = session->ListTools(base::Context::Background().WithTimeout(20s));
    EXPECT_TRUE(tools) << tools.error().message;
    pid = std::stoi(ts::ReadFile(dir / "pid"));
  }
  ~Stubborn() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

base::Json bigArguments() { return base::Json{{"text", std::string(4 << 20, 'x')}}; }

// The call runs on a thread of its own, so a call that never returns fails the test instead of
// hanging it.
base::Result<CallToolResult> callWithin(Session& s, const base::Context& ctx, const std::string& tool,
                                        const base::Json& args, std::chrono::seconds limit) {
  auto task = std::make_shared<std::packaged_task<base::Result<CallToolResult>()>>(
      [&s, ctx, tool, args] { return s.CallTool(ctx, tool, args); });
  auto f = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::abort();  // the thread still uses the session
  }
  return f.get();
}

TEST(CommandTransport, ServerExitingWhileALongRequestIsWrittenFailsThatCallOnly) {
  Stubborn server("long-line");
  ASSERT_TRUE(server.session);
  auto r = callWithin(*server.session, base::Context::Background().WithTimeout(20s), "echo", bigArguments(), 20s);
  ASSERT_FALSE(r);  // and the test process is still here to say so
  for (int i = 0; i < 100 && alive(server.pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(server.pid));
  auto again = server.session->CallTool(base::Context::Background().WithTimeout(5s), "echo", {{"text", "x"}});
  EXPECT_FALSE(again);
}

TEST(CommandTransport, CancelledCallToAServerThatStoppedReadingReturnsAtOnce) {
  Stubborn server("deaf");
  ASSERT_TRUE(server.session);
  auto ctx = base::Context::Background().WithCancel();
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = callWithin(*server.session, ctx, "echo", bigArguments(), 10s);
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::Canceled) << r.error().message;

  // Closing does not wait behind the writer, nor for the server, which is still running.
  server.session->Close();
  EXPECT_TRUE(alive(server.pid));
  for (int i = 0; i < 200 && alive(server.pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(server.pid));
}

TEST(CommandTransport, ClosingDuringACallEndsTheCallAndFinishesInTheBackground) {
  Stubborn server("slow");
  ASSERT_TRUE(server.session);
  auto echo = server.session->CallTool(base::Context::Background().WithTimeout(10s), "echo", {{"text", "你好"}});
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->content.at(0).text, "你好");

  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    server.session->Close();
  });
  auto r = callWithin(*server.session, base::Context::Background().WithTimeout(30s), "slow", base::Json::object(), 10s);
  closer.join();
  ASSERT_FALSE(r);
  // The server ignores the end of its input and SIGTERM: it is still alive when Close has
  // returned, and ends (KILL after the grace periods) without us.
  EXPECT_TRUE(alive(server.pid));
  for (int i = 0; i < 200 && alive(server.pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(server.pid));
}

// A program on its way out: the servers it closed, and one it never closed, are gone when
// EndCommands returns, though they ignore the end of their input and SIGTERM (a close alone
// finishes in the background, which the program's exit would cut short).
TEST(CommandTransport, EndCommandsLeavesNoServerRunning) {
  Stubborn closed("slow"), open("slow");
  ASSERT_TRUE(closed.session && open.session);
  closed.session->Close();
  EXPECT_TRUE(alive(closed.pid));
  const auto t0 = std::chrono::steady_clock::now();
  EndCommands(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(alive(closed.pid));
  EXPECT_FALSE(alive(open.pid));
  // The session left open sees its server gone.
  EXPECT_FALSE(open.session->CallTool(base::Context::Background().WithTimeout(5s), "echo", {{"text", "x"}}));
}

}  // namespace
}  // namespace mcp
