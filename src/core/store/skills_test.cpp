/*
 * Runs the skill linking against real folders, links and files below a temporary folder. The
 * SkillLinks fixture points HOME there, so defaultSkillRoots yields roots that each case can fill,
 * empty or spoil. Some cases go through Prepare, which takes its roots from the replaceable
 * skillRoots, and others call linkSkills directly with a chosen list. Results are read back
 * without following links, because a dangling link and a missing entry must not look alike.
 */
#include "store/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "store/prepare.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string errorOf(const base::Status& s) { return s ? "" : s.error().message; }

void makeSkill(const fs::path& dir) { WriteFile(dir / "SKILL.md", "---\nname: x\n---\n"); }

// The link's raw target, or "" when the entry is no link.
std::string linkOf(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return "";
  return fs::read_symlink(p, ec).string();
}

// lstat gives the number of the entry itself, not of a link's target, so comparing it before and
// after shows whether the user's entry was replaced.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// A data folder and a home folder of its own, so the default roots never reach the real home.
class SkillLinks : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: the paths build on tmp, and env needs home to
  // be ready.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = tmp / "data";
  fs::path skills = data / "skills";
  ScopedEnv env{"HOME", home.c_str()};

  fs::path root(std::string_view tool) { return home / ("." + std::string(tool)) / "skills"; }
};

TEST_F(SkillLinks, FirstRootWinsAndMovesWhenItGoesUserEntriesStay) {
  makeSkill(root("claude") / "review");
  makeSkill(root("codex") / "review");
  makeSkill(root("agents") / "mine");  // clashes with the user's own folder
  makeSkill(root("grok") / "theirs");  // clashes with the user's own link
  makeSkill(skills / "mine");
  makeSkill(tmp / "elsewhere" / "theirs");
  fs::create_directories(skills);
  fs::create_symlink(tmp / "elsewhere" / "theirs", skills / "theirs");
  ino_t mineInode = inode(skills / "mine");
  ino_t theirsInode = inode(skills / "theirs");

  ASSERT_TRUE(Prepare(data)) << errorOf(Prepare(data));
  // .claude comes before .codex in the default roots, so its copy wins.
  EXPECT_EQ(linkOf(skills / "review"), (root("claude") / "review").string());

  // The link now dangles, but its target's parent is still one of the roots. That makes it
  // managed, and it moves on to the .codex copy.
  fs::remove_all(root("claude") / "review");
  ASSERT_TRUE(Prepare(data));
  EXPECT_EQ(linkOf(skills / "review"), (root("codex") / "review").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / (std::string(kSkillLinkTempPrefix) + "review"))));

  fs::remove_all(root("codex") / "review");
  ASSERT_TRUE(Prepare(data));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "review")));  // gone from every root

  // The same-named skills under .agents and .grok must have touched neither the user's folder nor
  // the user's link.
  EXPECT_EQ(linkOf(skills / "mine"), "");
  EXPECT_EQ(inode(skills / "mine"), mineInode);
  EXPECT_EQ(linkOf(skills / "theirs"), (tmp / "elsewhere" / "theirs").string());
  EXPECT_EQ(inode(skills / "theirs"), theirsInode);
}

TEST_F(SkillLinks, OnlyNamedSkillFoldersAreLinked) {
  makeSkill(root("claude") / "ok");
  fs::create_directories(root("claude") / "no-skill-file");
  // SKILL.md exists here but is a folder, which dirWithSkill refuses.
  fs::create_directories(root("claude") / "skill-md-folder" / "SKILL.md");
  makeSkill(root("claude") / ".hidden");
  // The leading space is left for checkID to turn down.
  makeSkill(root("claude") / " padded");
  WriteFile(root("claude") / "plain-file", "x");
  fs::create_directories(tmp / "target");
  makeSkill(tmp / "target");
  fs::create_symlink(tmp / "target", root("claude") / "via-link");  // links to skill folders count

  ASSERT_TRUE(linkSkills(data, *defaultSkillRoots()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(skills)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "via-link"}));
  EXPECT_EQ(linkOf(skills / "via-link"), (root("claude") / "via-link").string());  // not resolved
}

