/*
 * Runs start-up preparation against real files in a temporary folder. Most tests plant older or
 * existing files, call Prepare and then compare contents, modes and which paths remain; a few call
 * HoldFolder, mergeProviders or writeNew directly. The fixture gives each test its own data folder
 * and points HOME into the same temporary tree. Expected error texts are spelled out in full, so a
 * changed message fails here.
 */
#include "store/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/json.h"
#include "store/disk.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Gives an empty string on success, so comparing with "" prints the actual message when a step
// fails.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().message; }

// Every entry under dir with its kind, mode, content or link target and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself instead of its target, which the S_ISLNK branch below depends
    // on.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The nanosecond time exposes a file that was rewritten with identical bytes, which content
    // alone would not show.
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) v += ReadFile(it->path());
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(dir).string()] = v;
  }
  return out;
}

// The defaulted comparison lets whole vectors be checked at once, order included.
struct Provider {
  std::string id, key;
  bool operator==(const Provider&) const = default;
};

// Needs text under both "id" and "apiKey" in each entry, so it suits a providers.json that the
// program has written, not a sparse hand-made one.
std::vector<Provider> providersIn(const fs::path& root) {
  auto j = base::ParseJSON(ReadFile(root / "providers.json"));
  std::vector<Provider> out;
  for (const auto& p : (*j)["providers"]) out.push_back({p["id"].get<std::string>(), p["apiKey"].get<std::string>()});
  return out;
}

// In the order of the built-in document, since the tests compare order as well as content.
const std::vector<std::string> kBuiltinIDs{"deepseek", "claude", "openai", "grok", "glm", "minimax", "moonshot"};

class PrepareFolder : public ::testing::Test {
 protected:
  // Must be declared before root and home, which are built from it; members are initialized in
  // declaration order.
  TempDir tmp;
  fs::path root = tmp / "data";
  ScopedEnv home{"HOME", (tmp / "home").c_str()};
};

TEST_F(PrepareFolder, EmptyFolderGetsTheLayoutAndASecondRunChangesNothing) {
  // Gives the link step one skill to find under the redirected HOME, which the symlink check below
  // relies on.
  WriteFile(tmp / "home" / ".claude" / "skills" / "notes" / "SKILL.md", "x");
  ASSERT_TRUE(Prepare(root)) << errorOf(Prepare(root));

  EXPECT_EQ(ReadFile(root / "settings.json"), "{\n  \"preventSleep\": false\n}\n");
  EXPECT_EQ(Mode(root / "settings.json"), 0644u);
  EXPECT_EQ(ReadFile(root / "providers.json"), kBuiltinProvidersDoc);
  EXPECT_EQ(Mode(root / "providers.json"), 0600u);
  for (const char* d : {"", "skills", "bots", "threads", "extensions"}) EXPECT_EQ(Mode(root / d), 0700u) << d;
  // symlink_status does not follow the link, so this proves that a link was made and not a copied
  // folder.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "skills" / "notes")));

  // Equal snapshots show that the second run neither rewrote, added nor removed anything.
  auto before = snapshot(root);
  ASSERT_TRUE(Prepare(root));
  EXPECT_EQ(snapshot(root), before);
}

// Killed atomic replacements leave ".tmp-" files beside the records; the next start removes them,
// and nothing else that happens to share the name's start.
TEST_F(PrepareFolder, AFolderHeldByOneProgramIsRefusedToTheNext) {
  // The lock belongs to the opened folder: a second hold (here through a second opening in this
  // process, as a second program would) is refused, another folder is not.
  const fs::path root = tmp / "kolvane";
  // Prepare has not run in this test, so the folder checked on the next line is made by HoldFolder
  // itself.
  ASSERT_TRUE(HoldFolder(root));
  EXPECT_TRUE(fs::is_directory(root));
  auto again = HoldFolder(root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, std::string(kFolderInUseText) + root.string());
  // The first lock is still held at this point, which shows that the refusal is tied to one folder
  // and not to the process.
  EXPECT_TRUE(HoldFolder(tmp / "other"));
}

