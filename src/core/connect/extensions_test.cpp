/*
 * Exercises installing, listing, enabling, removing and reading extensions on real folders, down
 * to exact file bytes and permission bits. Tests set up state through the install calls or by
 * writing raw files, then check it through the read functions and the disk. Where a call must
 * change nothing, a folder snapshot taken before it is compared with one taken after. Error texts
 * are compared as literals, so rewording a message constant breaks these tests. Tests that touch
 * the disk make their own TempDir, so no state passes between tests, but the steps inside a test
 * build on each other.
 */
#include "connect/extensions.h"

#include <gtest/gtest.h>

#include <map>

#include "connect/mcp_auth.h"
#include "store/bots.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Every entry under a folder with its content ("dir" for folders).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Two equal maps mean the same names and bytes. Modes and timestamps are not recorded, so
  // rewriting a file with identical content goes unnoticed. A missing folder gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Relative keys with "/" separators let the expected trees be written as plain literals,
    // whatever the temporary folder is called.
    std::string rel = it->path().lexically_relative(dir).generic_string();
    out[rel] = it->is_directory() ? "dir" : ReadFile(it->path());
  }
  return out;
}

// Looks at the direct children of extensions/. The existence check comes first because
// directory_iterator throws on a missing folder, which is the normal state after a refused first
// install.
bool anyStaging(const fs::path& root) {
  if (!fs::exists(root / "extensions")) return false;
  for (const auto& e : fs::directory_iterator(root / "extensions"))
    if (e.path().filename().string().rfind(".staging-", 0) == 0) return true;
  return false;
}

TEST(ChatMCP, NamedSSEServerLeavesExactFiles) {
  TempDir dir;
  // The type comes from the end of the URL path without regard to case: "/v1/SSE" gives "sse",
  // while the URL itself is stored with its case unchanged.
  auto ext = InstallChatMCP(dir.path(), " my_server  one ", "https://mcp.example.com/v1/SSE", "", {});
  ASSERT_TRUE(ext) << ext.error().message;
  EXPECT_EQ(ext->ID, "my-server-one");
  EXPECT_EQ(ReadFile(dir / "extensions/my-server-one/mcp.json"), R"({
  "mcpServers": {
    "my-server-one": {
      "type": "sse",
      "url": "https://mcp.example.com/v1/SSE"
    }
  }
}
)");
  // The stored name is trimmed but keeps its underscore and double space, unlike the id made from
  // it. Keys stand in the order of the Extension fields, and the empty version is left out.
  EXPECT_EQ(ReadFile(dir / "extensions.json"), R"({
  "installed": [
    {
      "id": "my-server-one",
      "name": "my_server  one",
      "source": "chat",
      "path": ".",
      "commit": "chat"
    }
  ]
}
)");
  // A staging folder left beside the finished one would raise this count.
  EXPECT_EQ(snapshot(dir / "extensions").size(), 2u);  // the folder and its mcp.json
  EXPECT_EQ(Mode(dir / "extensions"), 0700u);
  EXPECT_EQ(Mode(dir / "extensions/my-server-one"), 0700u);
  EXPECT_EQ(Mode(dir / "extensions/my-server-one/mcp.json"), 0644u);
  EXPECT_EQ(Mode(dir / "extensions.json"), 0644u);

  // "my server one" is a different name but maps to the same id, "my-server-one". The id alone
  // decides the refusal, even though this request gives a command and not a URL, and the refusal
  // must come without any write.
  auto before = snapshot(dir.path());
  auto again = InstallChatMCP(dir.path(), "my server one", "", "npx", {"-y", "pkg"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "已经添加过了。");
  EXPECT_EQ(snapshot(dir.path()), before);

  // A command entry carries no "type" key, and its arguments stay separate array items.
  auto local = InstallChatMCP(dir.path(), "files", "", "npx", {"-y", "@scope/server"});
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(ReadFile(dir / "extensions/files/mcp.json"), R"({
  "mcpServers": {
    "files": {
      "args": [
        "-y",
        "@scope/server"
      ],
      "command": "npx"
    }
  }
}
)");
  // FromPlugin is not in the file just compared, so reading the servers back must set it.
  auto servers = ExtensionServers(dir.path(), "files");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].Command, "npx");
  EXPECT_TRUE((*servers)[0].FromPlugin);
}

