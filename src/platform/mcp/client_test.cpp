/*
 * Runs the MCP client against live peers: the same echo check goes over a child process's pipes,
 * SSE and streamable HTTP, and further tests cover failures at connection, closing, redirects and
 * resumption. A test builds a transport, hands it to Session::Connect with a deadline, and checks
 * the result before dereferencing it. The resumption tests use an in-process HTTP server that cuts
 * its reply stream short and records the GET that follows, so the wait and the headers can be
 * checked from the server's side.
 */
#include "mcp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "mcp/command.h"
#include "mcp/http.h"
#include "testing/local_server.h"
#include "testing/node_peer.h"
#include "testing/support.h"

extern char** environ;

namespace mcp {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

const Implementation kClient{"kolvane", "0.1.0"};
const char* kEverything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The command transport passes the child exactly the list it is given, so a spec without this copy
// would start its child with an empty environment.
std::vector<std::string> ourEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::unique_ptr<Transport> everythingStdio() {
  auto cmd = ts::EverythingStdioCommand();
  CommandSpec spec;
  spec.command = cmd[0];
  // The first element is the program and the rest its arguments, so the command must have at least
  // one element.
  spec.args.assign(cmd.begin() + 1, cmd.end());
  spec.env = ourEnv();
  return NewCommandTransport(spec);
}

// Follows nextCursor from an empty cursor until it comes back empty or unchanged. The limit of 20
// pages stops a server whose cursors never end. A failed page is recorded as a test failure, and
// the tools gathered so far are returned.
std::vector<Tool> listAll(Session& s, const base::Context& ctx) {
  std::vector<Tool> all;
  std::string cursor;
  for (int i = 0; i < 20; ++i) {
    auto page = s.ListTools(ctx, cursor);
    EXPECT_TRUE(page) << page.error().message;
    if (!page) break;
    all.insert(all.end(), page->tools.begin(), page->tools.end());
    if (page->nextCursor.empty() || page->nextCursor == cursor) break;
    cursor = page->nextCursor;
  }
  return all;
}

// A failed ASSERT here leaves only this helper; the calling test goes on to its own cleanup.
void expectEcho(Session& s, const base::Context& ctx) {
  auto tools = listAll(s, ctx);
  bool hasEcho = false;
  for (auto& t : tools) hasEcho |= t.name == "echo";
  ASSERT_TRUE(hasEcho);
  // Text outside ASCII shows that UTF-8 survives the way to the server and back.
  auto r = s.CallTool(ctx, "echo", base::Json{{"message", "你好，世界"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->content.empty());
  EXPECT_NE(r->content[0].text.find("你好，世界"), std::string::npos) << r->content[0].text;
  EXPECT_FALSE(r->isError);
}

TEST(MCPClient, EverythingOverStdio) {
  auto ctx = base::Context::Background().WithTimeout(30s);
  auto s = Session::Connect(ctx, everythingStdio(), kClient);
  ASSERT_TRUE(s) << s.error().message;
  expectEcho(**s, ctx);
  (*s)->Close();
}

TEST(MCPClient, EverythingOverSSE) {
  // Declared before the session, so it is destroyed after it and the server is still up while the
  // session shuts down.
  ts::NodePeer peer(kEverything, {"sse"});
  ASSERT_GT(peer.port(), 0);
  auto ctx = base::Context::Background().WithTimeout(30s);
  auto s = Session::Connect(ctx, NewSSETransport(peer.base() + "/sse"), kClient);
  ASSERT_TRUE(s) << s.error().message;
  expectEcho(**s, ctx);
}

TEST(MCPClient, EverythingOverStreamableHTTP) {
  ts::NodePeer peer(kEverything, {"streamableHttp"});
  ASSERT_GT(peer.port(), 0);
  auto ctx = base::Context::Background().WithTimeout(30s);
  auto s = Session::Connect(ctx, NewStreamableTransport(peer.base() + "/mcp"), kClient);
  ASSERT_TRUE(s) << s.error().message;
  expectEcho(**s, ctx);
}

TEST(MCPClient, MissingCommandFailsAtOnce) {
  CommandSpec spec;
  spec.command = "kolvane-no-such-command";
  spec.env = ourEnv();
  auto start = std::chrono::steady_clock::now();
  // The lookup in PATH fails before a pipe or a process is made, so the error comes from Start
  // itself. The one-second bound below tells that apart from the ten-second deadline.
  auto s = Session::Connect(base::Context::Background().WithTimeout(10s), NewCommandTransport(spec), kClient);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("executable file not found"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MCPClient, SilentCommandEndsWithTheContext) {
  CommandSpec spec;
  spec.command = "/bin/sh";
  // The pid goes to standard error, so nothing reaches the protocol stream. cat swallows the
  // requests unanswered, and the sleep keeps the child running after its input closes, which
  // leaves the context as the thing that ends the connection attempt.
  spec.args = {"-c", "echo $$ >&2; cat >/dev/null; sleep 100"};
  spec.env = ourEnv();
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto s = Session::Connect(ctx, NewCommandTransport(spec), kClient);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, base::ErrorKind::Deadline);
}

TEST(MCPClient, StdioChildGroupEndsOnClose) {
  // The shell records its pid (its process group), starts a grandchild in that group and then
  // becomes the server; closing must end both.
  ts::TempDir dir;
  auto pidFile = (dir / "pid").string();
  auto cmd = ts::EverythingStdioCommand();
  CommandSpec spec;
  spec.command = "/bin/sh";
  // With sh -c the first argument after the script is $0, here the pid file, and the server's
  // command fills $1 to $3, so it needs at least three elements. exec keeps the shell's pid, which
  // therefore names the group as well as the server.
  spec.args = {"-c", "echo $$ > \"$0\"; sleep 300 & exec \"$1\" \"$2\" \"$3\"", pidFile, cmd[0], cmd[1], cmd[2]};
  spec.env = ourEnv();
  auto ctx = base::Context::Background().WithTimeout(30s);
  auto s = Session::Connect(ctx, NewCommandTransport(spec), kClient);
  ASSERT_TRUE(s) << s.error().message;
  // The shell writes the pid before it becomes the server, so a successful connection means the
  // file is complete.
  pid_t group = std::stoi(ts::ReadFile(pidFile));
  ASSERT_GT(group, 0);
  EXPECT_FALSE(ts::GroupGone(group));
  (*s)->Close();
  // Close returns before the child has ended; its background thread does the rest. This looks
  // every 20 ms, for up to 50 rounds or about one second.
  for (int i = 0; i < 50 && !ts::GroupGone(group); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ts::GroupGone(group));
}

TEST(MCPClient, RedirectToAnotherOriginIsRefusedAndCarriesNoToken) {
  ts::NodePeer peer("peers/mcp-tailored.mjs", {"redirect"});
  ASSERT_GT(peer.port(), 0);
  HTTPOptions opt;
  opt.prepare = [](net::Request& r) { r.headers.push_back({"Authorization", "Bearer t1"}); };
  auto ctx = base::Context::Background().WithTimeout(10s);
  auto s = Session::Connect(ctx, NewStreamableTransport(peer.base() + "/mcp", opt), kClient);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("redirect"), std::string::npos);
  // A separate client without the prepare hook asks the peer what it saw, so this request adds no
  // token of its own.
  net::Client c;
  net::Request seen;
  seen.url = peer.base() + "/seen";
  auto r = c.Do(ctx, seen);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "no");
}

// A streamable-HTTP server of our own whose reply stream to a tool call ends before the answer:
// with event ids it answers a resumption (GET with Last-Event-ID); without, nothing more comes.
// With a retry text the stream names that reconnection time before it ends; the server notes
// how long after the end the resumption came.
class BrokenStreamServer {
 public:
  // The handlers capture this and are registered before the server starts, so no request can
  // arrive ahead of its route.
  explicit BrokenStreamServer(bool ids, std::string retry = "") : ids_(ids), retry_(std::move(retry)) {
    srv_.Http().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      auto m = base::ParseJSON(req.body);
      std::string method = m ? m->value("method", "") : "";
      // A message without an id is a notification and expects no reply, so it gets a bare 202. A
      // body that does not parse is answered the same way.
      if (!m || !m->contains("id")) {
        res.status = 202;
        return;
      }
      base::Json id = (*m)["id"];
      if (method == "initialize") {
        res.set_header("Mcp-Session-Id", "s1");
        base::Json result = {{"protocolVersion", "2025-06-18"},
                             {"capabilities", {{"tools", base::Json::object()}}},
                             {"serverInfo", {{"name", "broken"}, {"version", "1"}}}};
        res.set_content(base::MarshalUTF8({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}), "application/json");
        return;
      }
      {
        std::lock_guard lk(mu_);
        // Kept for the GET handler, which must answer under the id of the original call for the
        // client to match it. A later request other than initialize overwrites it.
        callId_ = id;
      }
      // A progress note, then the stream ends with no answer.
      std::string note = base::MarshalUTF8({{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                                            {"params", {{"level", "info"}, {"data", "working"}}}});
      // The blank line ends the event. With ids the client receives "id: ev-1" and can name that
      // event later; without them it has nothing to resume from.
      std::string body = ids_ ? "id: ev-1\ndata: " + note + "\n\n" : "data: " + note + "\n\n";
      if (!retry_.empty()) body += "retry: " + retry_ + "\n\n";
      // The end is noted once the last byte went out, so the measured wait is never longer than
      // the client's own.
      res.set_chunked_content_provider("text/event-stream", [this, body](size_t, httplib::DataSink& sink) {
        // The body is captured by value because this provider runs after the POST handler has
        // returned.
        sink.write(body.data(), body.size());
        sink.done();
        std::lock_guard lk(mu_);
        endedAt_ = std::chrono::steady_clock::now();
        return true;
      });
    });
    srv_.Http().Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      base::Json id;
      {
        std::lock_guard lk(mu_);
        // Recorded before the decision to refuse, so a GET answered with 405 leaves its traces
        // too. An absent header reads as an empty string.
        resumedAt_ = std::chrono::steady_clock::now();
        resumedAfter_ = req.get_header_value("Last-Event-ID");
        resumedSession_ = req.get_header_value("Mcp-Session-Id");
        id = callId_;
      }
      // A null id means no call has been made yet, so a GET that comes before the first tool call
      // has nothing to resume.
      if (!ids_ || id.is_null()) {
        res.status = 405;
        return;
      }
      // The extra braces make content an array holding one object; with one pair fewer it would
      // become the object itself.
      base::Json result = {{"content", {{{"type", "text"}, {"text", "resumed"}}}}};
      res.set_content("id: ev-2\ndata: " + base::MarshalUTF8({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}) + "\n\n",
                      "text/event-stream");
    });
    srv_.Start();
  }
  std::string url() const { return srv_.URL() + "/mcp"; }
  std::string resumedAfter() {
    std::lock_guard lk(mu_);
    return resumedAfter_;
  }
  std::string resumedSession() {
    std::lock_guard lk(mu_);
    return resumedSession_;
  }
  // From the end of the reply stream to the resumption.
  std::chrono::milliseconds resumeWait() {
    std::lock_guard lk(mu_);
    // The cast drops fractions: a wait of 499.9 ms counts as 499 and would not meet a bound of
    // 500.
    return std::chrono::duration_cast<std::chrono::milliseconds>(resumedAt_ - endedAt_);
  }

 private:
  // This and retry_ are set before the server starts and not changed afterwards, so handlers read
  // them without the lock. The times, the call id and the resumed values are shared between
  // threads and belong under mu_.
  bool ids_;
  std::string retry_;
  std::chrono::steady_clock::time_point endedAt_, resumedAt_;
  ts::LocalServer srv_;
  std::mutex mu_;
  base::Json callId_;
  std::string resumedAfter_, resumedSession_;
};