TEST_F(PrepareFolder, StaleTemporariesOfAtomicWritesAreRemoved) {
  // The first run builds the layout; the files planted afterwards are what the second run has to
  // sweep.
  ASSERT_EQ(errorOf(Prepare(root)), "");
  // One leftover for each level that is swept: the root, a bot, a group, a chat, the pauses folder
  // and a folder inside it.
  const std::vector<std::string> stale{".tmp-0a1b2c3d4e",
                                       "bots/bot-a/.tmp-1111111111",
                                       "threads/group-a/.tmp-2222222222",
                                       "threads/group-a/chats/chat-a/.tmp-3333333333",
                                       "pauses/.tmp-4444444444",
                                       "pauses/cp/.tmp-5555555555"};
  // The first path has the same name prefix but lies in a bot's workspace, where the sweep must
  // not reach. The others are ordinary records next to the leftovers.
  const std::vector<std::string> kept{"bots/bot-a/workspace/.tmp-mine", "bots/bot-a/bot.json",
                                      "threads/group-a/chats/chat-a/chat.json", "pauses/holds.json"};
  for (const auto& rel : stale) WriteFile(root / rel, "{");
  for (const auto& rel : kept) WriteFile(root / rel, "{}");
  // A folder with the prefix must survive too, as only files are swept.
  fs::create_directories(root / "bots" / "bot-a" / ".tmp-folder");
  ASSERT_EQ(errorOf(Prepare(root)), "");
  for (const auto& rel : stale) EXPECT_FALSE(fs::exists(root / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_TRUE(fs::is_directory(root / "bots" / "bot-a" / ".tmp-folder"));
}

TEST_F(PrepareFolder, BuiltinDocumentIsWhatTheProviderWriterWouldWrite) {
  auto j = base::ParseJSON(kBuiltinProvidersDoc);
  ASSERT_TRUE(j);
  // Parsing and writing the document again must give the same bytes, so a later save of unchanged
  // built-ins does not alter the file's layout.
  EXPECT_EQ(marshalUTF8(*j, 2) + "\n", kBuiltinProvidersDoc);
  auto list = BuiltinProviders();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& p : *list) {
    ids.push_back(p.ID);
    EXPECT_FALSE(p.HasKey);
    EXPECT_TRUE(p.Models.empty());
    EXPECT_EQ(p.Mode, p.ID == "grok" ? "account" : "byok");
    // grok is the one account entry and has an empty base URL, so it is exempt from the https
    // check.
    if (p.ID != "grok") EXPECT_EQ(p.BaseURL.rfind("https://", 0), 0u) << p.ID;
  }
  EXPECT_EQ(ids, kBuiltinIDs);
}

TEST_F(PrepareFolder, ExistingFilesAreKeptProvidersModeTightened) {
  WriteFile(root / "settings.json", "{\"preventSleep\": true}\n");
  WriteFile(root / "providers.json", "{\"providers\": []}\n");
  // Loosened on purpose, so that the 0600 expected below can only come from Prepare.
  fs::permissions(root / "providers.json", fs::perms(0644));
  ASSERT_TRUE(Prepare(root));
  EXPECT_EQ(ReadFile(root / "settings.json"), "{\"preventSleep\": true}\n");
  // An empty provider list is a valid user choice and is not refilled with the built-ins.
  EXPECT_EQ(ReadFile(root / "providers.json"), "{\"providers\": []}\n");
  EXPECT_EQ(Mode(root / "providers.json"), 0600u);
}

TEST_F(PrepareFolder, OlderKeysAloneFillTheBuiltinProviders) {
  // With no catalog and no providers.json, the built-ins are the base. glm and deepseek fill
  // existing entries, alpha and zeta are appended in byte order although zeta comes first in the
  // file, and blank trims to nothing and is dropped.
  WriteFile(root / "providers" / "secrets.json",
            R"({"zeta": " z ", "glm": " g-key\n", "alpha": "a", "blank": "  ", "deepseek": "d"})");
  // A hidden file does not count as user content, so the folder is still expected to disappear.
  WriteFile(root / "providers" / ".DS_Store", "");
  ASSERT_TRUE(Prepare(root)) << errorOf(Prepare(root));

  std::vector<Provider> want;
  for (const auto& id : kBuiltinIDs) want.push_back({id, id == "glm" ? "g-key" : id == "deepseek" ? "d" : ""});
  want.push_back({"alpha", "a"});
  want.push_back({"zeta", "z"});
  EXPECT_EQ(providersIn(root), want);
  EXPECT_EQ(Mode(root / "providers.json"), 0600u);
  EXPECT_FALSE(fs::exists(root / "providers"));
}

TEST_F(PrepareFolder, OlderCatalogMergesWithoutReplacingStoredKeys) {
  // deepseek keeps "kept" over the older "other", glm has only a blank key and takes "g", and
  // custom comes from the catalog and takes "c".
  WriteFile(root / "providers.json",
            R"({"providers": [{"id": "deepseek", "apiKey": "kept"}, {"id": "glm", "apiKey": " "}]})");
  WriteFile(root / "providers" / "catalog.json",
            R"({"providers": [{"id": "glm"}, {"id": "custom", "name": "Mine", "baseUrl": "https://x.test/v1"}]})");
  WriteFile(root / "providers" / "secrets.json", R"({"deepseek": "other", "glm": "g", "custom": "c"})");
  // A visible file that the conversion does not know keeps the folder alive after both older files
  // are gone.
  WriteFile(root / "providers" / "notes.txt", "the user's");
  ASSERT_TRUE(Prepare(root));
  EXPECT_EQ(providersIn(root), (std::vector<Provider>{{"deepseek", "kept"}, {"glm", "g"}, {"custom", "c"}}));
  EXPECT_FALSE(fs::exists(root / "providers" / "catalog.json"));
  EXPECT_FALSE(fs::exists(root / "providers" / "secrets.json"));
  EXPECT_TRUE(fs::exists(root / "providers" / "notes.txt"));

  // The catalog alone is the base list.
  auto merged = mergeProviders(false, {}, true, {{.ID = "a"}, {.ID = "b", .APIKey = "x"}}, {{"b", "y"}, {"c", " "}});
  // "b" keeps its own "x" over the "y" in the keys, and the blank key of "c" adds no entry, which
  // leaves two.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].ID, "a");
  EXPECT_EQ(merged[1].APIKey, "x");
}

// The cases cover a key that is not text, cut-off JSON, a skill catalog still in use, an object
// where a list belongs and a server that is not an object. Each must give its own message.
TEST_F(PrepareFolder, UnreadableOlderFilesStopAndStay) {
  struct Case {
    const char* file;
    const char* content;
    const char* want;
  } cases[] = {
      {"providers/secrets.json", R"({"glm": 3})", "providers/secrets.json 无法读取。"},
      {"providers/catalog.json", "{", "providers/catalog.json 无法读取。"},
      {"skills/catalog.json", R"({"skills": [{"name": "x"}]})",
       "skills/catalog.json 里还有技能链接，先改成 skills/ 下的文件夹。"},
      {"skills/catalog.json", R"({"skills": {}})", "skills/catalog.json 无法读取。"},
      {"mcp/catalog.json", R"({"servers": [1]})", "mcp/catalog.json 无法读取。"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so a file left by one cannot stop the next one early.
    TempDir t;
    WriteFile(t / c.file, c.content);
    EXPECT_EQ(errorOf(Prepare(t.path())), c.want) << c.file;
    // The refused file must be byte for byte what the user had.
    EXPECT_EQ(ReadFile(t / c.file), c.content) << c.file;
  }
  // A blank path is refused before any folder is created, so no directory named with spaces
  // appears.
  EXPECT_EQ(errorOf(Prepare("  ")), "还没有配置目录。");
  EXPECT_EQ(errorOf(Prepare("")), "还没有配置目录。");
}

TEST_F(PrepareFolder, EmptySkillsCatalogIsDeleted) {
  WriteFile(root / "skills" / "catalog.json", R"({"skills": []})");
  ASSERT_TRUE(Prepare(root));
  EXPECT_FALSE(fs::exists(root / "skills" / "catalog.json"));
}

TEST_F(PrepareFolder, OlderMCPCatalog) {
  // Without mcp.json the older servers become it, keys sorted.
  WriteFile(root / "mcp" / "catalog.json", R"({"servers": [{"name": "文件", "id": "fs", "command": "x"}]})");
  ASSERT_TRUE(Prepare(root));
  // Compared as exact text to pin the sorted keys, the two-space indent, the unescaped non-ASCII
  // name and the final newline.
  EXPECT_EQ(ReadFile(root / "mcp.json"),
            "{\n  \"servers\": [\n    {\n      \"command\": \"x\",\n      \"id\": \"fs\",\n      \"name\": \"文件\"\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(Mode(root / "mcp.json"), 0644u);
  EXPECT_FALSE(fs::exists(root / "mcp"));

  // Servers already present leave mcp.json as it was; a folder with the user's file stays.
  std::string current = R"({"servers": [{"id": "fs", "z": 1, "a": 2}]})";
  // Compact and with unsorted keys, so any rewrite of the file would change it and fail the
  // comparison below.
  WriteFile(root / "mcp.json", current);
  WriteFile(root / "mcp" / "catalog.json", R"({"servers": [{"id": "fs", "command": "y"}]})");
  WriteFile(root / "mcp" / "readme", "x");
  ASSERT_TRUE(Prepare(root));
  EXPECT_EQ(ReadFile(root / "mcp.json"), current);
  EXPECT_FALSE(fs::exists(root / "mcp" / "catalog.json"));
  EXPECT_TRUE(fs::exists(root / "mcp" / "readme"));

  // New ids and servers without one are appended after the current ones.
  WriteFile(root / "mcp" / "catalog.json", R"({"servers": [{"id": "web"}, {"id": " ", "b": 1}, {"id": "fs"}]})");
  ASSERT_TRUE(Prepare(root));
  auto j = base::ParseJSON(ReadFile(root / "mcp.json"));
  // fs is a duplicate and is skipped, while the blank id counts as none and is appended. Because
  // something was added, the whole file is rewritten, which also sorts the keys of the existing fs
  // server.
  EXPECT_EQ(marshalUTF8(*j), R"({"servers":[{"a":2,"id":"fs","z":1},{"id":"web"},{"b":1,"id":" "}]})");
}

TEST_F(PrepareFolder, EmptyDashscopeEntryIsDropped) {
  // Only the dashscope entry with a blank key goes. The one with key "k" stays, and so does glm,
  // whose missing key reads back as an empty string.
  WriteFile(root / "providers.json",
            R"({"providers": [{"id": "dashscope", "apiKey": " "}, {"id": "glm"}, {"id": "dashscope", "apiKey": "k"}]})");
  ASSERT_TRUE(Prepare(root));
  EXPECT_EQ(providersIn(root), (std::vector<Provider>{{"glm", ""}, {"dashscope", "k"}}));
}

TEST_F(PrepareFolder, WriteNewNeverReplaces) {
  fs::create_directories(root);
  ASSERT_TRUE(writeNew(root / "f", "one", 0600));
  // Finding the name taken is success, not an error, and neither the text nor the mode of the
  // existing file changes.
  ASSERT_TRUE(writeNew(root / "f", "two", 0644));
  EXPECT_EQ(ReadFile(root / "f"), "one");
  EXPECT_EQ(Mode(root / "f"), 0600u);
  // writeNew does not create parent folders, which is why Prepare makes the root before writing
  // the defaults.
  EXPECT_FALSE(writeNew(root / "missing" / "f", "x", 0600));
}

}  // namespace
}  // namespace store
