/*
 * Checks the desktop entry from its quoting up to a real launch, then the registration of the
 * scheme and the folders the program uses. Files go to temporary folders and environment variables
 * are overridden per test, so the expectations do not depend on the user's own setup. The tests
 * that need gio or xdg-mime run the real tool and are skipped where it is not installed.
 */
#include "desktop/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "desktop/paths.h"
#include "testing/support.h"

namespace desktop {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(DesktopEntry, ExecQuotesEveryPathAnEntryCanCarry) {
  // Pairs of a raw path and its form in the file. A percent sign alone is doubled without bringing
  // quotes, while a single quote brings quotes but no backslash.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/kolvane", "/usr/bin/kolvane"},
      {"/opt/my apps/kolvane", R"("/opt/my apps/kolvane")"},
      {R"(/tmp/a"b/k)", R"("/tmp/a\\"b/k")"},
      {"/tmp/$HOME/`x`/k", R"("/tmp/\\$HOME/\\`x\\`/k")"},
      {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
      {"/tmp/100%/k", "/tmp/100%%/k"},
      {"/tmp/100% sure/k", R"("/tmp/100%% sure/k")"},
      {"/tmp/a'b/k", R"("/tmp/a'b/k")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExecQuote(in), want) << in;
  // A control character makes the whole entry fail instead of being escaped.
  EXPECT_FALSE(DesktopEntryText("/tmp/new\nline"));
  auto text = DesktopEntryText("/opt/k o/kolvane");
  ASSERT_TRUE(text);
  // The newlines in the searched text pin the key to the start of its line and the value to the
  // end of it.
  EXPECT_NE(text->find("\nExec=\"/opt/k o/kolvane\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/kolvane;\n"), std::string::npos);
  EXPECT_NE(text->find("\nName=Kolvane\n"), std::string::npos);
}

// GLib's launcher (gio) takes the written entry and starts the program with the link, also
// when the program's path holds a percent sign (which GLib refuses as an Exec program).
TEST(DesktopEntry, GLibLaunchesTheEntryWhateverThePath) {
  const fs::path gio = FindProgram("gio");
  if (gio.empty()) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  TempDir tmp;
  testing_support::LogCapture log;
  // "100% sure" needs the env wrapper and quotes together; "a%u" would have the link put into the
  // path if its percent sign were not doubled.
  for (const std::string dir : {"plain", "100%", "100% sure", "a%u"}) {
    const fs::path exe = tmp / dir / "kolvane";
    const fs::path out = tmp / "ran.txt";
    // Without this, the file of the round before would end the wait below at once and pass for
    // this round's result.
    fs::remove(out);
    testing_support::WriteFile(exe, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() + "'\n");
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    // The data folder is the same in each round, so the entry is rewritten for the new path.
    auto w = InstallDesktopEntry(tmp / "data", exe);
    ASSERT_TRUE(w) << w.error().message;
    base::RunSpec spec;
    spec.argv = {gio.string(), "launch", (tmp / "data/applications/kolvane.desktop").string(), "kolvane://x?y=1"};
    std::string said;
    spec.output = [&said](std::string_view chunk) { said.append(chunk); };
    auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(20)), spec);
    ASSERT_TRUE(r.exited) << dir;
    EXPECT_EQ(r.exitCode, 0) << dir << ": " << said;
    // gio returns once the program started; it writes its argument a moment later.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(out), "kolvane://x?y=1") << dir;
  }
  // The wrapped paths are named in the log.
  int named = 0;
  for (const auto& l : log.lines())
    if (l.find("程序路径里有 %") != std::string::npos) ++named;
  // Three of the four folder names hold a percent sign, and each of those installs logs its path.
  EXPECT_GE(named, 3);
}

TEST(DesktopEntry, FilesAreWrittenOnlyWhenTheirBytesOrModeChange) {
  TempDir tmp;
  auto w = InstallDesktopEntry(tmp.path(), "/opt/kolvane/kolvane");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->entry);
  EXPECT_TRUE(w->icon);
  const auto entry = tmp / "applications/kolvane.desktop";
  const auto icon = tmp / "icons/hicolor/256x256/apps/kolvane.png";
  EXPECT_EQ(testing_support::Mode(entry), 0644u);
  // A PNG file starts with one non-text byte, followed by these three letters.
  EXPECT_EQ(ReadFile(icon).substr(1, 3), "PNG");
  struct stat before;
  ASSERT_EQ(stat(entry.c_str(), &before), 0);

