#include "desktop/reveal.h"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"
#include "base/process.h"
#include "desktop/entry.h"
#include "desktop/uri.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Asks the file manager to show the file selected; false when none takes the request.
bool ShowItems(const std::string& uri) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*conn, kFileManager, kFileManagerPath);
    proxy->callMethod("ShowItems")
        .onInterface(kFileManager)
        .withTimeout(kRevealCallTimeout)
        .withArguments(std::vector<std::string>{uri}, std::string());
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Starts xdg-open on the folder; the caller reaps it.
base::Result<pid_t> OpenFolder(const fs::path& folder) {
  const fs::path program = FindProgram("xdg-open");
  if (program.empty()) return base::Fail("找不到文件管理器，也找不到 xdg-open。", base::ErrorKind::NotFound);
  return base::StartInGroup({program.string(), folder.string()}, {});
}

}  // namespace

base::Status Reveal(const fs::path& file, std::function<void(base::Status)> done) {
  if (file.empty()) return base::Fail("没有要显示的文件。", base::ErrorKind::Invalid);
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec).lexically_normal();
  if (ec) return base::Fail(base::ErrnoError("absolute", file.string(), ec.value()));
  // The entry itself: a link is shown as the link, also when it leads nowhere.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return base::Fail(base::ErrnoError("stat", path.string(), ec ? ec.value() : ENOENT));
  }
  // The parent of "/a/b" is "/a"; of "/" it is "/" again.
  fs::path folder = path.has_relative_path() ? path.parent_path() : path;
  std::thread([uri = FileUri(path), folder = std::move(folder),
               done = std::move(done)] {
    if (ShowItems(uri)) {
      if (done) done(base::Ok());
      return;
    }
    auto pid = OpenFolder(folder);
    if (!pid) base::LogCause("没能打开文件位置", pid.error().message);
    if (done) done(pid ? base::Ok() : base::Status(tl::unexpected(pid.error())));
    // xdg-open may stay until the file manager it started is closed.
    if (pid) (void)base::WaitProcess(*pid);
  }).detach();
  return base::Ok();
}

}  // namespace desktop
