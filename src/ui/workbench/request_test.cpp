// The MCP servers handed to a run, against a real authorisation server (testing/peers/
// oauth-server.mjs) whose tool "write" needs a scope the first sign-in did not ask for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>

#include "agent/mcp.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "testing/node_peer.h"
#include "testing/support.h"
#include "workbench/store_jobs.h"
#include "workbench/turn.h"

namespace workbench {
namespace {

using testing_support::TempDir;

// The browser: follows the authorisation's redirects on loopback back to the callback.
base::Status browse(std::string url) {
  for (int hop = 0; hop < 8; ++hop) {
    if (url.compare(0, 7, "http://") != 0) return base::Fail("not a loopback address");
    size_t pathAt = url.find('/', 7);
    std::string authority = url.substr(7, pathAt - 7);
    size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    httplib::Client c(host == "localhost" ? "127.0.0.1" : host, std::stoi(authority.substr(colon + 1)));
    auto r = c.Get(pathAt == std::string::npos ? "/" : url.substr(pathAt));
    if (!r) return base::Fail("no answer");
    if (r->status < 300 || r->status >= 400) return base::Ok();
    url = r->get_header_value("Location");
    if (!url.empty() && url[0] == '/') url = "http://" + authority + url;
  }
  return base::Fail("too many redirects");
}

std::vector<base::Json> logged(const std::filesystem::path& file, const std::string& at) {
  std::vector<base::Json> out;
  std::istringstream in(testing_support::ReadFile(file));
  for (std::string line; std::getline(in, line);)
    if (auto j = base::ParseJSON(line); j && j->value("at", "") == at) out.push_back(*j);
  return out;
}

// A call refused for want of scope signs in once more, asking for the session's scopes and the
// one named by the refusal, and is sent again with the new token; a refusal after that step-up
// is the call's error, and that call steps up no further.
TEST(RunServers, ACallRefusedForWantOfScopeStepsUpOnce) {
  struct Restore {
    linkOpenerFunc open = linkOpener;
    ~Restore() { linkOpener = open; }
  } restore;
  std::atomic<int> opened{0};
  linkOpener = [&](const std::string& url) {
    ++opened;
    return browse(url);
  };
  for (bool refusedAgain : {false, true}) {
    SCOPED_TRACE(refusedAgain ? "refused after the step-up" : "granted by the step-up");
    TempDir dir, root;
    std::vector<std::string> args = {"--log", (dir.path() / "log.jsonl").string(), "--step-up", "mcp:write"};
    if (refusedAgain) args.push_back("--step-up-never");
    testing_support::NodePeer peer("peers/oauth-server.mjs", args);
    ASSERT_GT(peer.port(), 0);
    store::MCPServer server;
    server.ID = "files";
    server.URL = peer.base() + "/mcp";
    server.Auth = store::MCPAuth{"", "", {"mcp:tools"}, false};
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    opened = 0;
    ASSERT_TRUE(connectors::LoginRemote(&ctx, root.path(), linkOpener, server));

    agent::Request req;
    bindPreparedMCP(ctx, preparedMCP{true, root.path(), {server}, {"files"}}, req);
    ASSERT_EQ(req.MCP, std::vector<std::string>{"files"});
    auto conn = agent::ConnectMCP(ctx, *req.MCPServers, req.MCP, nullptr);
    std::shared_ptr<agentkit::Tool> write;
    for (auto& t : conn.tools)
      if (t->Info().name == "files_write") write = t;
    ASSERT_TRUE(write);
    agentkit::ToolContext tc(ctx);
    auto first = write->Invoke(tc, "{}");
    auto authorized = logged(dir.path() / "log.jsonl", "authorize");
    ASSERT_EQ(authorized.size(), 2u);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(authorized[0]["scopes"], base::Json::array({"mcp:tools", "offline.access"}));
    EXPECT_EQ(authorized[1]["scopes"], base::Json::array({"mcp:tools", "offline.access", "mcp:write"}));
    auto sessions = connectors::readRemoteAuth(root.path());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().Scopes, (std::vector<std::string>{"mcp:tools", "offline.access", "mcp:write"}));
    if (!refusedAgain) {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(*first, "mcp:tools offline.access mcp:write");
      // The wider token stays for the rest of the session.
      auto again = write->Invoke(tc, "{}");
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(logged(dir.path() / "log.jsonl", "authorize").size(), 2u);
    } else {
      ASSERT_FALSE(first);
      EXPECT_NE(first.error().message.find("403"), std::string::npos) << first.error().message;
      EXPECT_EQ(logged(dir.path() / "log.jsonl", "insufficient_scope").size(), 2u);
    }
    conn.closer();
  }
}

}  // namespace
}  // namespace workbench
