/*
 * Carries JSON messages to and from a server over HTTP in two ways. One transport holds a GET
 * event stream open on its own thread, learns from an endpoint event where to POST, and gets
 * replies on that stream. The other POSTs each message and passes on the replies from that same
 * response, on the sending thread. Both open their requests through openSameOrigin; messages go
 * through openStepUp first, which may send a refused one again. Start has to come before Send,
 * because it stores the handlers that replies go to, and Close takes effect once.
 */
#include "mcp/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "net/sse.h"
#include "oauth/oauth.h"

namespace mcp {
namespace {

// Counts redirect answers, not requests that succeed: with 5, four redirects are followed and the
// fifth one fails the call.
constexpr int kMaxRedirects = 5;
// 64 MiB. Bounds the event parsers, and also the plain JSON reply that StreamableTransport::Send
// reads in one piece.
constexpr size_t kMaxEvent = 64u << 20;

// Copies one URL component out of curl's own allocation, which must go back through curl_free. A
// missing component and a failed lookup both give an empty string.
std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string lower(std::string_view s) { return base::utf8::LowerASCII(s); }

// Sends req, following redirects only within the original origin (307/308 keep the method and
// body; a GET may follow any redirect).
base::Result<std::unique_ptr<net::Stream>> openSameOrigin(const net::Client& client, const base::Context& ctx,
                                                          net::Request req, const HTTPOptions& opt) {
  // Taken once from the first URL, so each hop is compared with the starting origin and a chain of
  // redirects cannot drift away from it.
  const std::string origin = OriginOf(req.url);
  // curl would follow a redirect without the origin check below, so the redirect answer has to
  // come back here as an ordinary response.
  req.followRedirects = false;
  req.limits.connect = opt.limits.connect;
  req.limits.tls = opt.limits.tls;
  // Runs once per call, before the first hop; later hops reuse the same headers. openStepUp calls
  // this function a second time, and that is how a new token gets into the repeated request.
  if (opt.prepare) opt.prepare(req);
  for (int hop = 0;; ++hop) {
    auto s = client.Open(ctx, req);
    if (!s) return s;
    int status = (*s)->Head().status;
    if (!isRedirect(status)) return s;
    std::string loc = (*s)->Head().Get("Location");
    (*s)->Close();
    std::string next = ResolveURL(req.url, loc);
    if (next.empty() || OriginOf(next) != origin)
      return base::Fail("MCP: redirect to another address refused", base::ErrorKind::Invalid);
    if (req.method != "GET" && status != 307 && status != 308)
      return base::Fail("MCP: redirect of a request with a body refused", base::ErrorKind::Invalid);
    // hop starts at 0, so the fifth redirect arrives with hop 4, and 4 + 1 >= 5 ends the loop.
    if (hop + 1 >= kMaxRedirects) return base::Fail("MCP: too many redirects", base::ErrorKind::Invalid);
    req.url = next;
  }
}

// Gives, for example, "MCP: HTTP 404 Not Found: no such session". The body part is cut at 300 so
// that an error page does not flood the message, and is left out when blank.
std::string statusError(const net::ResponseHead& h, const std::string& body) {
  std::string s = "MCP: HTTP " + h.StatusLine();
  std::string_view b = base::utf8::TrimSpace(body);
  if (!b.empty()) s += ": " + std::string(base::utf8::Cut(b, 300));
  return s;
}

// Sends a message. A 403 that asks for a wider scope (RFC 6750, insufficient_scope) starts one
// step-up, and the message goes once more with the token it brought; a refusal after that, or a
// step-up that did not finish, is the 403 as it came.
base::Result<std::unique_ptr<net::Stream>> openStepUp(const net::Client& client, const base::Context& ctx,
                                                      const net::Request& req, const HTTPOptions& opt) {
  // req is passed by value, so the headers that prepare adds and any redirected URL stay in the
  // copy. The second send below starts again from the untouched request.
  auto s = openSameOrigin(client, ctx, req, opt);
  if (!s || (*s)->Head().status != 403 || !opt.stepUp) return s;
  std::string header;
  // The header may occur several times; the values are joined with ", ", the form HTTP gives to a
  // list, so that one parse sees all challenges.
  for (const auto& [k, v] : (*s)->Head().headers)
    if (base::utf8::EqualFold(k, "WWW-Authenticate")) header += (header.empty() ? "" : ", ") + v;
  auto challenge = oauth::BearerChallenge(header);
  // Any other 403 is returned with its body still unread, so the caller can build its own error
  // from it.
  if (!challenge || (*challenge)["error"] != "insufficient_scope") return s;
  // The error is built before the step-up, while the stream is still open. Closing the stream then
  // frees its connection for the time the step-up takes.
  auto body = net::ReadAll(**s, 1 << 16);
  auto refused = base::Fail(statusError((*s)->Head(), body ? *body : ""), base::ErrorKind::Io, 403);
  (*s)->Close();
  if (!opt.stepUp(ctx, std::string(base::utf8::TrimSpace((*challenge)["scope"])))) return refused;
  return openSameOrigin(client, ctx, req, opt);
}

// ---- SSE ---------------------------------------------------------------------------------------

class SSETransport final : public Transport {
 public:
  SSETransport(std::string url, HTTPOptions opt) : url_(std::move(url)), opt_(std::move(opt)) {}
  ~SSETransport() override { Close(); }

