/*
 * Pins the choice of data folder, the root and folder-name checks, the JSON writer and folder
 * lister, ID allocation and the name patterns. Tests that need files work in temporary folders,
 * and the table tests print the input of a failing case. Dir is tested with plain values; only the
 * Resolve test goes through the real process environment.
 */
#include "store/disk.h"

#include <gtest/gtest.h>

#include "store/dir.h"
#include "store/ids.h"
#include "store/patterns.h"
#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;

TEST(Dir, EnvironmentValueWins) {
  struct Case {
    std::string env;
    std::string want;
  };
  const Case cases[] = {
      {" /tmp/k ", "/tmp/k"},
      {"data", "data"},                     // neither cleaned nor made absolute
      {"\xE3\x80\x80/tmp/x\t", "/tmp/x"},   // Unicode white space is trimmed too
      {"   ", "/home/u/.kolvane"},           // blanks only count as unset
      {"", "/home/u/.kolvane"},
  };
  // The executable's path has no build component, so an unset value must fall through to the home
  // folder.
  for (const auto& c : cases)
    EXPECT_EQ(Dir("/work", "/usr/bin/kolvane", "/home/u", c.env).string(), c.want) << "[" << c.env << "]";
}

TEST(Dir, SourceTreeRuns) {
  ts::TempDir tree;
  // An empty marker is enough, because moduleRoot only asks whether the entry exists.
  ts::WriteFile(tree / std::string(kProjectFile), "");
  fs::create_directories(tree / "src" / "deep");
  const std::string root = tree.path().string();
  struct Case {
    std::string wd;
    std::string exe;
    std::string want;
  };
  // The third case has ".." and a trailing slash, which moduleRoot must normalise before it
  // climbs. In the last one the executable does count as a source tree run, but the climb from "/"
  // finds no marker, so the home folder is used.
  const Case cases[] = {
      {root, root + "/build/kolvane", root + "/.kolvane"},
      {root + "/src/deep", root + "/build123/app/kolvane", root + "/.kolvane"},
      {root + "/src/deep/../deep/", root + "/build/kolvane", root + "/.kolvane"},
      {root, root + "/build12a/kolvane", "/home/u/.kolvane"},  // not the build folder
      {root, root + "/mybuild/kolvane", "/home/u/.kolvane"},
      {root, "", "/home/u/.kolvane"},                          // executable unknown
      {"/", root + "/build/kolvane", "/home/u/.kolvane"},      // no project file above
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.wd, c.exe, "/home/u", "").string(), c.want) << c.wd << " " << c.exe;
  EXPECT_EQ(moduleRoot(root + "/src/deep").string(), root);
  EXPECT_TRUE(moduleRoot("/").empty());
}

TEST(Dir, ResolveUsesTheEnvironment) {
  // The blanks around the value show that Resolve's result has been through Dir's trimming.
  ts::ScopedEnv env("KOLVANE_HOME", " /tmp/k-resolve ");
  auto r = Resolve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->string(), "/tmp/k-resolve");
}

