#pragma once
// HTTP client on libcurl's multi interface. Every call is bound to a base::Context: cancelling it
// wakes the transfer's poll loop at once (curl_multi_wakeup), also while a stream sits idle.
// Time limits are per phase: connecting, the TLS handshake, waiting for the response headers once
// the request is written, and a stall limit measured from the last body byte (curl's own
// low-speed limit is an average and lets a silent stream live too long).
//
// A Client keeps its connections (and DNS and TLS session caches) to itself; requests of one
// client may run on several threads at once. Proxies come from the usual environment variables.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

using Duration = base::Clock::duration;

// Defaults of a request's limits.
inline constexpr Duration kConnectTimeout = std::chrono::seconds(15);
inline constexpr Duration kTLSTimeout = std::chrono::seconds(15);
inline constexpr Duration kKeepAlive = std::chrono::seconds(30);
// A buffered body (Do) is cut here unless the request asks for another bound.
inline constexpr size_t kDefaultMaxBody = 64u << 20;

struct Limits {
  Duration connect = kConnectTimeout;  // TCP connect (name resolution included)
  Duration tls = kTLSTimeout;          // TLS handshake after the TCP connect
  Duration headers{};                  // from the request written to the final headers; zero: none
  Duration stall{};                    // longest wait for the next body byte; zero: none
  Duration keepAlive = kKeepAlive;     // TCP keep-alive probe period
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order
  std::string body;
  bool followRedirects = false;
  Limits limits;
  size_t maxBody = kDefaultMaxBody;  // Do only
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // the reason phrase as sent (HTTP/2 sends none)
  Headers headers;     // of the final response, names as sent
  std::string url;     // the effective URL after redirects

  // The first header of that name, compared without regard to ASCII case; empty when absent.
  std::string Get(std::string_view name) const;
  // "404 Not Found": the code, a space and the reason phrase (the standard one when none came).
  std::string StatusLine() const;
};

struct Response {
  ResponseHead head;
  std::string body;
  bool truncated = false;  // the body was longer than the request's maxBody and was cut there
};

// What went wrong in a transfer. Transport errors are base::Error values of kind Io whose code is
// one of these; a cancelled or expired context gives kind Canceled or Deadline.
enum class Fault : int {
  None = 0,
  Invalid = 1,         // the request cannot be made (bad URL, unsupported scheme)
  Connect = 2,         // refused, reset, name not found, TLS failure, connection lost
  ConnectTimeout = 3,  // no TCP connection within Limits::connect
  TLSTimeout = 4,      // no TLS session within Limits::tls
  HeaderTimeout = 5,   // no response headers within Limits::headers
  Stalled = 6,         // no body byte within Limits::stall
  Truncated = 7,       // the body ended before its announced length
};

// Transport error texts for the faults whose text is ours (the others carry curl's words).
inline constexpr const char* kConnectTimeoutText = "connect: i/o timeout";
inline constexpr const char* kTLSTimeoutText = "TLS handshake timeout";
inline constexpr const char* kHeaderTimeoutText = "timeout awaiting response headers";
inline constexpr const char* kStalledText = "timeout while reading body: no byte within the stall limit";
inline constexpr const char* kEarlyEndText = "unexpected EOF";

Fault FaultOf(const base::Error& e);
bool IsTimeout(Fault f);

// The standard reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string StatusText(int code);

// A response body being received. Not safe for concurrent use, except that the context given to
// Open may be cancelled from any thread (which makes a blocked Read fail promptly).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual const ResponseHead& Head() const = 0;
  // Up to n bytes; 0 at the end of the body. Blocks until a byte arrives, the body ends, the
  // stall limit passes or the context ends.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer; an unfinished connection is dropped. Idempotent; the destructor closes.
  virtual void Close() = 0;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the final response headers arrived, whatever the status.
  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, const Request& req) const;
  // Sends the request and reads the whole body (cut at req.maxBody).
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Reads a stream to its end, keeping at most limit bytes (more sets truncated and stops reading).
base::Result<std::string> ReadAll(Stream& s, size_t limit, bool* truncated = nullptr);

}  // namespace net