  // Blocks until the server has named its endpoint, the stream has ended, or ctx is cancelled.
  // After a failure past the 200 check the reader thread may still exist, and Close or the
  // destructor joins it.
  base::Status Start(const base::Context& ctx, MessageHandler onMessage, ClosedHandler onClosed) override {
    // A context of its own lets Close, or a refused endpoint, stop the stream without cancelling
    // the caller's context.
    streamCtx_ = ctx.WithCancel();
    net::Request req;
    req.url = url_;
    req.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    auto s = openSameOrigin(client_, *streamCtx_, req, opt_);
    if (!s) return base::Fail(s.error());
    if ((*s)->Head().status != 200) {
      auto body = net::ReadAll(**s, 4096);
      return base::Fail(statusError((*s)->Head(), body ? *body : ""), base::ErrorKind::Io, (*s)->Head().status);
    }
    // The stream and both handlers are stored before the thread starts, which is why readLoop can
    // use them without taking mu_.
    stream_ = std::move(*s);
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    reader_ = std::thread([this] { readLoop(); });
    // The first event names where to post.
    std::unique_lock lk(mu_);
    // The callback takes mu_ so that its notification cannot fall between the wait's check of
    // ctx.Done() and its going to sleep, where it would be lost.
    uint64_t cb = ctx.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return !endpoint_.empty() || ended_ || ctx.Done(); });
    // The callback locks mu_ itself, so mu_ is not held while the callback is being removed.
    lk.unlock();
    ctx.RemoveCallback(cb);
    lk.lock();
    // A named endpoint wins even if the stream ended or ctx was cancelled in the meantime.
    if (!endpoint_.empty()) return base::Ok();
    std::string why = endpointError_.empty() ? "MCP: the event stream ended before naming its endpoint" : endpointError_;
    lk.unlock();
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(why, base::ErrorKind::Io);
  }

  // Only delivers the message. The answer to it arrives as a message event on the reader thread,
  // so the body of a successful POST is read and dropped.
  base::Status Send(const base::Context& ctx, const base::Json& message) override {
    std::string endpoint;
    {
      std::lock_guard lk(mu_);
      endpoint = endpoint_;
    }
    if (endpoint.empty()) return base::Fail("MCP: not connected", base::ErrorKind::Io);
    net::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = base::MarshalUTF8(message);
    auto s = openStepUp(client_, ctx, req, opt_);
    if (!s) return base::Fail(s.error());
    auto body = net::ReadAll(**s, 1 << 16);
    int status = (*s)->Head().status;
    if (status < 200 || status >= 300)
      return base::Fail(statusError((*s)->Head(), body ? *body : ""), base::ErrorKind::Io, status);
    return base::Ok();
  }

