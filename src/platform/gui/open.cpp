/*
 * Decides whether a string is a web address worth opening and, if so, starts xdg-open on it.
 * OpenWebAddress puts its argument through WebAddress first, so a refused address starts no
 * process. It then searches for the program one directory at a time and passes the trimmed address
 * as a single argument.
 */
#include "gui/open.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "base/utf8.h"

namespace gui {

std::string WebAddress(std::string_view text) {
  const std::string_view t = base::utf8::TrimSpace(text);
  if (t.empty()) return {};
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return {};
  }
  const size_t colon = t.find("://");
  if (colon == std::string_view::npos) return {};
  const std::string scheme = base::utf8::LowerASCII(t.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = t.substr(colon + 3);
  // Cutting at the first '/', '?' or '#' comes before the search for '@', so an '@' in a path is
  // not read as the end of user info. From "user@host:80/x@y" this leaves "host:80".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed host has colons of its own, so it is not cut at a port; "[]" gives close == 1
    // and is refused as empty.
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return {};
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return {};
  return std::string(t);
}

base::Status OpenWebAddress(std::string_view address) {
  const std::string url = WebAddress(address);
  if (url.empty()) return base::Fail("这个链接不能打开。", base::ErrorKind::Invalid);
  const char* path = std::getenv("PATH");
  std::string program;
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty() && program.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // never the working folder
    const std::string candidate = dir + "/xdg-open";
    if (access(candidate.c_str(), X_OK) == 0) program = candidate;
  }
  if (program.empty()) return base::Fail("找不到 xdg-open，没法打开链接。", base::ErrorKind::NotFound);
  auto pid = base::StartInGroup({program, url}, {});
  if (!pid) return tl::unexpected(pid.error());
  // Waiting reaps the child without holding up the caller. Success therefore means xdg-open was
  // started, not that a page opened.
  std::thread([p = *pid] { (void)base::WaitProcess(p); }).detach();
  return {};
}

}  // namespace gui
