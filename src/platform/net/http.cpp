/*
 * Runs HTTP requests on libcurl and offers the response as a stream that the caller pulls from.
 * Client::Open builds a CurlStream, which borrows a multi handle from the client's pool and drives
 * it until the final headers are in; each Read then drives it further when nothing is buffered.
 * There is no background thread: curl's callbacks run inside those calls and fill the stream's
 * header block, buffer and phase times, and the drive loop uses these to decide when to return or
 * which timeout has passed. Cancelling the context from another thread only wakes the loop, which
 * then notices it. Closing a stream returns its multi handle, so later requests can reuse its
 * connections.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace net {
namespace {

using base::Clock;

// A Read that finds nothing buffered drives curl until bytes arrive; more than this many
// unread bytes make curl pause the transfer instead of buffering further.
constexpr size_t kMaxPending = 1u << 20;
// Idle multi handles (each with its connection cache) a client keeps for later requests.
constexpr size_t kIdleMultis = 8;
// Applies only to requests that let curl follow redirects.
constexpr long kMaxRedirects = 10;
// The poll loop wakes at least this often to re-check its phase timers.
constexpr long kMaxPollMillis = 1000;

// Has to run before other curl calls, so the constructor of Shared calls it first; call_once makes
// that work for clients created on several threads at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Plain ASCII on purpose: tolower depends on the locale, and header names must not.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// Also strips CR and LF, since curl hands over header lines with their line ending.
std::string_view trimASCII(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The fault travels as the error's code, and FaultOf reads it back from there.
base::Error transportError(Fault f, std::string text) {
  return base::Error(std::move(text), base::ErrorKind::Io, static_cast<int>(f));
}

// Rounds up and returns at least 1: 0.2 ms becomes 1. A 0 would make the poll loop spin just
// before a deadline, and as a connect timeout it means curl's own default.
long millis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Links a cancel callback to the multi handle it should wake. release() sets multi to null under
// mu before the handle goes back to the pool, so a late cancel cannot wake someone else's
// transfer.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

// What a client's streams have in common. Each stream holds a shared_ptr to it, so a stream may
// outlive the Client that opened it.
struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a DNS lookup in one thread does not block TLS session
  // access in another.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<CURLM*> idle;

  Shared() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections are not shared here (curl does not support that across threads); each idle
    // multi handle keeps its own, see take/give.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Lets a new connection resume a TLS session that was set up under another multi handle.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs only when the last stream has let go of this object, so every multi handle has either
  // come back to idle or been cleaned up by then.
  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data % CURL_LOCK_DATA_LAST].unlock();
  }

  // Takes the handle returned last, whose cached connections are the likeliest to be still open.
  // Makes a new one when none is idle, so the number in use is not limited; the result may be
  // null.
  CURLM* take() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lk(poolMu);
      if (idle.size() < kIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    // With 8 handles already idle, a ninth is destroyed along with its connections. This happens
    // outside the lock, because closing connections can take time.
    curl_multi_cleanup(m);
  }
};

namespace {

// One request and its response. start() comes first, then Read until it returns 0 or fails, then
// Close. The curl callbacks run on the thread that is inside one of these calls, so the fields
// need no lock, but a stream must not be used by two threads at once.
class CurlStream final : public Stream {
 public:
  CurlStream(std::shared_ptr<Client::Shared> shared, base::Context ctx, const Request& req)
      : shared_(std::move(shared)), ctx_(std::move(ctx)), limits_(req.limits), body_(req.body) {
    std::string_view url = req.url;
    tls_ = url.size() >= 8 && equalFoldASCII(url.substr(0, 8), "https://");
    method_ = req.method.empty() ? "GET" : req.method;
    for (const auto& [name, value] : req.headers) {
      // A line break would let a value (say, a pasted key) add headers of its own.
      if (name.find_first_of("\r\n:", 0, 4) != std::string::npos || value.find_first_of("\r\n", 0, 3) != std::string::npos)
        badHeader_ = true;
      if (equalFoldASCII(name, "Expect")) userExpect_ = true;
      std::string line = name;
      // curl's header list syntax: "X-A;" sends X-A with an empty value, whereas "X-A:" would tell
      // curl to leave that header out.
      line += value.empty() ? ";" : ": ";
      line += value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // curl asks for "100-continue" before larger bodies and waits up to a second for it.
    if (!userExpect_) headerList_ = curl_slist_append(headerList_, "Expect:");
    url_ = req.url;
    follow_ = req.followRedirects;
  }

  ~CurlStream() override {
    // Close frees the easy handle, which refers to headerList_, so the list can only be freed
    // afterwards.
    Close();
    if (headerList_) curl_slist_free_all(headerList_);
  }

  // Sets up the transfer and waits for the final headers. A failure may leave some handles set;
  // Close, or the destructor, releases whatever exists.
  base::Status start() {
    start_ = Clock::now();
    // Found in the constructor, which cannot return an error, so it is reported here before
    // anything is sent.
    if (badHeader_) return base::Fail(transportError(Fault::Invalid, "invalid header field"));
    easy_ = curl_easy_init();
    if (!easy_) return base::Fail(transportError(Fault::Connect, "cannot start a transfer"));
    // Emptied so that curlError can tell whether curl wrote a text of its own.
    errbuf_[0] = 0;
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    if (curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()) != CURLE_OK)
      return base::Fail(transportError(Fault::Invalid, "invalid URL"));
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    // Otherwise the answer of a proxy to CONNECT would reach headerLine and be taken for the final
    // response.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Our own timers decide which phase ran out; curl's connect limit is only a backstop.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, millis(limits_.connect + limits_.tls));
    if (limits_.keepAlive > Duration::zero()) {
      // curl takes whole seconds; 500 ms would round down to 0, so at least 1 is used.
      long secs = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limits_.keepAlive).count()));
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, secs);
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlStream::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStream::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Called when the connection is ready and the request is about to go out, for new and reused
    // connections alike.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlStream::onPrereq);
    // Our own sockets, so the poll loop can tell when TCP is up: curl only reports the connect
    // time once the TLS handshake finished too. (No close callback: a pooled connection outlives
    // this transfer and would call it on a dead object.)
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlStream::onOpenSocket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);

    // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
    // announced. A DELETE without a body falls through to the last branch.
    bool hasBody = !body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (method_ == "GET" && body_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // Giving the size up front makes curl send a Content-Length. The bytes themselves come from
      // onRead, because no POSTFIELDS pointer is set.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlStream::onRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // curl needs to rewind the body when it has to send it again, for instance after a reused
      // connection turned out to be dead.
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &CurlStream::onSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      // Changes only the verb on the wire; curl still handles the transfer as a POST, body
      // included.
      if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    bodyless_ = !hasBody;

    multi_ = shared_->take();
    if (!multi_) return base::Fail(transportError(Fault::Connect, "cannot start a transfer"));
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      // The easy handle was never added, so the multi handle goes back directly; multi_ is then
      // nulled to keep release() from returning it twice.
      shared_->give(multi_);
      multi_ = nullptr;
      return base::Fail(transportError(Fault::Connect, "cannot start a transfer"));
    }
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    // A weak pointer, so a callback that fires after the stream is gone finds nothing and does
    // nothing.
    std::weak_ptr<Waker> weak = waker_;
    callback_ = ctx_.OnCancel([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard lk(w->mu);
        // One of the few multi calls that curl allows from another thread. It ends curl_multi_poll
        // early, and the loop in pump then sees the cancelled context.
        if (w->multi) curl_multi_wakeup(w->multi);
      }
    });
    if (auto s = pump(false); !s) {
      Close();
      return s;
    }
    return base::Ok();
  }

  const ResponseHead& Head() const override { return head_; }

  // Returns 0 at the end of the body. Bytes that arrived before a failure are handed out first,
  // and once an error has been returned, later calls return it again.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return base::Fail(*err_);
    if (closed_) return base::Fail(transportError(Fault::Connect, "read on closed body"));
    if (n == 0) return size_t{0};
    if (pending() == 0) {
      if (paused_) {
        // Cleared before the transfer resumes, because curl may call onWrite from within
        // curl_easy_pause and deliver the chunk it held back. That is also why pending() is tested
        // again below.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      if (pending() == 0 && !done_) {
        if (auto s = pump(true); !s) {
          err_ = s.error();
          // The transfer cannot go on after this, so its multi handle goes back now instead of
          // waiting for Close.
          release();
          return base::Fail(*err_);
        }
      }
      if (pending() == 0) {
        // The transfer ended badly after its headers; this is reported only now that the buffer is
        // empty.
        if (done_ && result_ != CURLE_OK) {
          err_ = curlError(result_);
          return base::Fail(*err_);
        }
        return size_t{0};
      }
    }
    // With 10 bytes buffered, a Read of 6 returns 6 and moves off_ to 6; the next one returns the
    // remaining 4 and resets the buffer.
    size_t k = std::min(n, pending());
    std::memcpy(buf, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return k;
  }

  // May be called repeatedly. The easy handle is taken out of its multi handle by release() before
  // it is cleaned up, the order curl requires. Head() stays valid, since head_ is the stream's own
  // copy.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    release();
    if (easy_) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
  }

 private:
  size_t pending() const { return buf_.size() - off_; }

  // Detaches the transfer from its multi handle and hands the handle (with any connection that
  // finished cleanly) back to the client's pool.
  void release() {
    // The order keeps cancellation from touching a returned handle: the callback goes first, then
    // the waker is emptied under its lock, and only then does the handle go to the pool. A cancel
    // already under way either finishes its wakeup first or finds null.
    if (callback_) {
      ctx_.RemoveCallback(callback_);
      callback_ = 0;
    }
    if (waker_) {
      std::lock_guard lk(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_) {
      curl_multi_remove_handle(multi_, easy_);
      shared_->give(multi_);
      multi_ = nullptr;
    }
  }

  // Prefers the detailed text in errbuf_ to curl's general one and turns the code into a Fault.
  base::Error curlError(CURLcode rc) const {
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    switch (rc) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return transportError(Fault::Invalid, text);
      case CURLE_OPERATION_TIMEDOUT:
        // curl's backstop limit fired. How far the connection got decides which phase is blamed,
        // so the caller sees the same faults as from our own timers.
        if (!headDone_) {
          bool tcp = connectedAt_.has_value() || connectInfo(CURLINFO_CONNECT_TIME_T);
          if (tcp && tls_ && !tlsAt_) return transportError(Fault::TLSTimeout, kTLSTimeoutText);
          return transportError(Fault::ConnectTimeout, kConnectTimeoutText);
        }
        return transportError(Fault::Stalled, kStalledText);
      // The connection closed before the announced length had arrived.
      case CURLE_PARTIAL_FILE:
        return transportError(Fault::Truncated, text);
      default:
        return transportError(Fault::Connect, text);
    }
  }

  // curl reports a time of 0 for a phase it has not completed, so only a positive value counts.
  bool connectInfo(CURLINFO what) const {
    curl_off_t t = 0;
    return curl_easy_getinfo(easy_, what, &t) == CURLE_OK && t > 0;
  }

  // Must follow each curl_multi_perform, since the result of a finished transfer is reported only
  // through this message queue.
  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  // Drives the transfer until the final headers arrived (forBody false) or a body byte is
  // buffered or the transfer ended (forBody true).
  base::Status pump(bool forBody) {
    const auto readStart = Clock::now();
    for (;;) {
      // Tested on each turn, so a wakeup by the cancel callback leads straight here.
      if (auto e = ctx_.Err()) return base::Fail(*e);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return base::Fail(transportError(Fault::Connect, curl_multi_strerror(mc)));
      drain();
      // Comes before the done_ test: a transfer that failed after its headers still opens, and
      // Read reports the failure.
      if (!forBody && headDone_) return base::Ok();
      // Also before the done_ test, so the last bytes of a body are not lost behind its end or its
      // error.
      if (forBody && pending() > 0) return base::Ok();
      if (done_) {
        if (result_ != CURLE_OK) return base::Fail(curlError(result_));
        if (!headDone_) return base::Fail(transportError(Fault::Connect, "no response from server"));
        return base::Ok();
      }
      if (forBody && paused_) return base::Ok();

      auto now = Clock::now();
      std::optional<Clock::time_point> deadline;
      Fault which = Fault::None;
      // Each phase has its own allowance, counted from the end of the phase before. With connect
      // and tls at 10 s each, TCP up after 3 s leaves the handshake until second 13.
      if (!headDone_) {
        if (!connectedAt_ && (tcpUp() || connectInfo(CURLINFO_CONNECT_TIME_T))) connectedAt_ = now;
        if (connectedAt_ && tls_ && !tlsAt_ && connectInfo(CURLINFO_APPCONNECT_TIME_T)) tlsAt_ = now;
        if (!connectedAt_) {
          deadline = start_ + limits_.connect;
          which = Fault::ConnectTimeout;
        } else if (tls_ && !tlsAt_) {
          deadline = *connectedAt_ + limits_.tls;
          which = Fault::TLSTimeout;
        } else if (writtenAt_ && limits_.headers > Duration::zero()) {
          // Counted from when the whole request was handed to curl, so a slow upload does not use
          // up the server's time to answer. A limit of zero turns this timer off, as it does for
          // stall.
          deadline = *writtenAt_ + limits_.headers;
          which = Fault::HeaderTimeout;
        }
      } else if (limits_.stall > Duration::zero()) {
        // The later of the last byte and the start of this Read, so time the caller spends between
        // reads is not held against the server. With a stall limit of 30 s, a last byte at second
        // 0 and a Read at second 50, the deadline is second 80.
        deadline = std::max(lastByte_, readStart) + limits_.stall;
        which = Fault::Stalled;
      }
      long wait = kMaxPollMillis;
      if (deadline) {
        if (now >= *deadline) return base::Fail(timeoutError(which));
        // A deadline 300 ms away waits 300 ms; one 5 s away waits the full second and is checked
        // again.
        wait = std::min(wait, millis(*deadline - now));
      }
      // Sleeps even when curl has no socket yet, as during a name lookup, and can be ended by
      // curl_multi_wakeup.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }

  static base::Error timeoutError(Fault f) {
    switch (f) {
      case Fault::ConnectTimeout: return transportError(f, kConnectTimeoutText);
      case Fault::TLSTimeout: return transportError(f, kTLSTimeoutText);
      case Fault::HeaderTimeout: return transportError(f, kHeaderTimeoutText);
      default: return transportError(Fault::Stalled, kStalledText);
    }
  }

  // Returning anything but the full size would make curl abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlStream*>(self);
    std::string_view line(data, size * n);
    s->headerLine(line);
    return size * n;
  }

  // Collects one response block at a time and publishes it to head_ only when the blank line ends
  // a final one. Interim answers and redirects that curl follows are dropped when the next "HTTP/"
  // line starts a new block.
  void headerLine(std::string_view raw) {
    std::string_view line = trimASCII(raw);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response block (an interim one, a redirect, or the final one).
      blockStatus_ = 0;
      blockReason_.clear();
      blockHeaders_.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". "HTTP/2 200" gives 200 and no
        // reason, which StatusLine fills in from its table.
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
        blockStatus_ = code;
        if (i < rest.size()) blockReason_ = std::string(trimASCII(rest.substr(i)));
      }
      return;
    }
    if (line.empty()) {
      // Trailers after a chunked body come through this callback too; once headDone_ is set they
      // no longer change the head.
      if (blockStatus_ == 0 || headDone_) return;
      if (blockStatus_ >= 100 && blockStatus_ < 200) return;
      // With follow_ off, a redirect counts as the final response and the caller gets to see it.
      if (follow_ && isRedirect(blockStatus_)) {
        bool hasLocation = std::any_of(blockHeaders_.begin(), blockHeaders_.end(),
                                       [](const auto& h) { return equalFoldASCII(h.first, "Location"); });
        if (hasLocation) return;  // curl follows it
      }
      headDone_ = true;
      head_.status = blockStatus_;
      head_.reason = blockReason_;
      head_.headers = std::move(blockHeaders_);
      char* eff = nullptr;
      if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head_.url = eff;
      // The wait for the first body byte counts from here.
      lastByte_ = Clock::now();
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    blockHeaders_.emplace_back(std::string(trimASCII(line.substr(0, colon))),
                               std::string(trimASCII(line.substr(colon + 1))));
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlStream*>(self);
    size_t len = size * n;
    // Returning the pause code refuses the whole chunk; curl keeps it and delivers it again once
    // Read resumes the transfer. The test comes before the append, so the buffer can exceed
    // kMaxPending by at most one chunk.
    if (s->pending() >= kMaxPending) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->off_ > 0 && s->off_ == s->buf_.size()) {
      s->buf_.clear();
      s->off_ = 0;
    }
    s->buf_.append(data, len);
    s->lastByte_ = Clock::now();
    return len;
  }

  static size_t onRead(char* dest, size_t size, size_t n, void* self) {
    auto* s = static_cast<CurlStream*>(self);
    size_t room = size * n;
    size_t left = s->body_.size() - s->sent_;
    size_t k = std::min(room, left);
    std::memcpy(dest, s->body_.data() + s->sent_, k);
    s->sent_ += k;
    // The last byte of the body has been handed over, which starts the wait for the response
    // headers.
    if (s->sent_ == s->body_.size() && !s->writtenAt_) s->writtenAt_ = Clock::now();
    return k;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* s = static_cast<CurlStream*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->body_.size()) return CURL_SEEKFUNC_FAIL;
    s->sent_ = static_cast<size_t>(offset);
    // The body is going out again, so the header timer must not count from the first attempt.
    s->writtenAt_.reset();
    return CURL_SEEKFUNC_OK;
  }

  // A socket we opened is connected to the address it was opened for. (curl may have closed
  // it meanwhile and the number been reused; then the peer differs, or is the same peer.)
  bool tcpUp() const {
    // curl may try several addresses at once, IPv6 and IPv4 for instance, so one connected socket
    // is enough. getpeername fails as long as a connect is still pending.
    for (const auto& [fd, want] : sockets_) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == want.second &&
          std::memcmp(&peer, &want.first, len) == 0)
        return true;
    }
    return false;
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* s = static_cast<CurlStream*>(self);
    // Close-on-exec keeps the socket from being inherited by programs this process starts.
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockaddr_storage to{};
    socklen_t len = std::min<socklen_t>(addr->addrlen, sizeof to);
    std::memcpy(&to, &addr->addr, len);
    s->sockets_.emplace_back(fd, std::make_pair(to, len));
    return fd;
  }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto* s = static_cast<CurlStream*>(self);
    auto now = Clock::now();
    // A reused connection opens no socket and does no handshake, so pump may have seen neither;
    // both phases are marked finished here.
    if (!s->connectedAt_) s->connectedAt_ = now;
    if (s->tls_ && !s->tlsAt_) s->tlsAt_ = now;
    // No body means onRead will not mark the end of the request. Set without a test, so the wait
    // for headers starts afresh for each request of a redirect chain.
    if (s->bodyless_) s->writtenAt_ = now;
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Client::Shared> shared_;
  base::Context ctx_;
  Limits limits_;
  std::string url_;
  std::string method_;
  std::string body_;
  bool follow_ = false;
  bool tls_ = false;
  bool userExpect_ = false;
  bool badHeader_ = false;
  bool bodyless_ = true;
  curl_slist* headerList_ = nullptr;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::shared_ptr<Waker> waker_;
  // 0 while no cancel callback is registered.
  uint64_t callback_ = 0;
  char errbuf_[CURL_ERROR_SIZE];

  Clock::time_point start_;
  // Empty until the phase is reached; pump picks the running timer from which of these are set.
  std::optional<Clock::time_point> connectedAt_, tlsAt_, writtenAt_;
  Clock::time_point lastByte_;
  size_t sent_ = 0;
  // Each socket opened for this transfer with the address it was meant for, for tcpUp to compare.
  std::vector<std::pair<int, std::pair<sockaddr_storage, socklen_t>>> sockets_;

  // The block being received. It moves into head_ only once it proves to be the final response.
  int blockStatus_ = 0;
  std::string blockReason_;
  Headers blockHeaders_;
  bool headDone_ = false;
  ResponseHead head_;

  // Received body bytes; those before off_ have already been read.
  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  // The error that ended the body, repeated by each later Read.
  std::optional<base::Error> err_;
};

}  // namespace

// Returns the first match when a header occurs more than once; callers that need them all go
// through headers. A missing header and an empty one look the same.
std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

// Gives "404 Not Found". HTTP/2 sends no reason, so the table supplies it, and a code without an
// entry, such as 599, gives just "599".
std::string ResponseHead::StatusLine() const {
  std::string r = reason.empty() ? StatusText(status) : reason;
  std::string line = std::to_string(status);
  if (!r.empty()) {
    line += ' ';
    line += r;
  }
  return line;
}

// The reverse of transportError. Relies on Invalid and Truncated being the first and last faults;
// an Io error whose code lies outside that range carries no fault.
Fault FaultOf(const base::Error& e) {
  if (e.kind != base::ErrorKind::Io) return Fault::None;
  if (e.code < static_cast<int>(Fault::Invalid) || e.code > static_cast<int>(Fault::Truncated)) return Fault::None;
  return static_cast<Fault>(e.code);
}

bool IsTimeout(Fault f) {
  return f == Fault::ConnectTimeout || f == Fault::TLSTimeout || f == Fault::HeaderTimeout || f == Fault::Stalled;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

Client::Client() : shared_(std::make_shared<Shared>()) {}
Client::~Client() = default;

// Returns once the final headers are in; the body follows through Read. An HTTP error status is a
// successful Open, and only transport failures and cancellation are errors.
base::Result<std::unique_ptr<Stream>> Client::Open(const base::Context& ctx, const Request& req) const {
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto s = std::make_unique<CurlStream>(shared_, ctx, req);
  if (auto st = s->start(); !st) return base::Fail(st.error());
  return std::unique_ptr<Stream>(std::move(s));
}

// Reads the whole response at once. A body longer than maxBody is cut and flagged in truncated
// rather than treated as an error.
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  auto s = Open(ctx, req);
  if (!s) return base::Fail(s.error());
  Response r;
  r.head = (*s)->Head();
  auto body = ReadAll(**s, req.maxBody, &r.truncated);
  (*s)->Close();
  if (!body) return base::Fail(body.error());
  r.body = std::move(*body);
  return r;
}

// A read error drops what was collected so far. With a limit of 4096, a body of 5000 bytes returns
// the first 4096 and sets truncated, while one of exactly 4096 leaves it false.
base::Result<std::string> ReadAll(Stream& s, size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  char buf[16384];
  for (;;) {
    if (out.size() >= limit) {
      // One more byte tells a body of exactly limit bytes from a longer one.
      char probe;
      // Waits for the next byte or the end of the stream, and the byte it takes is gone for anyone
      // who reads on.
      auto n = s.Read(&probe, 1);
      if (!n) return base::Fail(n.error());
      if (*n > 0 && truncated) *truncated = true;
      return out;
    }
    // Never asks for more than still fits: with a limit of 20000, after a full first read of 16384
    // the next asks for at most 3616.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = s.Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace net