  void Close() override {
    // The order matters: cancelling makes the pending Read return, the join waits until the reader
    // has stopped using stream_, and only then is the stream closed. The handlers run on the
    // reader thread, so calling Close from inside one would make that thread join itself.
    std::call_once(once_, [this] {
      if (streamCtx_) streamCtx_->Cancel();
      if (reader_.joinable()) reader_.join();
      if (stream_) stream_->Close();
    });
  }

 private:
  void readLoop() {
    net::SSEParser parser(net::SSEParser::Mode::Events, kMaxEvent);
    char buf[16384];
    std::string why = "MCP: the event stream ended";
    for (;;) {
      auto n = stream_->Read(buf, sizeof buf);
      if (!n) {
        why = n.error().message;
        break;
      }
      // Zero bytes is a regular end of the stream, so the default text in why stands.
      if (*n == 0) break;
      auto fed = parser.Feed(std::string_view(buf, *n), [&](net::SSEEvent&& ev) {
        handle(std::move(ev));
        return true;
      });
      if (!fed) {
        why = fed.error().message;
        break;
      }
    }
    {
      // ended_ is set under the lock to release Start. onClosed_ is called after the lock is
      // dropped, so the handler may call Send, which takes mu_.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    if (onClosed_) onClosed_(base::Error(why, base::ErrorKind::Io));
  }

  void handle(net::SSEEvent ev) {
    if (ev.type == "endpoint") {
      std::string target = ResolveURL(url_, std::string(base::utf8::TrimSpace(ev.data)));
      std::lock_guard lk(mu_);
      // The first accepted endpoint stays for the life of the transport; later endpoint events are
      // ignored.
      if (!endpoint_.empty()) return;
      if (target.empty() || OriginOf(target) != OriginOf(url_)) {
        endpointError_ = "MCP: the server named an endpoint on another address";
        // endpointError_ alone does not release Start, whose wait tests endpoint_ and ended_. The
        // cancel makes the next Read fail, readLoop then sets ended_, and Start returns this text.
        streamCtx_->Cancel();
      } else {
        endpoint_ = target;
      }
      cv_.notify_all();
      return;
    }
    if (ev.type != "message") return;
    auto m = base::ParseJSON(ev.data);
    // A message that is not JSON is skipped and the stream goes on.
    if (!m) return;
    if (m->is_array()) {
      // A batch is handed on one message at a time, in its order.
      for (auto& one : *m) onMessage_(one);
    } else {
      onMessage_(std::move(*m));
    }
  }

  std::string url_;
  HTTPOptions opt_;
  net::Client client_;
  std::optional<base::Context> streamCtx_;
  std::unique_ptr<net::Stream> stream_;
  MessageHandler onMessage_;
  ClosedHandler onClosed_;
  std::thread reader_;
  // Guards endpoint_, endpointError_ and ended_, which the reader thread shares with Start and
  // Send.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_, endpointError_;
  bool ended_ = false;
  std::once_flag once_;
};

// ---- Streamable HTTP ---------------------------------------------------------------------------

class StreamableTransport final : public Transport {
 public:
  StreamableTransport(std::string url, HTTPOptions opt) : url_(std::move(url)), opt_(std::move(opt)) {}
  ~StreamableTransport() override { Close(); }

  // Sends nothing; the first contact with the server is the first Send.
  base::Status Start(const base::Context&, MessageHandler onMessage, ClosedHandler onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    return base::Ok();
  }

