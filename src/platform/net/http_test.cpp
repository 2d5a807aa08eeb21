/*
 * Runs the HTTP client against servers inside the test process and checks bodies, headers, limits
 * and the fault each broken exchange yields. Peers that speak proper HTTP are handlers registered
 * before the server starts; those that must break the protocol are scripts on a raw socket. In the
 * tests with a live peer the client is declared after the server and so is destroyed first, which
 * closes its connections and lets a waiting handler or script end. Time limits are set far enough
 * from the simulated delays to tell one outcome from the other.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/local_server.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing_support::LocalServer;

// A TCP listener on 127.0.0.1 that hands each accepted socket to a script: for peers that must
// misbehave below HTTP (never finish a TLS handshake, cut a body short).
class RawServer {
 public:
  // Listens before the constructor returns, so a client may connect at once even if the thread has
  // not reached accept. The thread serves one connection and closes it when the script returns; a
  // script therefore ends the connection simply by returning.
  explicit RawServer(std::function<void(int)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at zero, so the kernel picked a free one; getsockname reads it back for
    // port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script_(c);
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket makes a blocked accept return, so the join ends
  // even when nobody connected. A running script is waited for, hence it must finish once its peer
  // closes.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Everything else keeps the defaults: GET, no body, and no header or stall limit.
Request at(std::string url, bool follow = false) {
  Request r;
  r.url = std::move(url);
  r.followRedirects = follow;
  return r;
}

// Consumes the request up to the blank line, or until the peer closes. The search covers all bytes
// gathered, since the four-byte end mark may be split between two recv calls. Closing a socket
// with unread input can send a reset, which the client could see as a lost connection instead of
// an early end.
void readRequestHead(int c) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(HTTPClient, BufferedRequestCarriesMethodHeadersAndBody) {
  LocalServer srv;
  srv.Http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
    // Reports back what the server really received, so the test can check that no Expect header
    // went out.
    res.set_header("X-Seen-Expect", req.has_header("Expect") ? "yes" : "no");
    res.set_content(req.body, "application/json");
  });
  srv.Http().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.Start();

  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/echo";
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  req.body = std::string(200000, 'x');  // large enough that curl would otherwise ask "Expect"
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, req.body);
  EXPECT_EQ(r->head.Get("x-seen-auth"), "Bearer t");
  EXPECT_EQ(r->head.Get("X-Seen-Expect"), "no");
  EXPECT_EQ(r->head.Get("Content-Type"), "application/json");

  // The same 200000-byte echo is now cut at 1000 bytes; a cut body is still a success, marked by
  // the flag.
  req.maxBody = 1000;
  r = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), 1000u);

  // An HTTP error status is a result, not an error: only transport failures make Do fail.
  auto miss = c.Do(base::Context::Background(), at(srv.URL() + "/missing"));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->head.status, 404);
  EXPECT_EQ(miss->head.StatusLine(), "404 Not Found");
}

TEST(HTTPClient, RedirectsFollowedOnlyOnRequestAndConnectionsReused) {
  LocalServer srv;
  // The client's source port identifies the TCP connection: equal ports at two visits to /b mean
  // one connection served both.
  std::vector<int> ports;
  std::mutex mu;
  srv.Http().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/b"); });
  srv.Http().Get("/b", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    ports.push_back(req.remote_port);
    res.set_content("bee", "text/plain");
  });
  srv.Start();
  Client c;
  auto plain = c.Do(base::Context::Background(), at(srv.URL() + "/a"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
  auto followed = c.Do(base::Context::Background(), at(srv.URL() + "/a", true));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "bee");
  EXPECT_EQ(followed->head.url, srv.URL() + "/b");
  ASSERT_TRUE(c.Do(base::Context::Background(), at(srv.URL() + "/b")));
  // The handler appends on a server thread, so reading takes the same lock. Two entries are
  // expected, from the followed redirect and the direct request; a third would mean the first call
  // followed its redirect too.
  std::lock_guard lk(mu);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);  // the second request rode the pooled connection
}

TEST(HTTPClient, CancelWakesAnIdleStream) {
  LocalServer srv;
  std::atomic<bool> leave{false};
  srv.Http().Get("/idle", [&](const httplib::Request&, httplib::Response& res) {
    // Sends a single byte, then holds the response open without data until the test leaves, the
    // server stops or the client goes away.
    res.set_chunked_content_provider("text/plain", [&](size_t off, httplib::DataSink& sink) {
      if (off == 0) sink.write("x", 1);
      while (!leave && !srv.Stopping() && sink.is_writable()) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  srv.Start();
  Client c;
  auto ctx = base::Context::Background().WithCancel();
  Request req{.url = srv.URL() + "/idle"};
  req.limits.stall = 20s;  // a cancel that fails to wake the loop shows as a stall instead
  auto s = c.Open(ctx, req);
  ASSERT_TRUE(s) << s.error().message;
  char buf[16];
  // Takes the only byte there is, so the next Read has nothing to return and must block.
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // The delay gives the second Read time to block before the cancel arrives from this other
  // thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto again = (*s)->Read(buf, sizeof buf);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, base::ErrorKind::Canceled);
  leave = true;
}

TEST(HTTPClient, StallLimitCountsFromTheLastByte) {
  LocalServer srv;
  // Builds a handler that sends the given number of bytes with a gap before each but the first,
  // then either ends the body or stays silent. The numbers are captured by value because the
  // handler and its provider run after this call has returned.
  auto trickle = [&](int bytes, std::chrono::milliseconds gap, bool thenSilent) {
    return [&srv, bytes, gap, thenSilent](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&srv, bytes, gap, thenSilent](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < bytes; ++i) {
          if (i > 0) std::this_thread::sleep_for(gap);
          if (!sink.write("b", 1)) return false;
        }
        while (thenSilent && !srv.Stopping() && sink.is_writable()) std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    };
  };
  srv.Http().Get("/slow", trickle(4, 300ms, false));
  srv.Http().Get("/silent", trickle(1, 0ms, true));
  srv.Start();

  Client c;
  Request req{.url = srv.URL() + "/slow"};
  // Four bytes have three gaps of 300 ms between them, each well below the limit of 1 s, so the
  // whole body arrives.
  req.limits.stall = 1s;
  auto slow = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->body, "bbbb");

  req.url = srv.URL() + "/silent";
  // One byte comes at once and then nothing; after 300 ms Do fails rather than returning the
  // partial body.
  req.limits.stall = 300ms;
  auto silent = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(silent);
  EXPECT_EQ(FaultOf(silent.error()), Fault::Stalled);
  EXPECT_EQ(silent.error().message, kStalledText);
}

TEST(HTTPClient, PhaseFaults) {
  // Headers that do not come.
  {
    LocalServer srv;
    srv.Http().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
      // Waits at most 400 times 5 ms, about 2 s or ten times the header limit, and stops sooner
      // when the server shuts down.
      for (int i = 0; i < 400 && !srv.Stopping(); ++i) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
    });
    srv.Start();
    Client c;
    Request req{.url = srv.URL() + "/late"};
    req.limits.headers = 200ms;
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(FaultOf(r.error()), Fault::HeaderTimeout);
    EXPECT_EQ(r.error().message, kHeaderTimeoutText);
  }
  // A peer that accepts TCP but never answers the TLS handshake.
  {
    // Swallows the client's handshake bytes without replying; the loop ends when the client gives
    // up and closes.
    RawServer raw([](int c) {
      char buf[512];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    });
    Client c;
    Request req{.url = "https://127.0.0.1:" + std::to_string(raw.port()) + "/"};
    req.limits.tls = 200ms;
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(FaultOf(r.error()), Fault::TLSTimeout);
    EXPECT_TRUE(IsTimeout(FaultOf(r.error())));
  }
  // A body cut short of its announced length.
  {
    // Announces 10 bytes, sends the 4 of "half", and returns, which closes the connection.
    RawServer raw([](int c) {
      readRequestHead(c);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    Client c;
    auto r = c.Do(base::Context::Background(), at("http://127.0.0.1:" + std::to_string(raw.port()) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(FaultOf(r.error()), Fault::Truncated);
  }
  // Nobody listening.
  {
    // Borrows a port from a listener that is closed again before the request, so the connection is
    // refused.
    int port;
    { RawServer gone([](int) {}); port = gone.port(); }
    Client c;
    auto r = c.Do(base::Context::Background(), at("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(FaultOf(r.error()), Fault::Connect);
    EXPECT_FALSE(r.error().message.empty());
  }
  // A context that already ended.
  {
    Client c;
    auto ctx = base::Context::Background().WithCancel();
    ctx.Cancel();
    // The context is already cancelled, so the outcome does not depend on what listens at this
    // port.
    auto r = c.Do(ctx, at("http://127.0.0.1:1/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::ErrorKind::Canceled);
  }
}

TEST(HTTPClient, StatusTexts) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // An unassigned code gives an empty text, not a generic phrase.
  EXPECT_EQ(StatusText(299), "");
  ResponseHead h;
  h.status = 418;
  // A reason phrase that was sent wins over the standard one.
  h.reason = "Short And Stout";
  EXPECT_EQ(h.StatusLine(), "418 Short And Stout");
}

}  // namespace
}  // namespace net