TEST(CheckID, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Only "." and ".." are refused among the dot names, so "..." passes. The NUL case needs its
  // explicit length: a plain literal would end at the NUL and become the valid "a".
  const Case cases[] = {
      {"bot-abcdefgh", true}, {"a..b", true}, {"...", true}, {"中文", true},
      {"", false}, {".", false}, {"..", false}, {" a", false}, {"a ", false}, {"a\xE3\x80\x80", false},
      {"a/b", false}, {"a\\b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto s = checkID(c.id);
    EXPECT_EQ(s.has_value(), c.ok) << "[" << c.id << "]";
    if (!s) EXPECT_EQ(s.error().message, "这个标识不能当作文件夹名称。");
  }
  EXPECT_FALSE(checkRoot(""));
  EXPECT_EQ(checkRoot("").error().message, "还没有配置目录。");
  EXPECT_TRUE(checkRoot("  "));
}

TEST(Disk, BrokenNamesTheRelativePath) {
  EXPECT_EQ(broken("settings.json").message, "settings.json 无法读取。");
  EXPECT_EQ(brokenAt("/data", "/data/threads/dm-x/thread.json").message, "threads/dm-x/thread.json 无法读取。");
}

TEST(Disk, WriteJSONAndListing) {
  ts::TempDir dir;
  Json v = Json::object();
  // These characters must reach the file as they are, not as escape sequences.
  v["name"] = "<b>&";
  ASSERT_TRUE(writeJSON(dir / "a.json", v));
  EXPECT_EQ(ts::ReadFile(dir / "a.json"), "{\n  \"name\": \"<b>&\"\n}\n");
  EXPECT_EQ(ts::Mode(dir / "a.json"), 0644u);

  // Of these entries only "real" is a visible, genuine folder: ".dot" is hidden, "plain" is a
  // file, and "link" counts only when links are followed.
  fs::create_directories(dir / "l" / ".dot");
  fs::create_directories(dir / "l" / "real");
  fs::create_directories(dir / "target");
  ts::WriteFile(dir / "l" / "plain", "x");
  fs::create_directory_symlink(dir / "target", dir / "l" / "link");
  auto plain = listDirs(dir / "l");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"real"});
  auto followed = collectDirs(dir / "l", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, (std::vector<std::string>{"link", "real"}));
  // The trailing space fails checkID, and this one name makes the whole listing fail although
  // "real" is still fine.
  fs::create_directories(dir / "l" / "bad ");
  auto bad = listDirs(dir / "l");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "这个标识不能当作文件夹名称。");
}

TEST(Ids, FolderIDs) {
  int tries = 0;
  // Reporting every candidate as taken forces NewFolderID to give up, which it must do after eight
  // tries.
  auto none = NewFolderID("bot-", [&](const std::string&) {
    ++tries;
    return true;
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "没能分配编号。");
  EXPECT_EQ(tries, 8);

  for (int i = 0; i < 50; ++i) {
    auto id = NewFolderID("chat-");
    ASSERT_TRUE(id);
    // Five characters of "chat-" plus eight random letters make 13.
    ASSERT_EQ(id->size(), 13u);
    EXPECT_EQ(id->substr(0, 5), "chat-");
    for (char c : id->substr(5)) EXPECT_TRUE(c >= 'a' && c <= 'z');
  }

  ts::TempDir root;
  // Every id but the last is taken through threads/dm-<id> alone.
  std::vector<std::string> seen;
  // The callback calls no candidate taken, but creates the dm- folder for the first two. The third
  // gets none, so the search can end there.
  auto id = NewBotID(root.path(), [&](const std::string& candidate) {
    seen.push_back(candidate);
    if (seen.size() < 3) fs::create_directories(root / "threads" / ("dm-" + candidate));
    return false;
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, seen.back());
  EXPECT_FALSE(dirExists({root.path(), "threads", "dm-" + *id}) && seen.size() == 1);
  EXPECT_FALSE(dirExists({}));
  EXPECT_FALSE(dirExists({"", "x"}));
  // The threads folder exists because the callback created it along with the first dm- folder.
  EXPECT_TRUE(dirExists({root.path(), "threads"}));
}

TEST(Patterns, Names) {
  EXPECT_TRUE(re2::RE2::FullMatch("image-12.png", imageNamePattern()));
  EXPECT_TRUE(re2::RE2::FullMatch("gen-1.jpeg", imageNamePattern()));
  // Ten digits are too many for the pattern, while the two digits of "image-12.png" are accepted.
  EXPECT_FALSE(re2::RE2::FullMatch("image-1234567890.png", imageNamePattern()));
  EXPECT_TRUE(re2::RE2::FullMatch("vid-3.webm", videoNamePattern()));
  std::string name, rest, def;
  // FullMatch fills its arguments in group order, so rest has to take the second group for def to
  // receive the third.
  EXPECT_TRUE(re2::RE2::FullMatch("${TOKEN:-abc}", placeholderPattern(), &name, &rest, &def));
  EXPECT_EQ(name, "TOKEN");
  EXPECT_EQ(def, "abc");
}

}  // namespace
}  // namespace store
