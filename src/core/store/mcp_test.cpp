/*
 * Runs ReadMCPServers and ListMCP against real files in a temporary folder: a missing file, an
 * empty root, one mixed list and several broken files. The same mcp.json path is rewritten between
 * steps, so each read sees the text written last.
 */
#include "store/mcp.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace store {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(MCPServers, ReadTrimsSkipsAndSorts) {
  TempDir dir;
  auto none = ReadMCPServers(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ReadMCPServers("").error().message, "还没有配置目录。");

  // " b" trims to "b" and takes that id, so the later "b" with a command is dropped. The blank id
  // and the null entry vanish without an error, and the unknown key "extra" is ignored.
  WriteFile(dir / "mcp.json", R"({"servers": [
    {"id": " b", "url": " https://b.example/mcp ", "transport": " sse ", "extra": 1},
    {"id": "a", "command": " npx ", "args": [" -y ", "pkg"], "env": {"Z": " 1", "A": "2"}},
    {"id": "b", "command": "second"},
    {"id": "  "},
    null
  ]})");
  auto servers = ReadMCPServers(dir.path());
  ASSERT_TRUE(servers) << servers.error().message;
  ASSERT_EQ(servers->size(), 2u);
  const auto& a = (*servers)[0];
  const auto& b = (*servers)[1];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Command, "npx");
  EXPECT_EQ(a.Args, (std::vector<std::string>{" -y ", "pkg"}));
  EXPECT_EQ(a.Env.at("Z"), " 1");
  EXPECT_EQ(b.ID, "b");
  EXPECT_EQ(b.URL, "https://b.example/mcp");
  EXPECT_EQ(b.Transport, "sse");
  EXPECT_TRUE(b.Command.empty());
  EXPECT_EQ(*ListMCP(dir.path()), (std::vector<std::string>{"a", "b"}));

  // Two ids that cannot name a folder, cut-off JSON and a list of the wrong type all give one
  // message.
  for (std::string bad : {R"({"servers": [{"id": "a/b"}]})", R"({"servers": [{"id": ".."}]})", "{", R"({"servers": {}})"}) {
    WriteFile(dir / "mcp.json", bad);
    auto r = ReadMCPServers(dir.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "mcp.json 无法读取。");
    EXPECT_EQ(ListMCP(dir.path()).error().message, "mcp.json 无法读取。");
  }
}

}  // namespace
}  // namespace store