  // Replies reach onMessage_ on this thread before Send returns, unlike in SSETransport.
  base::Status Send(const base::Context& ctx, const base::Json& message) override {
    if (closed_) return base::Fail("MCP: session closed", base::ErrorKind::Io);
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    {
      // Both are empty at first, so the first message goes without them. The session id comes from
      // a response header, the version from a result seen by deliver.
      std::lock_guard lk(mu_);
      if (!sessionId_.empty()) req.headers.push_back({"Mcp-Session-Id", sessionId_});
      if (!protocol_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_});
    }
    req.body = base::MarshalUTF8(message);
    auto s = openStepUp(client_, ctx, req, opt_);
    if (!s) return base::Fail(s.error());
    auto& stream = **s;
    const auto& head = stream.Head();
    // Taken before the status is looked at, so an id on an error response is kept too.
    if (std::string sid = head.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lk(mu_);
      sessionId_ = sid;
    }
    if (head.status == 202 || head.status == 204) return base::Ok();
    if (head.status < 200 || head.status >= 300) {
      auto body = net::ReadAll(stream, 1 << 16);
      return base::Fail(statusError(head, body ? *body : ""), base::ErrorKind::Io, head.status);
    }
    std::string type = lower(head.Get("Content-Type"));
    std::optional<base::Json> wantId;
    // In JSON-RPC an id with a method is a request that expects an answer. A notification has no
    // id and a response has no method, so for those wantId stays empty.
    if (message.contains("id") && message.contains("method")) wantId = message["id"];
    // Searched for rather than compared, because parameters may follow, as in "text/event-stream;
    // charset=utf-8".
    if (type.find("text/event-stream") != std::string::npos) return readEvents(ctx, stream, wantId);
    auto body = net::ReadAll(stream, kMaxEvent);
    if (!body) return base::Fail(body.error());
    if (base::utf8::TrimSpace(*body).empty()) return base::Ok();
    auto m = base::ParseJSON(*body);
    if (!m) return base::Fail("MCP: the server's reply is not JSON", base::ErrorKind::Invalid);
    deliver(std::move(*m));
    return base::Ok();
  }