TEST_F(SkillLinks, StaleManagedLinksGoOthersAndTemporaryLeftoversStay) {
  // No root exists; links into a root are ours, whatever form their target takes.
  fs::create_directories(skills);
  fs::create_symlink(root("codex") / "gone", skills / "gone");
  // Read from data/skills, "../.." leads to the temporary folder, so the cleaned target is
  // home/.cursor/skills/rel. Its parent is a root, and the link counts as managed although its
  // text is relative.
  fs::create_symlink("../../home/.cursor/skills/rel", skills / "rel");
  fs::create_symlink(tmp / "outside" / "x", skills / "outside");
  // This and the next link point into a root as well, but removal passes over names starting with
  // a dot.
  fs::create_symlink(root("codex") / "hid", skills / ".hid");
  fs::create_symlink(root("codex") / "left", skills / ".kolvane-link-left");

  ASSERT_TRUE(linkSkills(data, *defaultSkillRoots()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "gone")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "rel")));
  EXPECT_EQ(linkOf(skills / "outside"), (tmp / "outside" / "x").string());
  EXPECT_NE(linkOf(skills / ".hid"), "");
  EXPECT_NE(linkOf(skills / ".kolvane-link-left"), "");

  // The next replacement of that name clears its leftover.
  makeSkill(root("agents") / "left");
  // The .codex root does not exist, yet it stays in the list as a missing one. This link is
  // therefore managed and gets replaced, which first unlinks the leftover of the same temporary
  // name.
  fs::create_symlink(root("codex") / "left", skills / "left");
  ASSERT_TRUE(linkSkills(data, *defaultSkillRoots()));
  EXPECT_EQ(linkOf(skills / "left"), (root("agents") / "left").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / ".kolvane-link-left")));
}

TEST_F(SkillLinks, RootsOverlappingTheSkillsFolderGiveNothing) {
  makeSkill(skills / "real");
  // Were skills/sub accepted as a root, this folder would show up as a link named "inner".
  makeSkill(skills / "sub" / "inner");
  fs::create_directories(home / ".agents");
  fs::create_symlink(skills, root("agents"));  // resolves into the skills folder
  // The skills folder, a folder below it and the one above it fall to the overlap test, and the
  // blank entry is trimmed away. The last root passes those tests and is caught only when
  // discoverSkills resolves its entries.
  ASSERT_TRUE(linkSkills(data, {skills, skills / "sub", data, "  ", root("agents")}));
  EXPECT_EQ(linkOf(skills / "real"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "inner")));
}

TEST_F(SkillLinks, UnreadableRootIsLoggedAndSkipped) {
  // Opening this root, or the one below the file .claude, fails with ENOTDIR and not ENOENT. Both
  // are therefore logged and dropped, not taken for missing.
  WriteFile(root("agents"), "not a folder");
  WriteFile(home / ".claude", "not a folder either");  // the root lies under a file
  makeSkill(root("codex") / "ok");
  // A link into the skipped root is neither ours to replace nor to remove this time.
  makeSkill(root("cursor") / "kept");
  fs::create_directories(skills);
  // The .cursor root offers a skill of this name too. Because .agents was dropped from the list,
  // the link looks like the user's own and must keep its target.
  fs::create_symlink(root("agents") / "kept", skills / "kept");

  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  auto s = Prepare(data);
  // The sink holds a reference to logged, so it is taken out before an assertion can leave the
  // function.
  base::SetLogSink({});

  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ(linkOf(skills / "ok"), (root("codex") / "ok").string());
  EXPECT_EQ(linkOf(skills / "kept"), (root("agents") / "kept").string());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(root("agents").string()), std::string::npos);
  EXPECT_NE(logged[1].find(root("claude").string()), std::string::npos);
}

TEST_F(SkillLinks, FailuresAndReplaceableRoots) {
  EXPECT_EQ(errorOf(linkSkills("", {})), "还没有配置目录。");
  // A skills folder that cannot be made stops the linking.
  makeSkill(root("claude") / "x");
  WriteFile(data / "skills", "a file where the folder belongs");
  EXPECT_FALSE(linkSkills(data, *defaultSkillRoots()));

  // The roots provider is replaceable, and its failure ends the preparation.
  TempDir other;
  // skillRoots is shared by the whole program, and the second replacement captures this fixture by
  // reference. The saved provider has to be back before the test ends.
  auto saved = skillRoots;
  skillRoots = [] { return base::Result<std::vector<fs::path>>(base::Fail("no home")); };
  EXPECT_EQ(errorOf(Prepare(other.path())), "no home");
  skillRoots = [&] { return base::Result<std::vector<fs::path>>(std::vector<fs::path>{root("claude")}); };
  EXPECT_TRUE(Prepare(other.path()));
  skillRoots = saved;
  EXPECT_EQ(linkOf(other / "skills" / "x"), (root("claude") / "x").string());
}

TEST(SkillPaths, Within) {
  // "/a/bc" shares the text prefix but not the folder, and "/a/b/../c" leaves the base only once
  // it is cleaned. "/a/..b" is a sibling whose name merely begins with dots.
  struct Case {
    const char* base;
    const char* path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b", "/a/b/c", true}, {"/a/b/", "/a/b/c/../d", true},
      {"/a/b", "/a/bc", false}, {"/a/b", "/a", false},    {"/a/b", "/a/b/../c", false},
      {"/a/b", "/a/..b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.base, c.path), c.want) << c.base << " " << c.path;
}

}  // namespace
}  // namespace store
