/*
 * Works out the user's folders from the environment, with the home folder as the base for
 * defaults. The data, state and config folders share UnderHome, which needs HomeDir only when its
 * variable gives no absolute path. InstanceDir builds on RuntimeDir and passes the /tmp fallback
 * through PrivateFolder before handing out a path below it.
 */
#include "desktop/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace desktop {
namespace {

// An absolute value of the variable, or empty.
fs::path AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};
  return fs::path(v);
}

base::Result<fs::path> UnderHome(const char* var, const char* rel) {
  if (fs::path p = AbsoluteEnv(var); !p.empty()) return p;
  auto home = HomeDir();
  if (!home) return home;
  return *home / rel;
}

}  // namespace

base::Result<fs::path> HomeDir() {
  if (fs::path p = AbsoluteEnv("HOME"); !p.empty()) return p;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    // pw_dir points into buf, so the path has to take its own copy before buf goes out of scope.
    return fs::path(found->pw_dir);
  }
  return base::Fail("找不到用户的主目录。", base::ErrorKind::NotFound);
}

base::Result<fs::path> DataHome() { return UnderHome("XDG_DATA_HOME", ".local/share"); }
base::Result<fs::path> StateHome() { return UnderHome("XDG_STATE_HOME", ".local/state"); }
base::Result<fs::path> ConfigHome() { return UnderHome("XDG_CONFIG_HOME", ".config"); }

fs::path RuntimeDir() {
  if (fs::path p = AbsoluteEnv("XDG_RUNTIME_DIR"); !p.empty()) return p;
  return fs::path("/tmp") / ("kolvane-" + std::to_string(getuid()));
}

base::Result<fs::path> InstanceDir() {
  const fs::path runtime = RuntimeDir();
  if (AbsoluteEnv("XDG_RUNTIME_DIR").empty()) {
    if (auto ok = PrivateFolder(runtime); !ok) return tl::unexpected(ok.error());
  }
  return runtime / "kolvane";
}

base::Status PrivateFolder(const fs::path& dir) {
  // A folder that already exists is no failure here; the checks below decide whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("建不开", dir.string(), errno));
  struct stat st;
  // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test instead of
  // passing as its target.
  if (lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("看不到", dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return base::Fail("目录 " + dir.string() + " 不属于当前用户，不能用。", base::ErrorKind::Invalid);
  }
  // Reached only for a folder this user owns. Mode 0755, for example, leaves 055 under the mask
  // and is cut to 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::ErrnoError("改不了权限", dir.string(), errno));
  }
  return base::Ok();
}

}  // namespace desktop