TEST(MCPClient, ReplyStreamEndingEarlyIsResumedOnceOrFails) {
  for (bool ids : {true, false}) {
    SCOPED_TRACE(ids ? "with event ids" : "without event ids");
    // A new server for each pass, so the event id recorded in the first cannot satisfy or spoil
    // the second.
    BrokenStreamServer srv(ids);
    auto ctx = base::Context::Background().WithTimeout(60s);
    auto session = Session::Connect(ctx, NewStreamableTransport(srv.url()), kClient);
    ASSERT_TRUE(session) << session.error().message;
    auto r = (*session)->CallTool(ctx, "work", base::Json::object());
    if (ids) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->content.size(), 1u);
      EXPECT_EQ(r->content[0].text, "resumed");
      EXPECT_EQ(srv.resumedAfter(), "ev-1");
      EXPECT_EQ(srv.resumedSession(), "s1");
    } else {
      // Failed at once, not by the context's deadline.
      ASSERT_FALSE(r);
      EXPECT_FALSE(ctx.Done());
      EXPECT_NE(r.error().message.find("ended before the answer"), std::string::npos) << r.error().message;
      // Shows that no GET named an event; one sent without the header would also leave this empty.
      EXPECT_EQ(srv.resumedAfter(), "");
    }
    (*session)->Close();
  }
}

