#pragma once
// An HTTP server of our own on 127.0.0.1 with a port chosen by the system, serving on a thread of
// its own: the peer that tests of HTTP clients talk to. Add routes through Http(), then Start().
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace testing_support {

class LocalServer {
 public:
  LocalServer();  // binds at once, so the port is known before Start
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& Http() { return server_; }
  void Start();
  void Stop();
  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // True once Stop began: handlers that hold a connection open poll this to let go.
  bool Stopping() const { return stopping_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace testing_support
