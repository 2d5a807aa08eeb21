/*
 * Carries text messages over a WebSocket for its owner, and makes single bounded HTTP requests.
 * Dial gives each Socket an Impl with its own I/O thread; resolve, connect, handshake, reads and
 * writes chain as handlers on that thread, and other threads reach the stream by posting to it.
 * Failures and closes meet in Impl::end, which takes effect once and reports to the waiting Dial
 * or to the closed handler. HttpDo shares only the address and error helpers and runs its exchange
 * on the calling thread.
 */
#include "cdp/socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cdp {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Addr {
  std::string host;
  std::string port;
  std::string target;
};

base::Result<Addr> splitURL(std::string_view url, std::string_view scheme, std::string_view defPort) {
  std::string prefix = std::string(scheme) + "://";
  if (url.substr(0, prefix.size()) != prefix) return base::Fail("不是 " + std::string(scheme) + " 地址", base::ErrorKind::Invalid);
  std::string_view rest = url.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  Addr a;
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail("地址的主机部分不对", base::ErrorKind::Invalid);
    a.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("地址的主机部分不对", base::ErrorKind::Invalid);
      a.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostport.rfind(':');
    a.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) a.port = std::string(hostport.substr(colon + 1));
  }
  if (a.port.empty()) a.port = std::string(defPort);
  if (a.host.empty()) return base::Fail("地址没有主机", base::ErrorKind::Invalid);
  return a;
}

base::Error netError(std::string_view what, const beast::error_code& ec) {
  return base::Error(std::string(what) + "：" + ec.message(), base::ErrorKind::Io, ec.value());
}

}  // namespace

struct Socket::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while nothing is queued, until end() releases it.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  // Touched on the I/O thread only. The front entry is the one being written.
  std::deque<std::string> outq;
  Handlers h;
  bool opened = false;  // I/O thread only
  bool ended = false;   // I/O thread only
  std::thread th;

  // Dial result, handed to the dialling thread.
  std::mutex mu;
  std::condition_variable cv;
  bool dialDone = false;
  base::Status dialResult;

  // Only the first outcome counts, so end() can call this after a successful dial without effect.
  void dialFinished(base::Status st) {
    {
      std::lock_guard lk(mu);
      if (dialDone) return;
      dialDone = true;
      dialResult = std::move(st);
    }
    cv.notify_all();
  }

  // Closing the socket makes outstanding operations fail, and their handlers come back here, where
  // ended stops them. The peer gets a plain TCP shutdown and no WebSocket close frame. The closed
  // handler is called only for a connection that had opened; before that, the error goes out
  // through dialFinished.
  void end(const base::Error& e) {
    if (ended) return;
    ended = true;
    beast::error_code ec;
    resolver.cancel();
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    work.reset();
    dialFinished(base::Fail(e));
    if (opened && h.closed) {
      auto f = std::move(h.closed);
      f(e);
    }
  }

  // One read is outstanding at a time, and the next starts after the message handler returns, so
  // messages arrive in order and a slow handler holds up the later ones.
  void read() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) {
        end(netError("调试连接断开", ec));
        return;
      }
      std::string s = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!ended && h.message) h.message(std::move(s));
      if (!ended) read();
    });
  }

  // The front text stays in outq until its write completes, because net::buffer only refers to its
  // bytes. Appending to a deque leaves that reference valid.
  void write() {
    if (ended || outq.empty()) return;
    ws.text(true);
    ws.async_write(net::buffer(outq.front()), [this](beast::error_code ec, size_t) {
      if (ec) {
        end(netError("调试连接写入失败", ec));
        return;
      }
      outq.pop_front();
      write();
    });
  }

  void dial(Addr a) {
    resolver.async_resolve(a.host, a.port, [this, a](beast::error_code ec, tcp::resolver::results_type res) {
      if (ec) return end(netError("找不到调试地址", ec));
      beast::get_lowest_layer(ws).async_connect(res, [this, a](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return end(netError("连不上调试端口", ec));
        ws.read_message_max(kMaxMessage);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(http::field::user_agent, "kolvane"); }));
        ws.async_handshake(a.host + ":" + a.port, a.target, [this](beast::error_code ec) {
          if (ec) return end(netError("调试连接握手失败", ec));
          // Set before reading starts, so that a later failure is reported through the closed
          // handler.
          opened = true;
          dialFinished(base::Ok());
          read();
        });
      });
    });
  }
};

Socket::Socket(std::shared_ptr<Impl> p) : p_(std::move(p)) {}

