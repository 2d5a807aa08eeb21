#pragma once
// The wire below the DevTools client: a WebSocket connection to a browser's debugging endpoint
// and plain HTTP to its /json endpoints. This is the only place that sees the networking
// library, which is heavy to compile; everything above speaks through these two calls.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cdp {

// One WebSocket connection with its own I/O thread. Incoming text messages are handed to
// `message` on that thread in arrival order; `closed` runs once, also on that thread, when the
// connection ends for any reason (peer gone, read or write failure, Close). Handlers must not
// block on the connection itself.
class Socket {
 public:
  struct Handlers {
    std::function<void(std::string)> message;
    std::function<void(const base::Error&)> closed;
  };

  // Connects to a "ws://host:port/path" address and completes the handshake; ctx bounds the
  // whole dial. No Origin header is sent.
  static base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, std::string_view url, Handlers h);

  ~Socket();  // closes and waits for the I/O thread (detaches it when called from that thread)
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Queues one text message; a failed write ends the connection.
  void Send(std::string text);
  // Ends the connection; pending work is abandoned and `closed` runs.
  void Close();

  struct Impl;

 private:
  explicit Socket(std::shared_ptr<Impl> p);
  std::shared_ptr<Impl> p_;
};

// The largest message read from a browser; a PNG screenshot of a large page is the biggest.
inline constexpr size_t kMaxMessage = 64u << 20;

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to an "http://host:port/path" address without a body. ctx bounds the
// whole exchange; a body longer than maxBody is an error.
base::Result<HttpReply> HttpDo(const base::Context& ctx, std::string_view method, std::string_view url, size_t maxBody);

}  // namespace cdp
