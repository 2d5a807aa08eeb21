/*
 * Lets the user choose files in a dialog of the desktop portal, or of zenity when the portal
 * cannot serve the request. Open starts a thread that runs the dialog, stores the result under the
 * mutex and calls wake; the owner then collects it with Take, and until then no further dialog can
 * be opened. A pipe carries cancellation: the destructor writes one byte that nobody reads, so it
 * stays visible to whichever step polls next. The thread borrows the chooser's state, so it is
 * joined before that state or the pipe goes away.
 */
#include "desktop/file_chooser.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"
#include "base/process.h"
#include "base/random.h"
#include "desktop/entry.h"
#include "desktop/uri.h"

extern char** environ;

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserIface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";

// Response codes of a portal request.
constexpr uint32_t kResponseOk = 0;
constexpr uint32_t kResponseCancelled = 1;

enum class Outcome {
  Answered,  // the dialog closed: chosen files, or none when cancelled
  NoPortal,  // nobody took the request, or the portal failed: another way is tried
  Stopped,   // the chooser is going away
};

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Glob patterns of a filter: each extension in lower and upper case, since both dialogs match
// patterns case by case and cameras write ".JPG".
std::vector<std::string> Patterns(const FileFilter& f) {
  std::vector<std::string> out;
  for (const auto& ext : f.extensions) {
    // An extension without letters is the same in both cases, and a filter may list "jpg" and
    // "JPG"; the search below keeps such patterns from appearing twice.
    for (const std::string& e : {Lower(ext), Upper(ext)}) {
      const std::string p = "*." + e;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

// Polls with a zero timeout, so it returns at once, and leaves the byte in the pipe for later
// checks.
bool Cancelled(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Subscribes to the answer, sends the request without waiting, then runs the bus by hand until an
// answer, a failure or a cancellation. The callbacks run inside processPendingRequest on this
// thread, so the flags they set need no lock. Chosen paths are added to out only for a successful
// answer.
Outcome AskPortal(const OpenFileOptions& o, int cancelFd, std::vector<fs::path>* out) {
  // A connection of this thread's own (the session bus of DBUS_SESSION_BUS_ADDRESS, else the
  // user's): the dialog's signals are read here, never on another thread's loop.
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return Outcome::NoPortal;
  }
  auto token = base::RandomHex(8);
  if (!token) return Outcome::NoPortal;
  const std::string handleToken = "kolvane_" + *token;
  // The request's object path is known before the call, so the answer cannot slip past us.
  std::string sender = conn->getUniqueName();
  // The portal builds request paths from the caller's bus name: ":1.42" becomes "1_42", which
  // gives /org/freedesktop/portal/desktop/request/1_42/ followed by the token.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string expected = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;

  struct Answer {
    bool got = false;
    // Neither success nor cancellation, so a code that was never filled in would count as a portal
    // failure.
    uint32_t code = 2;
    std::vector<std::string> uris;
    bool portalGone = false;
  } answer;
  auto listen = [&](const std::string& path) {
    auto proxy = sdbus::createProxy(*conn, kPortal, path);
    proxy->uponSignal("Response")
        .onInterface(kRequestIface)
        .call([&answer](uint32_t code, const std::map<std::string, sdbus::Variant>& results) {
          answer.got = true;
          answer.code = code;
          auto it = results.find("uris");
          // A missing or differently typed value leaves the list empty instead of throwing.
          if (it != results.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
            answer.uris = it->second.get<std::vector<std::string>>();
          }
        });
    proxy->finishRegistration();
    return proxy;
  };

  // Declared after conn, so the proxies are destroyed before the connection they use.
  std::unique_ptr<sdbus::IProxy> request, daemon, portal;
  // The call's reply: the request's path, or an error when nobody takes it.
  struct Reply {
    bool done = false;
    bool failed = false;
    std::string path;
  } reply;
  std::string listening = expected;
  try {
    request = listen(expected);
    // A portal that goes away while its dialog is open never answers.
    daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([&answer](const std::string& name, const std::string&, const std::string& owner) {
          // The last argument is the new owner of the name; an empty one means that the portal has
          // left the bus.
          if (name == kPortal && owner.empty()) answer.portalGone = true;
        });
    daemon->finishRegistration();

    using Pattern = sdbus::Struct<uint32_t, std::string>;
    using Filter = sdbus::Struct<std::string, std::vector<Pattern>>;
    std::vector<Filter> filters;
    for (const auto& f : o.filters) {
      std::vector<Pattern> patterns;
      for (const auto& p : Patterns(f)) patterns.emplace_back(uint32_t(0), p);
      filters.emplace_back(f.name, std::move(patterns));
    }
    std::map<std::string, sdbus::Variant> options;
    options["handle_token"] = sdbus::Variant(handleToken);
    options["modal"] = sdbus::Variant(true);
    options["multiple"] = sdbus::Variant(o.multiple);
    options["directory"] = sdbus::Variant(false);
    // The preselected filter is the first of the list, so the order of the filters decides what
    // the dialog shows at the start.
    if (!filters.empty()) {
      options["current_filter"] = sdbus::Variant(filters.front());
      options["filters"] = sdbus::Variant(filters);
    }
    portal = sdbus::createProxy(*conn, kPortal, kPortalPath);
    // Not waited for: closing the chooser must not wait on a portal that is slow to answer.
    portal->callMethodAsync("OpenFile")
        .onInterface(kChooserIface)
        .withTimeout(kPortalAcceptTimeout)
        .withArguments(o.parentWindow, o.title, options)
        .uponReplyInvoke([&reply](const sdbus::Error* err, const sdbus::ObjectPath& handle) {
          reply.done = true;
          if (err != nullptr) {
            reply.failed = true;
            base::LogCause("桌面门户没有接下选择文件的请求，改用 zenity", err->getName());
          } else {
            reply.path = handle;
          }
        });

    for (;;) {
      // Handles queued messages until one of the flags is set or nothing is left; going to poll
      // earlier could sleep on messages that were already read from the socket.
      while (!answer.got && !answer.portalGone && !reply.failed && conn->processPendingRequest()) {
      }
      if (reply.failed || answer.portalGone) return Outcome::NoPortal;
      // Portals older than handle tokens pick their own path.
      if (reply.done && !answer.got && reply.path != listening) {
        listening = reply.path;
        // Replacing the proxy drops the subscription to the expected path; the loop then starts
        // over to handle what has arrived meanwhile.
        request = listen(listening);
        continue;
      }
      if (answer.got) break;
      const auto pd = conn->getEventLoopPollData();
      // The connection's own timeout is used, so an unanswered OpenFile call can expire even if
      // the socket stays silent. That limit covers the portal's acceptance, not the time the user
      // spends in the dialog.
      pollfd p[2] = {{pd.fd, pd.events, 0}, {cancelFd, POLLIN, 0}};
      if (poll(p, 2, pd.getPollTimeout()) < 0 && errno != EINTR) return Outcome::NoPortal;
      if (p[1].revents != 0) {
        // Take the dialog down with us; the connection flushes the call as it closes.
        auto closer = sdbus::createProxy(*conn, kPortal, listening);
        closer->callMethod("Close").onInterface(kRequestIface).dontExpectReply();
        return Outcome::Stopped;
      }
    }
  } catch (const sdbus::Error& e) {
    base::LogCause("桌面门户的连接出错了，改用 zenity", e.getName());
    return Outcome::NoPortal;
  }
  // Cancelling is an answer with no files. Other codes besides success make the caller try zenity.
  if (answer.code == kResponseCancelled) return Outcome::Answered;
  if (answer.code != kResponseOk) return Outcome::NoPortal;
  for (const auto& uri : answer.uris) {
    // Entries that do not turn into an absolute local path are left out.
    if (auto path = PathFromFileUri(uri); path && path->is_absolute()) out->push_back(*path);
  }
  return Outcome::Answered;
}

// Starts argv in a session of its own with standard output on outFd and standard error discarded
// (GTK's warnings would otherwise mix with the chosen paths).
base::Result<pid_t> SpawnReading(const std::vector<std::string>& argv, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 survives the exec, while the pipe's own descriptors close
  // because they were made with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The new session makes the child the leader of its own process group, which lets AskZenity end
  // it through KillProcessGroup with this pid. Signal mask and ignored signals would otherwise be
  // inherited from the calling thread and process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a full path. It returns the error
  // number and does not report it through errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError("start", argv[0], rc));
  return pid;
}

// One path per line is asked for, which the parsing in AskZenity depends on. A filter becomes, for
// example, "name | *.png *.PNG".
std::vector<std::string> ZenityArgs(const fs::path& program, const OpenFileOptions& o) {
  std::vector<std::string> argv = {program.string(), "--file-selection", "--title=" + o.title, "--separator=\n"};
  if (o.multiple) argv.push_back("--multiple");
  // "x11:<hex id>": zenity takes the window in decimal.
  if (o.parentWindow.rfind("x11:", 0) == 0) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(o.parentWindow.c_str() + 4, &end, 16);
    // "x11:2a" gives --attach=42. A handle of another kind, zero or trailing characters leave the
    // dialog unattached, and it still opens.
    if (id != 0 && end != nullptr && *end == '\0') {
      argv.push_back("--modal");
      argv.push_back("--attach=" + std::to_string(id));
    }
  }
  for (const auto& f : o.filters) {
    std::string spec = f.name + " |";
    for (const auto& p : Patterns(f)) spec += " " + p;
    argv.push_back("--file-filter=" + spec);
  }
  return argv;
}

// Returns nullopt only when the chooser is going away; a cancelled dialog is an empty list, and
// failures travel inside the result.
std::optional<ChosenFiles> AskZenity(const OpenFileOptions& o, int cancelFd) {
  const fs::path program = FindProgram("zenity");
  if (program.empty()) {
    return ChosenFiles(base::Fail("没有可用的选择文件对话框：桌面门户没有回应，也找不到 zenity。", base::ErrorKind::NotFound));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ChosenFiles(base::Fail(base::ErrnoError("pipe", "", errno)));
  auto pid = SpawnReading(ZenityArgs(program, o), fds[1]);
  // The parent's write end must go, or read would not report the end of output after zenity exits.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return ChosenFiles(tl::unexpected(pid.error()));
  }
  std::string output;
  bool stopped = false;
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {cancelFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      stopped = true;
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write end is closed everywhere, normally because zenity has ended.
    if (n <= 0) break;
    // Read on past the limit, so the dialog never blocks on a full pipe.
    if (output.size() < kChooserOutputLimit) output.append(buf, std::min(size_t(n), kChooserOutputLimit - output.size()));
  }
  close(fds[0]);
  // Killing comes before waiting, since the wait would otherwise last until the user closes the
  // dialog. The wait follows in both cases, so the child is reaped.
  if (stopped) (void)base::KillProcessGroup(*pid);
  const auto code = base::WaitProcess(*pid);
  if (stopped) return std::nullopt;
  if (!code) return ChosenFiles(tl::unexpected(code.error()));
  if (*code == 1) return ChosenFiles(std::vector<fs::path>{});  // cancelled
  if (*code != 0) return ChosenFiles(base::Fail("选择文件的对话框出错了（zenity 退出码 " + std::to_string(*code) + "）。"));
  // At the limit the last line may be cut short, so it is dropped: "/a/1.png\n/a/2.p" keeps only
  // "/a/1.png". Without any newline nothing is kept.
  if (output.size() >= kChooserOutputLimit) output.erase(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n'));
  std::vector<fs::path> paths;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // The last line counts even without a newline, which is also how the shortened output above
    // ends.
    if (nl == std::string::npos) nl = output.size();
    const std::string line = output.substr(start, nl - start);
    if (!line.empty() && line[0] == '/') paths.emplace_back(line);
    start = nl + 1;
  }
  return ChosenFiles(std::move(paths));
}

}  // namespace

OpenFileOptions ImageFileOptions() {
  OpenFileOptions o;
  o.title = "添加图片";
  // Extensions are given without a dot and in one case; Patterns adds "*." and the other case.
  o.filters = {FileFilter{"图片", {"png", "jpg", "jpeg", "webp", "gif"}}};
  o.multiple = true;
  return o;
}

struct FileChooser::Impl {
  std::function<void()> wake;
  mutable std::mutex mu;
  bool open = false;  // a dialog is on screen
  // Set by the dialog's thread, or by Open if the pipe fails, and emptied by Take. While it holds
  // a value, Open refuses.
  std::optional<ChosenFiles> answer;
  std::thread thread;
  int cancelRead = -1, cancelWrite = -1;

  // Joins before closing: the thread polls cancelRead, and a descriptor closed earlier could be
  // reused for something else. Calling it with no thread and no pipe does nothing.
  void Finish() {
    if (thread.joinable()) thread.join();
    if (cancelRead >= 0) close(cancelRead);
    if (cancelWrite >= 0) close(cancelWrite);
    cancelRead = cancelWrite = -1;
  }
};

FileChooser::FileChooser(std::function<void()> wake) : impl_(std::make_shared<Impl>()) { impl_->wake = std::move(wake); }

FileChooser::~FileChooser() {
  // Wakes a thread waiting in poll, so that the join in Finish does not last until the user closes
  // the dialog.
  if (impl_->cancelWrite >= 0) {
    const char c = 1;
    (void)!write(impl_->cancelWrite, &c, 1);
  }
  impl_->Finish();
}

// Returns false while a dialog is open or its answer has not been taken. True means that an answer
// will come through Take, which may also be an error.
bool FileChooser::Open(const OpenFileOptions& options) {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    if (im.open || im.answer) return false;
  }
  im.Finish();  // the last dialog's thread has ended: its answer was taken
  int fds[2];
  // Non-blocking, so the destructor's write cannot hang.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    {
      std::lock_guard<std::mutex> lock(im.mu);
      // The failure takes the same way as a dialog's result; wake then runs on the caller's
      // thread, inside Open.
      im.answer = ChosenFiles(base::Fail(base::ErrnoError("pipe", "", errno)));
    }
    if (im.wake) im.wake();
    return true;
  }
  im.cancelRead = fds[0];
  im.cancelWrite = fds[1];
  {
    std::lock_guard<std::mutex> lock(im.mu);
    // Set before the thread starts; done afterwards, it could overwrite the false of a dialog that
    // ended quickly.
    im.open = true;
  }
  // The options are copied because the caller's may be gone while the dialog is open. The plain
  // pointer to the state holds because the destructor joins this thread.
  im.thread = std::thread([impl = impl_.get(), options, cancelFd = fds[0]] {
    std::vector<fs::path> paths;
    std::optional<ChosenFiles> result;
    switch (AskPortal(options, cancelFd, &paths)) {
      case Outcome::Answered:
        result = ChosenFiles(std::move(paths));
        break;
      case Outcome::Stopped:
        break;
      case Outcome::NoPortal:
        // Asked again so that zenity does not appear briefly for a chooser that is already being
        // destroyed.
        if (!Cancelled(cancelFd)) result = AskZenity(options, cancelFd);
        break;
    }
    if (!result) return;  // the chooser is going away: nobody takes the answer
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      // Both change under one lock, so Busy stays true without a gap between the dialog closing
      // and its answer being taken.
      impl->open = false;
      impl->answer = std::move(result);
    }
    // Called after the lock is released, so wake may itself call Busy or Take. It runs on the
    // dialog's thread, which cannot join itself, so wake must not call Open or destroy the chooser
    // directly.
    if (impl->wake) impl->wake();
  });
  return true;
}

bool FileChooser::Busy() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open || impl_->answer.has_value();
}

std::optional<ChosenFiles> FileChooser::Take() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto out = std::move(impl_->answer);
  // A moved-from optional still holds a value; without the reset Busy would stay true and Open
  // would keep refusing.
  impl_->answer.reset();
  return out;
}

}  // namespace desktop