// Whitespace inside the trimmed name decides how it is rewritten. "my_tool" has none and keeps its
// underscore; "my_tool x" has some, so underscores and spaces both become dashes. Runs collapse to
// one dash and outer dashes go: " -a__b\t c- " gives "a-b-c". Slashes are dropped, not replaced,
// so "///" leaves nothing and is refused.
TEST(ChatMCP, IDsAndDocuments) {
  struct IDCase {
    std::string name, id, err;
  } ids[] = {
      {"my_tool", "my_tool", ""},
      {"my_tool x", "my-tool-x", ""},
      {" -a__b\t c- ", "a-b-c", ""},
      {"a/b\\c", "abc", ""},
      {"///", "", "这个名字不能用来安装。"},
      {"  ", "", "这个名字不能用来安装。"},
      {"..", "", "这个名字不能用来安装。"},
  };
  for (const auto& c : ids) {
    auto id = ChatExtensionID(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, c.id) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message, c.err) << c.name;
    }
  }

  // Plain http passes for the loopback hosts here, with any port, and is refused for example.com.
  // A URL with user info, another scheme or no scheme is refused with a different message. Blank
  // strings count as not given, so " " for both fields is the case of neither.
  struct DocCase {
    std::string url, command, type, err;
  } docs[] = {
      {"http://localhost:8080/mcp", "", "http", ""},
      {"http://127.0.0.1:9/sse", "", "sse", ""},
      {"http://[::1]:9/x", "", "http", ""},
      {"https://host.example/a/Sse", "", "sse", ""},
      {"http://example.com:8080/mcp", "", "", "远程地址要用 https。"},
      {"https://user:pw@example.com/mcp", "", "", "这个地址不能用来安装。"},
      {"ftp://example.com/mcp", "", "", "这个地址不能用来安装。"},
      {"example.com/mcp", "", "", "这个地址不能用来安装。"},
      {"https://example.com", "npx", "", "地址和命令只能写一个。"},
      {" ", " ", "", "要给出地址或命令。"},
      {"", "npx\nrm", "", "命令不能换行。"},
      {"", "npx\rrm", "", "命令不能换行。"},
  };
  for (const auto& c : docs) {
    auto doc = chatMCPDocument("x", c.url, c.command, {});
    if (!c.err.empty()) {
      ASSERT_FALSE(doc) << c.url << c.command;
      EXPECT_EQ(doc.error().message, c.err) << c.url << c.command;
      continue;
    }
    ASSERT_TRUE(doc) << c.url;
    auto servers = parsePluginMCP(*doc);
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    // "http" reads back as an empty Transport, so the parsed server cannot show which type was
    // written. The document text is searched for that below.
    EXPECT_EQ((*servers)[0].Transport, c.type == "sse" ? "sse" : "") << c.url;
    EXPECT_NE(doc->find("\"type\": \"" + c.type + "\""), std::string::npos) << *doc;
  }
}

