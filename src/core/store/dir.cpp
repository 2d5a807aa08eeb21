/*
 * Picks the data folder of the process. Resolve gathers the working directory, the executable's
 * path, the home folder and KOLVANE_HOME, then hands them to Dir, which applies the precedence.
 * Dir works on the values it is given; its one look at the disk is moduleRoot's climb in search of
 * the marker file.
 */
#include "store/dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/utf8.h"

namespace store {
namespace fs = std::filesystem;

namespace {

// Bare "build" passes because the digit loop has nothing to check; "build123" passes too, while
// "build12a" and "mybuild" do not.
bool isBuildComponent(std::string_view c) {
  if (c.substr(0, kBuildFolderPrefix.size()) != kBuildFolderPrefix) return false;
  for (char ch : c.substr(kBuildFolderPrefix.size()))
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool fromSourceTree(const fs::path& executable) {
  std::string s = executable.string();
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    if (isBuildComponent(std::string_view(s).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

fs::path moduleRoot(const fs::path& workingDir) {
  fs::path dir = workingDir.lexically_normal();
  // A trailing slash survives normalisation, and the parent of "/a/" is "/a", so without stripping
  // it the same folder would be probed twice.
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  dir = s;
  for (;;) {
    struct stat st;
    if (::lstat((dir / std::string(kProjectFile)).c_str(), &st) == 0) return dir;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself and a relative path runs out into an empty one; either ends
    // the climb.
    if (parent == dir || parent.empty()) return {};
    dir = parent;
  }
}

fs::path Dir(const fs::path& workingDir, const fs::path& executable, const fs::path& home, std::string_view envValue) {
  std::string_view env = base::utf8::TrimSpace(envValue);
  if (!env.empty()) return fs::path(std::string(env));
  if (fromSourceTree(executable)) {
    fs::path root = moduleRoot(workingDir);
    if (!root.empty()) return root / std::string(kFolderName);
  }
  return home / std::string(kFolderName);
}

base::Result<fs::path> Resolve() {
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (ec) return base::Fail(base::Error("getwd: " + ec.message(), base::ErrorKind::Io));

  fs::path exe;
  char buf[4096];
  // readlink adds no terminating NUL, so the length comes from n. On failure exe stays empty,
  // which fromSourceTree takes as not a source tree run.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    exe = fs::path(std::string(buf, static_cast<size_t>(n)));
    if (exe.is_relative()) exe = wd / exe;
    fs::path resolved = fs::canonical(exe, ec);
    if (!ec) exe = resolved;
  }

  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw, *res = nullptr;
    char pwbuf[4096];
    if (getpwuid_r(getuid(), &pw, pwbuf, sizeof pwbuf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
      home = res->pw_dir;
    else
      return base::Fail("$HOME is not defined", base::ErrorKind::NotFound);
  }
  const char* env = std::getenv("KOLVANE_HOME");
  return Dir(wd, exe, home, env ? env : "");
}

}  // namespace store
