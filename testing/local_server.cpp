#include "testing/local_server.h"

#include <chrono>
#include <stdexcept>

namespace testing_support {

LocalServer::LocalServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
}

LocalServer::~LocalServer() { Stop(); }

void LocalServer::Start() {
  if (thread_.joinable()) return;
  // The socket already listens (bind_to_any_port), so clients may connect before the accept
  // loop runs; they simply wait in the backlog.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a server stopped right after Start would
  // leave that loop (and the join in Stop) waiting for ever.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::Stop() {
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LocalServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testing_support