TEST(Install, BadOrEmptyFileTablesLeaveNothing) {
  TempDir dir;
  // One bad path refuses the whole table, even beside a good "ok.md". The explicit length 3 keeps
  // the NUL inside the string; built from the literal alone it would end after "a".
  struct Case {
    std::map<std::string, std::string> files;
    std::string err;
  } cases[] = {
      {{{"ok.md", "x"}, {"a/../b", "y"}}, "插件文件路径不正确。"},
      {{{"a//b", "y"}}, "插件文件路径不正确。"},
      {{{"./a", "y"}}, "插件文件路径不正确。"},
      {{{std::string("a\0b", 3), "y"}}, "插件文件路径不正确。"},
      {{}, "插件里没有文件。"},
  };
  // All cases share one root, so anything left by a refused install would still be there for the
  // next.
  for (const auto& c : cases) {
    auto s = InstallExtension(dir.path(), "p", "P", "o/r", "plugins/p", "abcdef1", "", c.files);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.err);
    EXPECT_FALSE(anyStaging(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "extensions/p"));
    EXPECT_FALSE(fs::exists(dir / "extensions.json"));
  }
  // The file table is valid here, so the refusal comes from the path, where a lone space counts as
  // missing.
  auto missing = InstallExtension(dir.path(), "p", "P", "o/r", " ", "abcdef1", "", {{"a", "b"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "插件缺少来源。");

  // A leftover staging folder and an unlisted extension folder are replaced.
  WriteFile(dir / "extensions/.staging-p/old", "old");
  WriteFile(dir / "extensions/p/stale", "stale");
  // The id is trimmed, a leading slash is dropped and backslashes become separators, so
  // "skills\\x\\SKILL.md" lands in nested folders. The existing folder p does not count as
  // installed, because extensions.json does not list it.
  ASSERT_TRUE(InstallExtension(dir.path(), " p ", "P", "o/r", "plugins/p", "abcdef1", "1.0",
                               {{"/mcp.json", "{}"}, {"skills\\x\\SKILL.md", "# x"}}));
  EXPECT_EQ(snapshot(dir / "extensions"), (std::map<std::string, std::string>{
                                              {"p", "dir"},
                                              {"p/mcp.json", "{}"},
                                              {"p/skills", "dir"},
                                              {"p/skills/x", "dir"},
                                              {"p/skills/x/SKILL.md", "# x"},
                                          }));
  // Folders created below the extension's own folder get the owner-only mode too.
  EXPECT_EQ(Mode(dir / "extensions/p/skills/x"), 0700u);
  auto list = ReadExtensions(dir.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, "1.0");
}

// Five entries leave two. Ids are trimmed before comparison, so " a " and "a" are the same and the
// first record wins with its name "A". ".." and the empty id are dropped without failing the read,
// and "ID" and "Source" match whatever their case.
TEST(Install, ListReadingDropsRepeatsAndBadIDs) {
  TempDir dir;
  WriteFile(dir / "extensions.json", R"({"installed":[{"id":" a ","name":" A "},{"id":"a","name":"again"},
    {"id":".."},{"id":""},{"ID":"b","Source":"o/r"}]})");
  auto list = ReadExtensions(dir.path());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[0].Name, "A");
  EXPECT_EQ((*list)[1].Source, "o/r");
  // A file that does not parse is an error, not an empty list, so damage is not mistaken for
  // having nothing installed. An empty root is an error as well.
  WriteFile(dir / "extensions.json", "{");
  auto bad = ReadExtensions(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "extensions.json 无法读取。");
  EXPECT_FALSE(ReadExtensions(""));
}

// The list is stored as given, repeats included, so a test can start from a bot that names an
// extension twice.
Bot makeBot(const std::string& id, std::vector<std::string> ext) {
  Bot b;
  b.ID = id;
  b.Name = id;
  b.Extensions = std::move(ext);
  return b;
}

TEST(Enable, EnableAndRemoveAcrossBots) {
  TempDir dir;
  ASSERT_TRUE(InstallChatMCP(dir.path(), "tool", "https://example.com/mcp", "", {}));
  // The repeated "tool" checks that removal drops every occurrence: {"tool", "other", "tool"} must
  // end as {"other"}.
  ASSERT_TRUE(BotWriter::Save(dir.path(), makeBot("bot-a", {"tool", "other", "tool"})));
  ASSERT_TRUE(BotWriter::Save(dir.path(), makeBot("bot-b", {"other"})));
  ASSERT_TRUE(BotWriter::Save(dir.path(), makeBot("bot-c", {})));

  // Success alone does not tell whether anything was added; the value does. False means the id was
  // added now, true that the bot had it already.
  auto first = EnableExtension(dir.path(), "bot-c", " tool ");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(*first);
  auto cBefore = snapshot(dir / "bots/bot-c");
  auto second = EnableExtension(dir.path(), "bot-c", "tool");
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_EQ(snapshot(dir / "bots/bot-c"), cBefore);

  // Three failures with three texts: extension not installed, bot not readable, and a bot id that
  // cannot be a folder name. The last is refused as an id, since "../x" would lead out of the bots
  // folder.
  auto notInstalled = EnableExtension(dir.path(), "bot-c", "nope");
  ASSERT_FALSE(notInstalled);
  EXPECT_EQ(notInstalled.error().message, "还没有安装这个扩展。");
  auto noBot = EnableExtension(dir.path(), "bot-x", "tool");
  ASSERT_FALSE(noBot);
  EXPECT_EQ(noBot.error().message, "没能读到这位 Bot 的配置。");
  auto badID = EnableExtension(dir.path(), "../x", "tool");
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message, "这个标识不能当作文件夹名称。");

  // bot-b does not list "tool", so removing it must leave that bot's folder unchanged.
  auto bBefore = snapshot(dir / "bots/bot-b");
  ASSERT_TRUE(RemoveExtension(dir.path(), "tool"));
  EXPECT_FALSE(fs::exists(dir / "extensions/tool"));
  // Removing the last extension keeps the file with an empty array.
  EXPECT_EQ(ReadFile(dir / "extensions.json"), "{\n  \"installed\": []\n}\n");
  EXPECT_EQ(ReadBot(dir.path(), "bot-a")->Extensions, std::vector<std::string>{"other"});
  EXPECT_TRUE(ReadBot(dir.path(), "bot-c")->Extensions.empty());
  EXPECT_EQ(snapshot(dir / "bots/bot-b"), bBefore);

  // An unlisted id still loses its folder and its place in the bots; the list is not written.
  WriteFile(dir / "extensions/other/mcp.json", "{}");
  fs::remove(dir / "extensions.json");
  ASSERT_TRUE(RemoveExtension(dir.path(), "other"));
  EXPECT_FALSE(fs::exists(dir / "extensions/other"));
  // Any write of the list would have created the file again, so its absence shows that none took
  // place.
  EXPECT_FALSE(fs::exists(dir / "extensions.json"));
  EXPECT_TRUE(ReadBot(dir.path(), "bot-b")->Extensions.empty());
}

