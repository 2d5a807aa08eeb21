/*
 * Checks the path from a server's settings to tools a model can call. The first tests feed the
 * pure steps (names, transport choice, environment, headers, result text) with fixed values. The
 * ConnectMCP tests then start real child processes, connect to them, call the tools found through
 * the two helpers and end with the closer. The connect limit is a global, so the test that
 * shortens it has to put it back before the next connection.
 */
#include "agent/mcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/node_peer.h"
#include "testing/support.h"
#include <re2/re2.h>

namespace agent {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

const char* kEverything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The first word of the peer's command is the program and the rest are its arguments. The id is
// stored as given, so a test can pass one with blanks around it.
MCPServer everythingStdio(std::string id) {
  auto cmd = ts::EverythingStdioCommand();
  MCPServer s;
  s.ID = std::move(id);
  s.Command = cmd[0];
  s.Args.assign(cmd.begin() + 1, cmd.end());
  return s;
}

// Gives null when no tool has that name. Names are unique within a turn, so the first match is the
// sole one.
std::shared_ptr<agentkit::Tool> findTool(const MCPConnection& c, const std::string& name) {
  for (auto& t : c.tools)
    if (t->Info().name == name) return t;
  return nullptr;
}

// A failed call is recorded as a test failure and gives an empty string, so the caller's next
// check runs on a plain value instead of reading an error as a result. The deadline keeps a peer
// that stops answering from hanging the run.
std::string callTool(const std::shared_ptr<agentkit::Tool>& t, const std::string& args) {
  agentkit::ToolContext tc(base::Context::Background().WithTimeout(20s));
  auto r = t->Invoke(tc, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : "";
}

TEST(MCPNames, SanitizeAndUnique) {
  struct Case {
    std::string in, want;
  };
  // A run of other characters becomes one "_", the ends are stripped of "_", and a name with
  // nothing left becomes "tool". The length limit is 48 bytes and no character is cut in half: 17
  // Chinese characters take 51 bytes, so 16 of them (48 bytes) stay.
  const Case cases[] = {
      {"My Server!", "My_Server"},
      {"  read file ", "read_file"},
      {"!!!", "tool"},
      {"a - b", "a_-b"},  // the "-" is kept; nothing is written after a "-"
      {"a b", "a_b"},
      {"日志 服务", "日志_服务"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string("一二三四五六七八九十一二三四五六七"), "一二三四五六七八九十一二三四五六"},  // 17 → 16 characters
      {"__a__", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeToolName(c.in), c.want) << c.in;

  // The set is carried through the calls below and takes in each result, so their order matters:
  // "a_b" is free the first time and becomes "a_b_2" the second.
  std::set<std::string> reserved = {"search_history"};
  EXPECT_EQ(uniqueToolName("search_history", reserved), "search_history_2");
  EXPECT_EQ(uniqueToolName("a_b", reserved), "a_b");
  EXPECT_EQ(uniqueToolName("a_b", reserved), "a_b_2");
  EXPECT_EQ(uniqueToolName("", reserved), "tool");
  EXPECT_EQ(uniqueToolName("my_server_" + sanitizeToolName("a - b"), reserved), "my_server_a_-b");
  // Names providers would refuse are mapped to a stable ASCII form.
  std::string cjk = uniqueToolName("日志_查看", reserved);
  // An empty set gives the same form as the filled one, so the ASCII form follows from the name
  // alone and not from what was reserved before.
  std::set<std::string> again;
  EXPECT_EQ(uniqueToolName("日志_查看", again), cjk);
  EXPECT_TRUE(re2::RE2::FullMatch(cjk, "[a-zA-Z0-9_-]{1,64}")) << cjk;
  // The input has 48 + 1 + 48 = 97 bytes and has to fit in 64. The leading 48 must survive, which
  // leaves at most 16 bytes for whatever keeps the name apart from others.
  std::string longName = uniqueToolName(std::string(48, 'a') + "_" + std::string(48, 'b'), reserved);
  EXPECT_LE(longName.size(), 64u);
  EXPECT_EQ(longName.substr(0, 48), std::string(48, 'a'));
}

TEST(MCPServerSetup, ModesAndEnvironment) {
  auto mode = [](std::string cmd, std::string url, std::string hint) {
    MCPServer s;
    s.Command = std::move(cmd);
    s.URL = std::move(url);
    s.Transport = std::move(hint);
    return mcpMode(s);
  };
  // A transport hint cannot stand in for a missing address.
  EXPECT_EQ(mode("", "", " SSE "), MCPMode::None);
  EXPECT_EQ(mode("", "http://h/x", "SSE"), MCPMode::SSE);
  EXPECT_EQ(mode("", "http://h/x", "http"), MCPMode::Streamable);
  EXPECT_EQ(mode("", "", "stdio"), MCPMode::None);
  // A command wins over an address, even one whose path ends in /sse.
  EXPECT_EQ(mode("run", "http://h/sse", ""), MCPMode::Command);
  // Without a known hint the last part of the path decides; letter case, a trailing slash and the
  // query do not count. The unknown hint "weird" below falls back to the same rule.
  EXPECT_EQ(mode("", "http://h/a/SSE/", ""), MCPMode::SSE);
  EXPECT_EQ(mode("", "http://h/a/sse?x=1", "weird"), MCPMode::SSE);
  EXPECT_EQ(mode("", "http://h/mcp", ""), MCPMode::Streamable);
  EXPECT_EQ(mode("", "", ""), MCPMode::None);

  EXPECT_EQ(commandEnv({"A=1", "B=2"}, {}), (std::vector<std::string>{"A=1", "B=2"}));
  // TOKEN=old disappears from its place and the new value is appended, while the entry "X" without
  // "=" passes through. ALPHA comes before TOKEN although the call names it second.
  EXPECT_EQ(commandEnv({"PATH=/bin", "HOME=/h", "TOKEN=old", "X"}, {{"TOKEN", "new"}, {"ALPHA", "a=b"}}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "X", "ALPHA=a=b", "TOKEN=new"}));
}

TEST(MCPServerSetup, HeadersAndToken) {
  // Runs the hook on an empty request, so the headers returned are exactly those the hook added;
  // with no hook there are none.
  auto apply = [](MCPServer s) {
    net::Request r;
    if (auto hook = mcpHTTPClient(s)) hook(r);
    return r.headers;
  };
  MCPServer none;
  EXPECT_FALSE(mcpHTTPClient(none));
  MCPServer s;
  s.AccessToken = " t1 ";
  // One of these four gets through, with its name in canonical case and its value trimmed. An
  // unfilled ${...} placeholder, a name with a space and a value with a line break, which would
  // split the header block, are dropped.
  s.Headers = {{"x-team", " red "}, {"X-Unfilled", "${TEAM}"}, {"bad name", "v"}, {"X-Split", "a\r\nb"}};
  EXPECT_EQ(apply(s), (net::Headers{{"X-Team", "red"}, {"Authorization", "Bearer t1"}}));
  // The token set above is still there; an Authorization header given by hand takes precedence
  // over it.
  s.Headers = {{"authorization", "Basic abc"}};
  EXPECT_EQ(apply(s), (net::Headers{{"Authorization", "Basic abc"}}));
}

TEST(MCPResult, Formatting) {
  mcp::CallToolResult r;
  EXPECT_EQ(formatMCPResult(nullptr), "");
  // An image and a blank text both count as no content, so the result is empty rather than a line
  // of spaces.
  r.content = {{"image", "", {}}, {"text", "  ", {}}};
  EXPECT_EQ(formatMCPResult(&r), "");
  r.content = {{"text", "one", {}}};
  // An empty structured object adds nothing; one with members follows the text on its own line as
  // compact JSON.
  r.structuredContent = base::Json::object();
  EXPECT_EQ(formatMCPResult(&r), "one");
  r.structuredContent = base::Json{{"a", 1}};
  EXPECT_EQ(formatMCPResult(&r), "one\n{\"a\":1}");
  mcp::Tool t{"search", "  ", base::Json()};
  EXPECT_EQ(mcpToolDesc(" srv ", t), "调用 srv 的 search。");
  t.description = "查找";
  EXPECT_EQ(mcpToolDesc("srv", t), "来自 srv。查找");
  EXPECT_TRUE(paramsOf(t).is_null());
}

TEST(ConnectMCP, EverythingOverEachTransport) {
  ts::NodePeer sse(kEverything, {"sse"});
  ts::NodePeer http(kEverything, {"streamableHttp"});
  ASSERT_GT(sse.port(), 0);
  ASSERT_GT(http.port(), 0);
  MCPServer a = everythingStdio("local");
  MCPServer b;
  b.ID = "events";
  b.URL = sse.base() + "/sse";
  MCPServer c;
  c.ID = "remote";
  c.URL = http.base() + "/mcp";
  std::set<std::string> reserved = {"read_file"};
  auto ctx = base::Context::Background().WithCancel();
  auto conn = ConnectMCP(ctx, {a, b, c}, {"local", "events", "remote"}, &reserved);
  EXPECT_TRUE(conn.skipped.empty());
  for (const char* name : {"local_echo", "events_echo", "remote_echo"}) {
    auto t = findTool(conn, name);
    ASSERT_TRUE(t) << name;
    // The message is not ASCII, so this also shows that UTF-8 survives the way there and back on
    // each transport.
    EXPECT_NE(callTool(t, R"({"message":"你好，世界"})").find("你好，世界"), std::string::npos);
    EXPECT_TRUE(reserved.count(name));
  }
  conn.closer();
}

TEST(ConnectMCP, SkipsWhatCannotBeUsedAndEndsEveryChild) {
  ts::TempDir dir;
  auto pidFile = (dir / "pid").string();
  MCPServer missing;
  missing.ID = "missing";
  missing.Command = "kolvane-no-such-server";
  MCPServer silent;
  silent.ID = "silent";
  silent.Command = "/bin/sh";
  // The argument after the script becomes $0, so the shell writes its own pid to that file and
  // then sleeps without ever answering the handshake.
  silent.Args = {"-c", "echo $$ > \"$0\"; sleep 300", pidFile};
  MCPServer nothing;
  nothing.ID = "nothing";
  MCPServer good = everythingStdio(" good ");
  std::vector<MCPServer> servers = {missing, silent, nothing, good};

  // With a short connect limit the silent server is given up and ended at once.
  auto saved = mcpConnectTimeout;
  // Later tests in this process read the same limit, so it is restored right after the call.
  mcpConnectTimeout = 500ms;
  // Ids are trimmed, an empty one is ignored, and one without a configured server counts as
  // skipped. The skipped list follows the order of this selection, not that of the servers:
  // "unknown" comes before "silent". No reserved set is needed.
  auto skipped = ConnectMCP(base::Context::Background(), servers, {" missing", "", "unknown", "silent", "nothing"}, nullptr);
  mcpConnectTimeout = saved;
  EXPECT_EQ(skipped.skipped, (std::vector<std::string>{"missing", "unknown", "silent", "nothing"}));
  EXPECT_TRUE(skipped.tools.empty());
  // A server given up is ended in the background (its closing grace included), never left behind.
  pid_t silentGroup = std::stoi(ts::ReadFile(pidFile));
  // Polls for at most 100 × 50 ms = 5 s, since the ending runs on after ConnectMCP has returned.
  // The whole process group is checked, so a sleep left behind by the shell would show.
  for (int i = 0; i < 100 && !ts::GroupGone(silentGroup); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ts::GroupGone(silentGroup));
  skipped.closer();

  // Servers that are not selected are not reported as skipped. " good " and "good " meet because
  // both sides are trimmed, and the tool name is built from the trimmed id.
  auto conn = ConnectMCP(base::Context::Background(), servers, {"good "}, nullptr);
  EXPECT_TRUE(conn.skipped.empty());
  ASSERT_TRUE(findTool(conn, "good_echo"));
  conn.closer();
  conn.closer();  // harmless twice
}

TEST(ConnectMCP, MissingAndUnknownAreSkippedAtOnce) {
  MCPServer missing;
  missing.ID = "missing";
  missing.Command = "kolvane-no-such-server";
  auto start = std::chrono::steady_clock::now();
  auto conn = ConnectMCP(base::Context::Background(), {missing}, {"missing", "unknown"}, nullptr);
  // The connect limit is 8 s here, so staying under 1 s proves that a command that cannot start
  // fails by itself and does not wait for the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(conn.skipped, (std::vector<std::string>{"missing", "unknown"}));
  EXPECT_TRUE(conn.tools.empty());
}

TEST(ConnectMCP, TailoredServers) {
  ts::NodePeer bearer("peers/mcp-tailored.mjs", {"bearer"});
  ts::NodePeer paging("peers/mcp-tailored.mjs", {"paging"});
  ts::NodePeer repeat("peers/mcp-tailored.mjs", {"repeat"});
  ASSERT_GT(bearer.port(), 0);
  ASSERT_GT(paging.port(), 0);
  ASSERT_GT(repeat.port(), 0);
  MCPServer withToken;
  withToken.ID = "auth";
  withToken.URL = bearer.base() + "/mcp";
  withToken.AccessToken = "t1";
  withToken.Headers = {{"X-Team", "red"}, {"X-Secret", "${X}"}};
  // Differs from the first server in its id and the missing token. It has to end up in skipped
  // without keeping the servers after it from connecting.
  MCPServer withoutToken = withToken;
  withoutToken.ID = "noauth";
  withoutToken.AccessToken = "";
  MCPServer pages;
  pages.ID = "pages";
  pages.URL = paging.base() + "/mcp";
  MCPServer loop;
  loop.ID = "loop";
  loop.URL = repeat.base() + "/mcp";
  auto conn = ConnectMCP(base::Context::Background(), {withToken, withoutToken, pages, loop},
                         {"auth", "noauth", "pages", "loop"}, nullptr);
  EXPECT_EQ(conn.skipped, std::vector<std::string>{"noauth"});
  std::vector<std::string> names;
  for (auto& t : conn.tools) names.push_back(t->Info().name);
  EXPECT_EQ(names, (std::vector<std::string>{"auth_whoami", "pages_tool1", "pages_tool2", "pages_tool3", "pages_tool4",
                                             "pages_tool5", "pages_tool6", "pages_tool7", "loop_again",
                                             "loop_again_2"}));  // the repeated page is read once more, then the listing stops
  // A padded null is accepted as a call without arguments.
  auto seen = base::ParseJSON(callTool(findTool(conn, "auth_whoami"), "  null "));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["authorization"], "Bearer t1");
  EXPECT_EQ((*seen)["x-team"], "red");
  EXPECT_FALSE(seen->contains("x-secret"));
  // Arguments that are not an object are an error of the call.
  agentkit::ToolContext tc(base::Context::Background().WithTimeout(5s));
  // Arguments that are not an object, or no JSON at all, are an error of the call, in words the
  // user can read when it ends the turn.
  for (const char* bad : {"[1,2]", "{oops"}) {
    // The failure comes back as the call's error, with the same words for valid JSON of the wrong
    // type and for broken JSON, and it names the tool as the model knows it.
    auto r = findTool(conn, "pages_tool1")->Invoke(tc, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "模型给工具 pages_tool1 的参数不是 JSON 对象。") << bad;
  }
  conn.closer();
}

}  // namespace
}  // namespace agent
