#include "testing/node_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/support.h"

namespace testing_support {

std::string NodePath() {
  // Lets the suite be run against another Node (Debian 12's own is 18) without replacing the system's.
  if (const char* n = std::getenv("KOLVANE_NODE"); n && *n) return n;
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (::access(p, X_OK) == 0) return p;
  return "node";
}

std::string NodeWebCryptoPreload() { return (SourceDir() / "testing/peers/webcrypto.cjs").string(); }

namespace {
// Every Node a test starts, itself or through the code under test (an MCP server over standard
// input), inherits our environment: the preload goes in there. Set during static initialisation,
// before any thread could read the environment.
const bool gNodeOptions = [] {
  const std::string opt = "--require \"" + NodeWebCryptoPreload() + "\"";
  const char* old = std::getenv("NODE_OPTIONS");
  std::string value = old ? old : "";
  if (value.find(opt) == std::string::npos) {
    value = value.empty() ? opt : value + " " + opt;
    ::setenv("NODE_OPTIONS", value.c_str(), 1);
  }
  return true;
}();
}  // namespace

std::vector<std::string> EverythingStdioCommand() {
  return {NodePath(),
          (SourceDir() / "testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(),
          "stdio"};
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  HelperOptions o;
  o.argv = {NodePath(), "--require", (SourceDir() / "testing/peers/loopback.cjs").string(),
            (SourceDir() / "testing" / script).string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env.push_back("PORT=0");
  for (auto& [k, v] : env) o.env.push_back(k + "=" + v);
  o.fds = {{err[1], 2}};
  helper_ = Helper(o);
  ::close(err[1]);
  const int fd = err[0];
  if (!helper_.ok()) {
    ::close(fd);
    return;
  }
  // Wait for the port line (start-up of node and express takes well under a few seconds).
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && port_ == 0) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (auto at = seen.find("KOLVANE_PORT="); at != std::string::npos) {
      auto end = seen.find('\n', at);
      if (end != std::string::npos) port_ = std::atoi(seen.c_str() + at + 13);
    }
  }
  // Keep draining its standard error so the peer never blocks on a full pipe.
  std::thread([fd] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
}

NodePeer::~NodePeer() = default;

// Zombies still count as members of their group for kill(2), and a container's first process may
// never reap them, so the group is examined through /proc: gone means no live member.
bool GroupGone(pid_t pgid) {
  DIR* d = ::opendir("/proc");
  if (!d) return ::kill(-pgid, 0) != 0;
  bool alive = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return !alive;
}

}  // namespace testing_support
