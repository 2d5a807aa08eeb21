/*
 * Works out the dark and reduce-motion preferences by running the desktop's command-line tools and
 * parsing what they print. ReadSystemPrefs asks the sources for dark in order, and a later one is
 * consulted only while the earlier ones gave no answer; motion is asked separately. Output runs
 * each command, and a failed command counts the same as no answer. The commands run one after
 * another, so their timeouts add up for the caller.
 */
#include "gui/prefs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <re2/re2.h>

extern char** environ;

namespace gui {
namespace {

// The parsers compare whole strings, so the newline that ends a command's output has to go first.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  return std::string(s);
}

// Runs a command (argv, no shell) and returns its standard output, or nullopt when it cannot
// start, fails or outlives the timeout.
std::optional<std::string> Output(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, numbered by the child's pid, lets the kill below reach whatever
  // the command started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never see end of file once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kPrefsCommandTimeout;
  bool timedOut = false;
  while (out.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  // The kill comes before the wait, which would otherwise last as long as the command does.
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<bool> ParsePortalColorScheme(std::string_view out) {
  int v = 0;
  if (!RE2::PartialMatch(std::string(out), R"(uint32 (\d+))", &v)) return std::nullopt;
  // Any other number, such as 0 in "(<uint32 0>,)", is no answer and leaves the choice to the next
  // source.
  if (v == 1) return true;
  if (v == 2) return false;
  return std::nullopt;
}

std::optional<bool> ParseGnomeColorScheme(std::string_view out) {
  const std::string s = Trim(out);
  if (s == "'prefer-dark'") return true;
  if (s == "'prefer-light'") return false;
  return std::nullopt;  // 'default' says nothing: the theme name may
}

std::optional<bool> ParseGtkThemeName(std::string_view out) {
  std::string s = Trim(out);
  if (s.size() < 2) return std::nullopt;
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The closing quote is part of the match, so 'Adwaita-dark' counts and 'dark-blue' does not. Any
  // name of two or more characters gives a definite answer, so this source belongs last.
  return s.find("-dark'") != std::string::npos || s == "'dark'";
}

// The result is inverted: it says whether to reduce motion, so animations being "false" gives
// true.
std::optional<bool> ParseEnableAnimations(std::string_view out) {
  const std::string s = Trim(out);
  if (s == "false") return true;
  if (s == "true") return false;
  return std::nullopt;
}

SystemPrefs ReadSystemPrefs() {
  SystemPrefs p;
  std::optional<bool> dark;
  // Without a session bus address the portal is not asked, which saves starting gdbus.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    if (auto out = Output({"gdbus", "call", "--session", "--timeout", "1", "--dest", "org.freedesktop.portal.Desktop",
                           "--object-path", "/org/freedesktop/portal/desktop", "--method",
                           "org.freedesktop.portal.Settings.ReadOne", "org.freedesktop.appearance", "color-scheme"})) {
      dark = ParsePortalColorScheme(*out);
    }
  }
  const char* schema = "org.gnome.desktop.interface";
  if (!dark) {
    if (auto out = Output({"gsettings", "get", schema, "color-scheme"})) dark = ParseGnomeColorScheme(*out);
  }
  if (!dark) {
    if (auto out = Output({"gsettings", "get", schema, "gtk-theme"})) dark = ParseGtkThemeName(*out);
  }
  p.dark = dark.value_or(false);
  if (auto out = Output({"gsettings", "get", schema, "enable-animations"})) {
    p.reduceMotion = ParseEnableAnimations(*out).value_or(false);
  }
  return p;
}

}  // namespace gui