TEST(Servers, PluginMCPForms) {
  // Both forms appear in one document and are merged. "dup" is in both, and the "servers" entry
  // wins. "blank" and "nothing" have neither URL nor command and "../x" is no usable id, so these
  // are skipped while the rest still loads.
  auto servers = parsePluginMCP(R"({
    "servers": [{"id": " dup ", "url": "https://a.example/mcp"}, {"id": "blank"}, {"id": "../x", "url": "https://x"}],
    "mcpServers": {
      "zeta": {"type": "SSE ", "url": " https://z.example/sse ", "headers": {" X-Key ": " v ", "Bad Name": "v",
               "X-Split": "a\nb", "X-Empty": " "},
               "auth": {"client_secret": "s3cret", "scopes": [" read ", "", "read", "write"]}},
      "dup": {"url": "https://other.example"},
      "nothing": {"args": ["x"]},
      "local": {"command": "npx", "args": ["-y", "p"], "env": {"K": "V"}, "auth": {}},
      "upper": {"url": "https://u.example", "auth": {"CLIENT_ID": " ", "client_id": " cid ", "CLIENT_SECRET": "S1",
                "client_secret": "S2"}}
    }})");
  ASSERT_TRUE(servers) << servers.error().message;
  std::vector<std::string> ids;
  for (const auto& s : *servers) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "local", "upper", "zeta"}));
  const auto& dup = (*servers)[0];
  EXPECT_EQ(dup.URL, "https://a.example/mcp");
  const auto& local = (*servers)[1];
  // An empty auth object counts as no auth, and absent headers stay unset rather than becoming an
  // empty map.
  EXPECT_FALSE(local.Auth);
  EXPECT_FALSE(local.Headers);
  EXPECT_EQ(local.Env.at("K"), "V");
  // Auth keys match in any case, and a blank value does not block a later spelling: "CLIENT_ID" is
  // " ", so "client_id" supplies "cid". With both secrets filled, the first one, "S1", is kept.
  const auto& upper = (*servers)[2];
  ASSERT_TRUE(upper.Auth);
  EXPECT_EQ(upper.Auth->ClientID, "cid");
  EXPECT_EQ(upper.Auth->ClientSecret, "S1");
  const auto& zeta = (*servers)[3];
  EXPECT_EQ(zeta.Transport, "sse");
  EXPECT_EQ(zeta.URL, "https://z.example/sse");
  ASSERT_TRUE(zeta.Headers);
  // Of four headers one survives, trimmed on both sides. A space in the name, a line break in the
  // value and a blank value each drop their own header, not the server.
  EXPECT_EQ(*zeta.Headers, (std::map<std::string, std::string>{{"X-Key", "v"}}));
  ASSERT_TRUE(zeta.Auth);
  // A secret without a client id still makes an Auth. Scopes are trimmed, and blanks and repeats
  // go, so four entries become "read" and "write".
  EXPECT_EQ(zeta.Auth->ClientID, "");
  EXPECT_EQ(zeta.Auth->ClientSecret, "s3cret");
  EXPECT_EQ(zeta.Auth->Scopes, (std::vector<std::string>{"read", "write"}));
  for (const auto& s : *servers) EXPECT_TRUE(s.FromPlugin);

  // A wrong shape at the top level, or in either container, fails the whole document, in contrast
  // to a bad single entry, which is skipped.
  for (const char* bad : {"nope", "[]", R"({"servers": 3})", R"({"mcpServers": []})"}) {
    auto r = parsePluginMCP(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "mcp.json 无法读取。");
  }
}

