/*
 * Pins the stored JSON form of a server record in both directions.
 */
#include "kolvane/mcp_server.h"

#include <gtest/gtest.h>

namespace kolvane {
namespace {

TEST(MCPServerJSON, StoredFieldsOnlyInKeyOrder) {
  MCPServer s;
  s.ID = "fs";
  s.Command = "npx";
  s.Args = {"-y", "server"};
  s.Env = {{"B", "2"}, {"A", "1"}};
  s.Auth = MCPAuth{"id", "secret", {"x"}, true};
  s.Headers = std::map<std::string, std::string>{{"X", "y"}};
  s.AccessToken = "tok";
  s.FromPlugin = true;
  // A comes before B because Env is a sorted map, whatever order it was filled in.
  EXPECT_EQ(base::MarshalUTF8(ToJSON(s)),
            R"({"id":"fs","command":"npx","args":["-y","server"],"env":{"A":"1","B":"2"}})");

  MCPServer back;
  // Accepts ID for id, null for a list and an unknown member x, while the wrong type below is
  // refused.
  ASSERT_TRUE(base::DecodeText(R"({"ID":"a","url":" https://h/ ","args":null,"env":{"K":"v"},"x":1})", back));
  EXPECT_EQ(back.ID, "a");
  EXPECT_EQ(back.URL, " https://h/ ");  // trimming is the reader's job
  EXPECT_EQ(back.Env.at("K"), "v");
  EXPECT_FALSE(base::DecodeText(R"({"id":3})", back));
}

}  // namespace
}  // namespace kolvane