  void Close() override {
    std::call_once(once_, [this] {
      // Set first, so that a Send starting from here on is refused instead of using a session that
      // is being ended.
      closed_ = true;
      std::string sid;
      {
        std::lock_guard lk(mu_);
        sid = sessionId_;
      }
      if (!sid.empty()) {
        // Tell the server the session is over; a failure here changes nothing for us.
        net::Request req;
        req.method = "DELETE";
        req.url = url_;
        req.headers = {{"Mcp-Session-Id", sid}};
        // Independent of any caller's context, which may already be cancelled, and limited to two
        // seconds so that Close and the destructor do not hang on a silent server.
        auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(2));
        if (auto s = openSameOrigin(client_, ctx, req, opt_)) (*s)->Close();
      }
      // onClosed_ is empty if Start never ran.
      if (onClosed_) onClosed_(base::Error("MCP session closed", base::ErrorKind::Canceled));
    });
  }

 private:
  // Flattens batches by recursion and notes the protocolVersion of any result passing through, for
  // the headers of later requests. mu_ is released before onMessage_ runs, so the handler may call
  // Send.
  void deliver(base::Json m) {
    if (m.is_array()) {
      for (auto& one : m) deliver(one);
      return;
    }
    if (m.is_object())
      if (auto r = m.find("result"); r != m.end() && r->is_object())
        if (auto v = r->find("protocolVersion"); v != r->end() && v->is_string()) {
          std::lock_guard lk(mu_);
          protocol_ = v->get<std::string>();
        }
    onMessage_(std::move(m));
  }

  // Reads a reply stream until it ends or, for a request, until its answer came. lastId keeps the
  // id of the last event, which a resumed stream continues after.
  // retry takes the reconnection time the stream named, if it named one.
  base::Status pump(net::Stream& stream, const std::optional<base::Json>& wantId, std::string& lastId, bool& done,
                    std::optional<int64_t>& retry) {
    net::SSEParser parser(net::SSEParser::Mode::Events, kMaxEvent);
    char buf[16384];
    while (!done) {
      auto n = stream.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      auto fed = parser.Feed(std::string_view(buf, *n), [&](net::SSEEvent&& ev) {
        // Recorded before the filters below, so an event that carries no usable message still
        // moves the resume point forward.
        if (!ev.id.empty()) lastId = ev.id;
        if (ev.type != "message" || base::utf8::TrimSpace(ev.data).empty()) return true;
        auto m = base::ParseJSON(ev.data);
        if (!m) return true;
        // With wantId 7, {"id":7,"result":{}} is the answer, while {"id":7,"method":"ping"} is a
        // request of the server's own that happens to use the same number. This is worked out
        // before m is moved away.
        bool answers = wantId && m->is_object() && m->contains("id") && !m->contains("method") && (*m)["id"] == *wantId;
        deliver(std::move(*m));
        if (answers) done = true;
        return !done;
      });
      // Read before the error check, so a retry time is kept even if the same chunk fails to
      // parse.
      if (parser.Retry()) retry = parser.Retry();
      if (!fed) return base::Fail(fed.error());
    }
    return base::Ok();
  }

  // A stream that ends before the request's answer would leave the call waiting for good: it is
  // resumed once after its last event id (a GET with Last-Event-ID), or the call fails at once.
  base::Status readEvents(const base::Context& ctx, net::Stream& stream, const std::optional<base::Json>& wantId) {
    std::string lastId;
    bool done = false;
    std::optional<int64_t> retry;
    auto st = pump(stream, wantId, lastId, done, retry);
    stream.Close();
    // Without a request there is no answer to miss, so the end of the stream is the result as it
    // stands.
    if (done || !wantId) return st;
    if (auto e = ctx.Err()) return base::Fail(*e);
    std::string why = st ? std::string() : ": " + st.error().message;
    // Without an event id there is no point to continue from.
    if (lastId.empty())
      return base::Fail("MCP: the reply stream ended before the answer" + why, base::ErrorKind::Io);
    // The server said how long to stay away (its "retry"); it may be dropping streams on purpose
    // to spread its load. Absurd values are capped so a call never waits for hours.
    std::chrono::milliseconds wait = opt_.resumeDelay;
    // A retry of 5000 waits 5 s; with the default cap of 30000, one of 3600000 waits 30 s. Without
    // a retry, resumeDelay is used uncapped.
    if (retry) wait = std::chrono::milliseconds(std::min<int64_t>(*retry, opt_.maxResumeDelay.count()));
    if (wait.count() > 0 && ctx.WaitFor(wait)) return base::Fail(*ctx.Err());
    net::Request req;
    req.url = url_;
    req.headers = {{"Accept", "text/event-stream"}, {"Last-Event-ID", lastId}};
    {
      std::lock_guard lk(mu_);
      if (!sessionId_.empty()) req.headers.push_back({"Mcp-Session-Id", sessionId_});
      if (!protocol_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_});
    }
    // A plain open, so a 403 here fails the call instead of starting another step-up.
    auto s = openSameOrigin(client_, ctx, req, opt_);
    if (!s) return base::Fail("MCP: the reply stream ended before the answer and could not be resumed: " + s.error().message,
                              s.error().kind);
    const auto& head = (*s)->Head();
    if (head.status != 200 || lower(head.Get("Content-Type")).find("text/event-stream") == std::string::npos) {
      auto body = net::ReadAll(**s, 1 << 16);
      return base::Fail("MCP: the reply stream ended before the answer and could not be resumed: " +
                            statusError(head, body ? *body : ""),
                        base::ErrorKind::Io, head.status);
    }
    st = pump(**s, wantId, lastId, done, retry);
    (*s)->Close();
    if (done) return base::Ok();
    if (auto e = ctx.Err()) return base::Fail(*e);
    why = st ? std::string() : ": " + st.error().message;
    return base::Fail("MCP: the resumed reply stream ended before the answer" + why, base::ErrorKind::Io);
  }

  std::string url_;
  HTTPOptions opt_;
  net::Client client_;
  MessageHandler onMessage_;
  ClosedHandler onClosed_;
  // Guards sessionId_ and protocol_. closed_ is atomic because Send tests it without the lock.
  std::mutex mu_;
  std::string sessionId_, protocol_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

}  // namespace

std::string OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return "";
  }
  std::string scheme = lower(part(u, CURLUPART_SCHEME));
  std::string host = lower(part(u, CURLUPART_HOST));
  std::string port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (scheme.empty() || host.empty()) return "";
  return scheme + "://" + host + ":" + port;
}

std::string ResolveURL(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK)
    out = part(u, CURLUPART_URL);
  curl_url_cleanup(u);
  return out;
}

std::unique_ptr<Transport> NewSSETransport(std::string url, HTTPOptions opt) {
  return std::make_unique<SSETransport>(std::move(url), std::move(opt));
}
std::unique_ptr<Transport> NewStreamableTransport(std::string url, HTTPOptions opt) {
  return std::make_unique<StreamableTransport>(std::move(url), std::move(opt));
}

}  // namespace mcp