// The calling thread sleeps until the dial is finished or ctx ends, while the I/O thread does the
// work. That thread's copy of p keeps Impl alive for as long as run() needs it.
base::Result<std::unique_ptr<Socket>> Socket::Dial(const base::Context& ctx, std::string_view url, Handlers h) {
  auto a = splitURL(url, "ws", "80");
  if (!a) return base::Fail(a.error());
  auto p = std::make_shared<Impl>();
  p->h = std::move(h);
  Impl* raw = p.get();
  net::post(p->ioc, [raw, addr = *a] { raw->dial(addr); });
  p->th = std::thread([p] {
    try {
      p->ioc.run();
    } catch (...) {
    }
  });
  uint64_t cb = ctx.OnCancel([raw] {
    std::lock_guard lk(raw->mu);
    raw->cv.notify_all();
  });
  base::Status st;
  bool done = false;
  {
    std::unique_lock lk(raw->mu);
    raw->cv.wait(lk, [&] { return raw->dialDone || ctx.Done(); });
    done = raw->dialDone;
    if (done) st = raw->dialResult;
  }
  ctx.RemoveCallback(cb);
  std::unique_ptr<Socket> s(new Socket(std::move(p)));
  if (!done || !st) {
    // The handle's destructor ends the connection and joins the thread.
    base::Error e = done ? st.error() : ctx.Err().value_or(base::Error(base::kCanceledText, base::ErrorKind::Canceled));
    s.reset();
    return base::Fail(std::move(e));
  }
  return s;
}

Socket::~Socket() {
  if (!p_) return;
  Close();
  if (p_->th.joinable()) {
    // A handler can drop the last reference to the socket's owner, so this may run on the I/O
    // thread, which cannot join itself. Once detached, it still holds its own reference to Impl.
    if (p_->th.get_id() == std::this_thread::get_id())
      p_->th.detach();
    else
      p_->th.join();
  }
}

void Socket::Send(std::string text) {
  Impl* raw = p_.get();
  net::post(raw->ioc, [raw, t = std::move(text)]() mutable {
    if (raw->ended) return;
    raw->outq.push_back(std::move(t));
    // A longer queue means a write is already running, and its completion handler takes the next
    // entry.
    if (raw->outq.size() == 1) raw->write();
  });
}

void Socket::Close() {
  Impl* raw = p_.get();
  net::post(raw->ioc, [raw] { raw->end(base::Error("调试连接已关闭", base::ErrorKind::Canceled)); });
}

// Gives any complete reply, whatever its status; a body over maxBody, a failed step or the end of
// ctx is an error. The handlers refer to this function's locals and run only inside run_for below.
base::Result<HttpReply> HttpDo(const base::Context& ctx, std::string_view method, std::string_view url, size_t maxBody) {
  auto a = splitURL(url, "http", "80");
  if (!a) return base::Fail(a.error());
  http::verb verb = http::string_to_verb(std::string(method));
  if (verb == http::verb::unknown) return base::Fail("不认识的请求方法", base::ErrorKind::Invalid);

  net::io_context ioc{1};
  tcp::resolver resolver{ioc};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;
  http::request<http::empty_body> req{verb, a->target, 11};
  req.set(http::field::host, a->host + ":" + a->port);
  req.set(http::field::user_agent, "kolvane");
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxBody);
  std::optional<base::Error> failure;
  bool finished = false;

  auto fail = [&](std::string_view what, beast::error_code ec) {
    failure = netError(what, ec);
    finished = true;
  };
  resolver.async_resolve(a->host, a->port, [&](beast::error_code ec, tcp::resolver::results_type res) {
    if (ec) return fail("找不到地址", ec);
    stream.async_connect(res, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("连不上", ec);
      http::async_write(stream, req, [&](beast::error_code ec, size_t) {
        if (ec) return fail("请求没有发出", ec);
        http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) {
          if (ec) return fail("回复没有读完", ec);
          finished = true;
        });
      });
    });
  });

  // Short slices keep the exchange within the context's deadline and cancellation.
  while (!finished && !ioc.stopped()) {
    if (ctx.Done()) {
      beast::error_code ec;
      resolver.cancel();
      stream.socket().close(ec);
      return base::Fail(*ctx.Err());
    }
    // The handlers run here; ctx is looked at between slices, so its end is noticed after about 10
    // ms.
    ioc.run_for(std::chrono::milliseconds(10));
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  if (failure) return base::Fail(*failure);
  if (!finished) return base::Fail("回复没有读完", base::ErrorKind::Io);
  if (parser.get().body().size() > maxBody) return base::Fail("回复太长", base::ErrorKind::Io);
  HttpReply r;
  r.status = static_cast<int>(parser.get().result_int());
  r.body = std::move(parser.get().body());
  return r;
}

}  // namespace cdp