TEST(Servers, ExtensionAuthReachesTokenRefresh) {
  TempDir dir;
  ASSERT_TRUE(InstallExtension(dir.path(), "p", "", "o/r", "p", "abcdef1", "",
                               {{"mcp.json", R"({"mcpServers":{"s":{"url":"https://Auth.example/mcp/","auth":{"client_id":"cid"}}}})"}}));
  auto auth = pluginAuthFor(dir.path(), "https://auth.example/mcp");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->ClientID, "cid");
  EXPECT_FALSE(pluginAuthFor(dir.path(), "https://other.example/mcp"));
}

TEST(Servers, MergeKeepsGlobalFirst) {
  auto server = [](std::string id, std::string url) {
    MCPServer s;
    s.ID = std::move(id);
    s.URL = std::move(url);
    return s;
  };
  // The second "g" and the blank id are dropped from the global servers. The extension's "h" loses
  // to the global one, and of its two "e" servers the first is added, giving g, h, e.
  auto [servers, selected] = MergeServers({server(" g ", "https://g1"), server("g", "https://g2"), server(" ", "x"),
                                           server("h", "https://h")},
                                          {" g ", "missing", "", "g"},
                                          {server("h", "https://ext-h"), server(" e ", "https://e"), server("e", "https://e2")});
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].ID, "g");
  EXPECT_EQ(servers[0].URL, "https://g1");
  EXPECT_EQ(servers[1].URL, "https://h");
  EXPECT_EQ(servers[2].ID, "e");
  EXPECT_EQ(servers[2].URL, "https://e");
  // Selected ids are trimmed, and unknown or blank ones go, but the repeated "g" stays. "e" is
  // appended as an extension server, while "h" stays unselected because the server kept under that
  // id is the global one.
  EXPECT_EQ(selected, (std::vector<std::string>{"g", "g", "e"}));
}

TEST(Skills, ExtensionSkillFolders) {
  TempDir dir;
  // An extension without a folder gives an empty list, not an error.
  EXPECT_TRUE(ExtensionSkills(dir.path(), "p")->empty());
  // The folders are written without an install, so the lookup depends on the disk and not on
  // extensions.json. A folder without SKILL.md, a hidden folder and a loose SKILL.md directly
  // under skills/ do not count, while a linked folder does.
  WriteFile(dir / "extensions/p/skills/b/SKILL.md", "x");
  WriteFile(dir / "extensions/p/skills/a/SKILL.md", "x");
  WriteFile(dir / "extensions/p/skills/nofile/README.md", "x");
  WriteFile(dir / "extensions/p/skills/.hidden/SKILL.md", "x");
  WriteFile(dir / "extensions/p/skills/SKILL.md", "x");
  fs::create_directory_symlink(dir / "extensions/p/skills/a", dir / "extensions/p/skills/linked");
  auto skills = ExtensionSkills(dir.path(), "p");
  ASSERT_TRUE(skills);
  std::vector<std::string> models;
  for (const auto& s : *skills) models.push_back(s.Model);
  EXPECT_EQ(models, (std::vector<std::string>{"p--a", "p--b", "p--linked"}));
  EXPECT_EQ((*skills)[0].Dir, (dir / "extensions/p/skills/a").string());
  EXPECT_FALSE(ExtensionSkills(dir.path(), ".."));
  // The front matter holds no description, so the text falls back to the first body line that is
  // neither blank nor a heading, trimmed. The byte order mark and CRLF endings must not hide the
  // "---" markers.
  EXPECT_EQ(SkillFront("\xEF\xBB\xBF---\r\ntitle: x\r\n---\r\n# Head\r\n\r\n  First line  \r\n"), "First line");
}

}  // namespace
}  // namespace connectors
