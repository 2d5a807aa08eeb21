/*
 * Starts a private D-Bus daemon and a script that plays desktop services, each as a child process
 * that reports readiness by one line on a pipe. The daemon's line is its address, which goes into
 * this process's environment; the script inherits it, so the session must be built before the fake
 * desktop. A failed constructor sets error_ and leaves pid_ at -1, so the destructor has no
 * process to end.
 */
#include "testing/dbus_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "testing/helpers.h"

namespace testing_support {
namespace {

// Reads one line from fd within the time limit; empty on failure.
std::string ReadLine(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char c;
    // End of file means that the writer has gone, so a child that dies early fails at once instead
    // of using up the limit.
    if (read(fd, &c, 1) != 1) return {};
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

// Allows 100 waits of 20 ms, about 2 s, after SIGTERM before using SIGKILL, and reaps the child.
// The check on pid matters because kill() takes 0 and negative values as groups of processes.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

pid_t SpawnTiedToTest(const std::vector<std::string>& args, int in, int out, int err) {
  HelperOptions o;
  o.argv = args;
  if (in >= 0) o.fds.emplace_back(in, 0);
  if (out >= 0) o.fds.emplace_back(out, 1);
  if (err >= 0) o.fds.emplace_back(err, 2);
  Helper h(o);
  // Release() hands the process over to the caller, so that it outlives h.
  return h.ok() ? h.Release() : -1;
}

DbusSession::DbusSession() {
  const auto conf = dir_ / "bus.conf";
  WriteFile(conf,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                dir_.path().string() +
                "</listen>\n  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string daemon = access("/usr/bin/dbus-daemon", X_OK) == 0 ? "/usr/bin/dbus-daemon" : "/bin/dbus-daemon";
  const pid_t pid = SpawnTiedToTest({daemon, "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, -1,
                                    fds[1], -1);
  // The child has its own copy. While this one stayed open, ReadLine() would see no end of file if
  // the daemon died.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error_ = "dbus-daemon could not be started";
    return;
  }
  address_ = ReadLine(fds[0], std::chrono::seconds(20));
  close(fds[0]);
  if (address_.empty()) {
    Stop(pid);
    error_ = "dbus-daemon did not print its address (is the dbus package installed?)";
    return;
  }
  // Set only once the address is known, so ok() implies a usable address().
  pid_ = pid;
  // Copied before setenv() replaces it; hadOld_ tells a variable that was empty from one that was
  // not set.
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadOld_ = true;
    old_ = v;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

DbusSession::~DbusSession() {
  // A failed constructor never touched the environment, so there is nothing to restore.
  if (pid_ <= 0) return;
  Stop(pid_);
  if (hadOld_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

FakeDesktop::FakeDesktop(const FakeDesktopOptions& o) {
  std::vector<std::string> argv = {kSystemPython, (SourceDir() / "testing/dbus/fake_desktop.py").string()};
  if (o.watcher) argv.push_back("--watcher");
  if (!o.trayHost) argv.push_back("--no-host");
  if (o.notifications) argv.push_back("--notifications");
  if (o.portal) argv.push_back("--portal");
  if (o.fileChooser) argv.push_back("--file-chooser");
  if (o.fileManager) argv.push_back("--file-manager");
  for (const auto& s : o.settings) {
    argv.push_back("--setting");
    argv.push_back(s);
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    error_ = "pipe failed";
    return;
  }
  // The script shares the test's standard error, so its messages appear in the test's output.
  const pid_t pid = SpawnTiedToTest(argv, in[0], out[1], 2);
  close(in[0]);
  close(out[1]);
  // Kept open for the object's life, since closing it tells the script to end. Stored before the
  // readiness check, so the destructor closes it after a failed start too.
  stdinFd_ = in[1];
  const std::string line = pid > 0 ? ReadLine(out[0], std::chrono::seconds(30)) : "";
  close(out[0]);
  if (line != "ready") {
    if (pid > 0) Stop(pid);
    error_ = "fake_desktop.py did not start (python3-dbus and python3-gi installed?)";
    return;
  }
  pid_ = pid;
}

FakeDesktop::~FakeDesktop() {
  if (stdinFd_ >= 0) close(stdinFd_);  // the script ends when its input closes
  if (pid_ > 0) {
    // Gives the script about 2 s to leave by itself before Stop() sends signals.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    Stop(pid_);
  }
}

}  // namespace testing_support
