#pragma once
// A Node.js test peer from testing/node_modules, started in its own process group on 127.0.0.1
// with a port the system chooses, and ended (with everything it started) on destruction or when
// the test process ends.
#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/helpers.h"

namespace testing_support {

class NodePeer {
 public:
  // script: a path relative to testing/ (for example
  // "node_modules/@modelcontextprotocol/server-everything/dist/index.js").
  NodePeer(const std::string& script, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // 0 when the peer did not report a listening port within the start-up limit.
  int port() const { return port_; }
  pid_t pid() const { return helper_.pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Helper helper_;
  int port_ = 0;
};

// The command line that runs server-everything over stdio: node, then its arguments.
std::vector<std::string> EverythingStdioCommand();
// Node: KOLVANE_NODE when set, else the system's.
std::string NodePath();
// The preload that gives Node 18 the global Web Crypto the npm peers expect. Linking this file puts
// it into NODE_OPTIONS, so every Node the test process starts, however, loads it.
std::string NodeWebCryptoPreload();

// True when no process of the group is alive any more.
bool GroupGone(pid_t pgid);

}  // namespace testing_support
