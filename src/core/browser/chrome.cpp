#include "browser/chrome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "browser/error.h"
#include "cdp/cdp.h"
#include "cdp/socket.h"

namespace browser {

namespace fs = std::filesystem;

Timings& timings() {
  static Timings t;
  return t;
}

// ---- Finding the browser ----------------------------------------------------------------------

bool fileExists(std::string_view path) {
  if (base::utf8::TrimSpace(path).empty()) return false;
  struct stat st;
  if (stat(std::string(path).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::vector<std::string> chromeCandidates() {
  static const char* const names[] = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"};
  std::vector<std::string> out = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/opt/google/chrome/chrome",
                                  "/usr/bin/chromium", "/usr/bin/chromium-browser"};
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the working folder, which is no place to pick a browser from.
    if (!dir.empty() && dir.front() == '/')
      for (const char* n : names) out.push_back((fs::path(dir) / n).string());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

base::Result<std::string> FindChrome() {
  if (const char* env = std::getenv("KOLVANE_CHROME")) {
    std::string v(base::utf8::TrimSpace(env));
    if (!v.empty()) {
      if (fileExists(v)) return v;
      return say(kNoChrome);
    }
  }
  for (const auto& c : chromeCandidates())
    if (fileExists(c) && access(c.c_str(), X_OK) == 0) return c;
  return say(kNoChrome);
}

// ---- Addresses --------------------------------------------------------------------------------

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerASCII(std::string_view s) { return base::utf8::LowerASCII(s); }

// Characters a host may hold as written in a URL (besides letters, digits and non-ASCII bytes).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-._~%").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  URLParts u;
  std::string_view rest = url;
  // The scheme: a letter, then letters, digits, "+", "-" or "."; up to the first ":".
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.scheme = lowerASCII(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) != "//") {
    if (u.scheme.empty()) {
      // A relative reference: a colon in its first segment is not allowed.
      size_t colon = rest.find(':');
      if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
    }
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  u.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  for (char c : auth)
    if (!hostChar(c)) return std::nullopt;
  u.host = std::string(auth);
  std::string_view portPart;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portPart = after.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    u.hostname = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portPart = auth.substr(colon + 1);
  }
  for (char c : portPart)
    if (!isDigit(c)) return std::nullopt;
  u.port = std::string(portPart);
  return u;
}

base::Status CheckURL(std::string_view url) {
  auto u = parseURL(base::utf8::TrimSpace(url));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return say(kOnlyWeb);
  return base::Ok();
}

bool numericPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

std::string portOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u || !numericPort(u->port)) return {};
  return u->port;
}

// ---- The profile folder -----------------------------------------------------------------------

std::optional<std::string> readActivePort(const std::string& profile) {
  auto text = base::ReadFile(fs::path(profile) / "DevToolsActivePort");
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = base::utf8::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 2 || !numericPort(lines[0])) return std::nullopt;
  std::string path = lines[1];
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (size_t i = 0; i < path.size();) {
    size_t len;
    bool ok;
    char32_t c = base::utf8::Decode(path, i, len, ok);
    if (c == '\\' || base::utf8::IsSpace(c)) return std::nullopt;
    i += len;
  }
  return "ws://127.0.0.1:" + lines[0] + path;
}

namespace {

// The debugging socket path that the browser on this port reports, or none when the port does
// not answer the probe with status 200.
std::optional<std::string> probe(std::string_view port) {
  if (!numericPort(port)) return std::nullopt;
  auto ctx = base::Context::Background().WithTimeout(timings().probe);
  auto r = cdp::HttpDo(ctx, "GET", "http://127.0.0.1:" + std::string(port) + "/json/version", 4096);
  if (!r || r->status != 200) return std::nullopt;
  std::string path;
  if (auto j = base::ParseJSON(r->body); j && j->is_object()) {
    auto it = j->find("webSocketDebuggerUrl");
    if (it != j->end() && it->is_string())
      if (auto u = parseURL(it->get<std::string>())) path = u->path;
  }
  return path;
}

}  // namespace

bool portUp(std::string_view port) { return probe(port).has_value(); }

bool answers(std::string_view url) {
  auto u = parseURL(url);
  if (!u || !numericPort(u->port)) return false;
  auto path = probe(u->port);
  return path && !path->empty() && *path == u->path;
}

int pidFromLock(std::string_view target) {
  size_t slash = target.rfind('/');
  std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
  size_t dash = last.rfind('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view digits = last.substr(dash + 1);
  if (digits.empty() || digits.size() > 9) return 0;
  int v = 0;
  for (char c : digits) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? v : 0;
}

bool lockHeld(const std::string& profile) {
  fs::path lock = fs::path(profile) / "SingletonLock";
  struct stat st;
  if (lstat(lock.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  std::error_code ec;
  fs::path target = fs::read_symlink(lock, ec);
  if (ec) return true;
  int pid = pidFromLock(target.string());
  if (pid > 0 && !pidAlive(pid)) return false;
  return true;
}

Discovery discover(const std::string& profile) {
  if (auto url = readActivePort(profile); url && answers(*url)) return {Discovery::Attach, *url};
  if (lockHeld(profile)) return {Discovery::Busy, {}};
  return {Discovery::Free, {}};
}

// ---- Launching and ending ---------------------------------------------------------------------

base::Result<std::string> waitActivePort(const std::string& profile, const base::Context& ended) {
  auto deadline = Clock::now() + timings().launchWait;
  auto look = [&]() -> std::optional<std::string> {
    if (auto url = readActivePort(profile); url && answers(*url)) return url;
    return std::nullopt;
  };
  for (;;) {
    if (auto url = look()) return *url;
    if (ended.WaitFor(timings().poll)) {
      if (auto url = look()) return *url;
      std::this_thread::sleep_for(timings().endedRecheck);
      if (auto url = look()) return *url;
      return say(kEndedEarly);
    }
    if (Clock::now() > deadline) return say(kNotStarted);
  }
}

base::Result<std::string> launchChrome(const std::string& exe, const std::string& profile, StartFn onStart) {
  std::error_code ec;
  fs::path abs = fs::absolute(profile, ec);
  if (ec || profile.empty()) return say(kNoProfileDir);
  if (!base::MkdirAll(abs, 0700)) return say(kNoProfileDir);
  // The debugging port keeps Chrome's origin check: no web page may open a connection to it. Our
  // client sends no Origin header, which the check lets through.
  std::vector<std::string> args = {
      "--user-data-dir=" + abs.string(),
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-session-crashed-bubble",
      "--hide-crash-restore-bubble",
      "about:blank",
  };
  auto p = startGroup(exe, args);
  if (!p) return say(kNotStarted);
  if (onStart) onStart(*p);
  auto url = waitActivePort(abs.string(), (*p)->ended);
  if (url) return url;
  killTree(p->get());
  waitDone((*p)->ended, timings().failedLaunchReap);
  return url;
}

void waitPortDown(std::string_view url, Clock::duration limit) {
  std::string port = portOf(url);
  if (port.empty()) return;
  auto until = Clock::now() + limit;
  while (Clock::now() < until && portUp(port)) std::this_thread::sleep_for(timings().poll);
}

base::Status closeOverCDP(std::string_view url) {
  if (url.empty()) return say(kNoResponse);
  auto ctx = base::Context::Background().WithTimeout(timings().closeOverCDP);
  return cdp::CloseBrowser(ctx, url);
}

}  // namespace browser