  w = InstallDesktopEntry(tmp.path(), "/opt/kolvane/kolvane");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->entry);
  EXPECT_FALSE(w->icon);
  struct stat after;
  // An equal inode number shows that the file was not swapped for a new one with the same content.
  ASSERT_EQ(stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even replaced

  // A moved program rewrites the entry only; a changed mode is put right.
  w = InstallDesktopEntry(tmp.path(), "/elsewhere/kolvane");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->entry);
  EXPECT_FALSE(w->icon);
  // The icon's bytes stay equal here, so only the mode comparison can cause the rewrite.
  ASSERT_EQ(chmod(icon.c_str(), 0600), 0);
  w = InstallDesktopEntry(tmp.path(), "/elsewhere/kolvane");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->icon);
  EXPECT_EQ(testing_support::Mode(icon), 0644u);
}

TEST(DesktopEntry, RegistersAsTheSchemesDefaultHandler) {
  if (FindProgram("xdg-mime").empty()) GTEST_SKIP() << "xdg-utils is not installed";
  TempDir tmp;
  // HOME and the XDG folders point into the temporary folder, so that xdg-mime changes the
  // association there and not in the user's own settings.
  testing_support::ScopedEnv home("HOME", tmp.path().c_str());
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").c_str());
  testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  // xdg-mime looks at these variables to recognise the desktop it runs under, which would make the
  // result depend on the machine.
  testing_support::ScopedEnv de("XDG_CURRENT_DESKTOP", nullptr);
  testing_support::ScopedEnv session("DESKTOP_SESSION", nullptr);
  // The entry goes into the folder XDG_DATA_HOME names and exists before it is registered.
  ASSERT_TRUE(InstallDesktopEntry(tmp / "data", "/opt/kolvane/kolvane"));
  auto st = RegisterSchemeHandler(base::Context::Background());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_NE(ReadFile(tmp / "config/mimeapps.list").find("x-scheme-handler/kolvane=kolvane.desktop"), std::string::npos);
}

TEST(DesktopEntry, FoldersFollowTheBaseDirectoryRules) {
  testing_support::ScopedEnv home("HOME", "/home/u");
  {
    // The base directory rules accept absolute paths only, so the default below HOME is expected
    // here, while the absolute state folder is taken as given.
    testing_support::ScopedEnv d("XDG_DATA_HOME", "relative/ignored");
    testing_support::ScopedEnv s("XDG_STATE_HOME", "/st");
    EXPECT_EQ(DataHome().value(), "/home/u/.local/share");
    EXPECT_EQ(StateHome().value(), "/st");
  }
  // An empty value counts like a missing one, and the fallback lies directly in /tmp.
  testing_support::ScopedEnv r("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(RuntimeDir().parent_path(), "/tmp");
}

TEST(DesktopEntry, TheInstanceFolderStandsInASessionsRuntimeFolderOrInOneOfOurOwn) {
  // A session's runtime folder is taken as it is.
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "run");
  // Mode 0750 is looser than private; the group bit must still be there after InstanceDir, which
  // shows that a session's folder is not tightened.
  fs::permissions(tmp / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  {
    const std::string run = (tmp / "run").string();
    testing_support::ScopedEnv r("XDG_RUNTIME_DIR", run.c_str());
    auto dir = InstanceDir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, tmp / "run" / "kolvane");
    EXPECT_NE(fs::status(tmp / "run").permissions() & fs::perms::group_read, fs::perms::none);
  }
  // Without one (su, ssh, a minimal session) ours in /tmp is made, private to the user.
  testing_support::ScopedEnv r("XDG_RUNTIME_DIR", "");
  auto dir = InstanceDir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, RuntimeDir() / "kolvane");
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(lstat(RuntimeDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  // No permission bit may be left for group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace desktop