// The reply stream names its reconnection time: the resumption waits at least that long, a
// default when it names none, and no longer than the cap when it names an absurd one.
TEST(MCPClient, AResumptionWaitsTheStreamsRetryTime) {
  struct Case {
    const char* name;
    std::string retry;
    std::chrono::milliseconds atLeast;
    HTTPOptions opt;
  } cases[] = {
      {"retry 500", "500", 500ms, {}},
      {"no retry: the default", "", 300ms, {}},
      {"an hour: the cap", "3600000", 400ms, {}},
  };
  // The indexes follow the order of the rows above: row 1 sets the default delay, row 2 the cap.
  // Reordering the cases means changing these too.
  cases[1].opt.resumeDelay = 300ms;
  // The server asks for 3600000 ms, and the cap brings that down to 400 ms, the least wait the
  // case expects.
  cases[2].opt.maxResumeDelay = 400ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenStreamServer srv(true, c.retry);
    // Far shorter than an hour: a wait past the cap would end the call by this deadline.
    auto ctx = base::Context::Background().WithTimeout(60s);
    auto session = Session::Connect(ctx, NewStreamableTransport(srv.url(), c.opt), kClient);
    ASSERT_TRUE(session) << session.error().message;
    auto r = (*session)->CallTool(ctx, "work", base::Json::object());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, "resumed");
    EXPECT_EQ(srv.resumedAfter(), "ev-1");
    EXPECT_GE(srv.resumeWait(), c.atLeast);
    (*session)->Close();
  }
}

TEST(URLs, OriginsAndResolution) {
  // The origin has a lower-case scheme and host, always carries a port (80 filled in here) and
  // drops the path, so two spellings of one origin compare equal.
  EXPECT_EQ(OriginOf("HTTP://Example.COM/a"), "http://example.com:80");
  EXPECT_EQ(OriginOf("https://h:8443/x?q"), "https://h:8443");
  // Text that is not a URL gives an empty origin instead of an error.
  EXPECT_EQ(OriginOf("not a url"), "");
  // A reference starting with a slash replaces the whole path, /sse included, and keeps the host
  // and port.
  EXPECT_EQ(ResolveURL("http://h:1/sse", "/message?sessionId=a"), "http://h:1/message?sessionId=a");
  // An absolute reference replaces the base entirely, even for another host, so resolving alone
  // does not hold a client to its origin.
  EXPECT_EQ(ResolveURL("http://h:1/a/sse", "http://other:2/m"), "http://other:2/m");
}

}  // namespace
}  // namespace mcp
