/*
 * Runs DevTools commands over one socket and tracks the life of the pages attached through it.
 * Conn::Call files a Pending entry under a new id, sends the command and sleeps; the socket's
 * reading thread enters onMessage, which completes the entry for a reply or passes an event to the
 * subscribers. A Page is such a subscriber: its handler updates a shared State, on which Navigate
 * and Settle wait. Conn::mu_ guards the pending calls and subscriptions, State::mu the load
 * records. Dial comes first, then Attach, then the page's methods.
 */
#include "cdp/cdp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>

#include "cdp/socket.h"

namespace cdp {

namespace {

base::Error closedError() { return base::Error("调试连接已断开", base::ErrorKind::Io); }

base::Error ctxError(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error(base::kCanceledText, base::ErrorKind::Canceled));
}

// Gives an empty string when j is not an object or the key is missing or not a string, so callers
// need only test for empty.
std::string str(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes, so the
// padding is cut off afterwards: "QQ==" gives n = 3, pad = 2 and the single byte "A".
base::Result<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return base::Fail("截图数据不是 base64", base::ErrorKind::Invalid);
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return base::Fail("截图数据不是 base64", base::ErrorKind::Invalid);
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// ---- Conn -------------------------------------------------------------------------------------

struct Conn::Pending {
  // Both fields are written under Conn::mu_. Once done is seen, the entry has left pending_, so
  // the waiting Call can move the result out without the lock.
  bool done = false;
  base::Result<base::Json> result;
};

Conn::Conn() : life_(base::Context::Background().WithCancel()) {}

Conn::~Conn() {
  life_.Cancel();
  sock_.reset();
}

// The handlers hold only a weak reference, since a strong one would form a cycle: the connection
// owns the socket, and the socket owns the handlers.
base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view url) {
  std::shared_ptr<Conn> c(new Conn());
  std::weak_ptr<Conn> weak = c;
  Socket::Handlers h;
  h.message = [weak](std::string text) {
    if (auto c = weak.lock()) c->onMessage(std::move(text));
  };
  h.closed = [weak](const base::Error& e) {
    if (auto c = weak.lock()) c->onClosed(e);
  };
  auto s = Socket::Dial(ctx, url, std::move(h));
  if (!s) return base::Fail(s.error());
  {
    std::lock_guard lk(c->mu_);
    c->sock_ = std::move(*s);
  }
  return c;
}

void Conn::onMessage(std::string text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return;
  auto idIt = j->find("id");
  if (idIt != j->end()) {
    if (!idIt->is_number_integer()) return;
    int64_t id = idIt->get<int64_t>();
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto p = it->second;
    pending_.erase(it);
    auto err = j->find("error");
    if (err != j->end() && err->is_object()) {
      int code = 0;
      auto ci = err->find("code");
      if (ci != err->end() && ci->is_number_integer()) code = ci->get<int>();
      std::string msg = str(*err, "message");
      if (msg.empty()) msg = "调试命令失败";
      p->result = base::Fail(std::move(msg), base::ErrorKind::Other, code);
    } else {
      auto r = j->find("result");
      p->result = r == j->end() ? base::Json::object() : *r;
    }
    p->done = true;
    cv_.notify_all();
    return;
  }
  std::string method = str(*j, "method");
  if (method.empty()) return;
  std::string session = str(*j, "sessionId");
  base::Json params = base::Json::object();
  if (auto pi = j->find("params"); pi != j->end()) params = *pi;
  // Subscribers are copied and called without mu_, so a slow handler does not block Call or
  // Subscribe. In return, a handler may still run after Unsubscribe has removed it, so it must not
  // rely on its owner being alive.
  std::vector<EventFn> subs;
  {
    std::lock_guard lk(mu_);
    subs.reserve(subs_.size());
    for (auto& [id, f] : subs_) subs.push_back(f);
  }
  for (auto& f : subs) f(session, method, params);
}

void Conn::onClosed(const base::Error& e) {
  // The end is visible before any call fails with it: whoever sees the failure also sees that
  // the connection (and every page on it) has gone.
  life_.Cancel();
  {
    std::lock_guard lk(mu_);
    // After Close this can run twice, once directly and once from the socket's closed handler. The
    // first error is kept, and the second pass finds no calls left to fail.
    if (!closedErr_) closedErr_ = e;
    for (auto& [id, p] : pending_) {
      p->result = base::Fail(closedError());
      p->done = true;
    }
    pending_.clear();
  }
  cv_.notify_all();
}

void Conn::Close() {
  {
    std::lock_guard lk(mu_);
    if (sock_) sock_->Close();
  }
  onClosed(base::Error("调试连接已关闭", base::ErrorKind::Canceled));
}

// Blocks the calling thread until its own entry is done or ctx ends. The reading thread delivers
// the replies, so a call made from an event handler would hold up the very reply it waits for.
base::Result<base::Json> Conn::Call(const base::Context& ctx, std::string_view method, const base::Json& params,
                                    std::string_view session) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  base::Json msg = base::Json::object();
  {
    std::lock_guard lk(mu_);
    if (closedErr_ || !sock_) return base::Fail(closedError());
    if (ctx.Done()) return base::Fail(ctxError(ctx));
    id = nextID_++;
    // The entry goes in before the send, so that the reply finds it. Id, entry and Send share one
    // lock, so commands leave in id order; Send only posts to the socket's thread and does not
    // wait.
    pending_[id] = p;
    msg["id"] = id;
    msg["method"] = std::string(method);
    msg["params"] = params.is_null() ? base::Json::object() : params;
    if (!session.empty()) msg["sessionId"] = std::string(session);
    sock_->Send(base::MarshalUTF8(msg));
  }
  auto self = shared_from_this();
  // The callback takes mu_ so that its wake-up cannot slip between the waiter's check of ctx and
  // its going to sleep. It is registered and removed with mu_ released, as it needs that lock
  // itself.
  uint64_t cb = ctx.OnCancel([self] {
    std::lock_guard lk(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return p->done || ctx.Done(); });
  // A reply that arrived together with the cancellation wins. Otherwise the entry is removed, and
  // onMessage drops a late reply because it finds no entry.
  if (!p->done) {
    pending_.erase(id);
    lk.unlock();
    ctx.RemoveCallback(cb);
    return base::Fail(ctxError(ctx));
  }
  lk.unlock();
  ctx.RemoveCallback(cb);
  return std::move(p->result);
}

uint64_t Conn::Subscribe(EventFn f) {
  std::lock_guard lk(mu_);
  uint64_t id = nextSub_++;
  subs_.emplace(id, std::move(f));
  return id;
}

void Conn::Unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  subs_.erase(id);
}

// ---- Targets ----------------------------------------------------------------------------------

base::Result<std::vector<TargetInfo>> GetTargets(const base::Context& ctx, Conn& c) {
  auto r = c.Call(ctx, "Target.getTargets");
  if (!r) return base::Fail(r.error());
  std::vector<TargetInfo> out;
  auto it = r->find("targetInfos");
  if (it == r->end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    TargetInfo info;
    info.id = str(t, "targetId");
    info.type = str(t, "type");
    info.subtype = str(t, "subtype");
    info.url = str(t, "url");
    info.title = str(t, "title");
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<std::string> CreateTarget(const base::Context& ctx, Conn& c, std::string_view url) {
  auto r = c.Call(ctx, "Target.createTarget", base::Json{{"url", std::string(url)}});
  if (!r) return base::Fail(r.error());
  std::string id = str(*r, "targetId");
  if (id.empty()) return base::Fail("浏览器没有给出新标签页", base::ErrorKind::Other);
  return id;
}

// ---- Page -------------------------------------------------------------------------------------

struct Page::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string session;
  std::string target;
  base::Context life = base::Context::Background();
  std::deque<std::string> loaded;  // loader ids whose document fired its load event, newest last
  uint64_t started = 0;            // main-frame loads started
  bool loading = false;            // the main frame is loading

  // Cancels before notifying, so that a woken waiter already sees the life as ended.
  void gone() {
    life.Cancel();
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

// The flat session's id is sent with the page's commands and matched against its events. The
// handler is subscribed before Page.enable is sent, so that no load event in between is missed. If
// enabling fails, the half-built page is destroyed and its destructor unsubscribes.
base::Result<std::unique_ptr<Page>> Page::Attach(const base::Context& ctx, std::shared_ptr<Conn> c, std::string targetID) {
  auto r = c->Call(ctx, "Target.attachToTarget", base::Json{{"targetId", targetID}, {"flatten", true}});
  if (!r) return base::Fail(r.error());
  std::string session = str(*r, "sessionId");
  if (session.empty()) return base::Fail("没有挂上页面", base::ErrorKind::Other);

  std::unique_ptr<Page> p(new Page());
  p->conn_ = c;
  p->target_ = targetID;
  p->session_ = session;
  p->life_ = c->Life().WithCancel();
  p->st_ = std::make_shared<State>();
  p->st_->session = session;
  p->st_->target = targetID;
  p->st_->life = p->life_;
  std::weak_ptr<State> weak = p->st_;
  p->sub_ = c->Subscribe([weak](const std::string& sess, const std::string& method, const base::Json& params) {
    auto st = weak.lock();
    if (!st) return;
    // This event and the two below are matched by the ids in their params, ahead of the session
    // filter, so they count whichever session carries them.
    if (method == "Target.detachedFromTarget") {
      if (str(params, "sessionId") == st->session || str(params, "targetId") == st->target) st->gone();
      return;
    }
    if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
      if (str(params, "targetId") == st->target) st->gone();
      return;
    }
    if (sess != st->session) return;
    if (method == "Inspector.detached" || method == "Inspector.targetCrashed") {
      st->gone();
    } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
      if (str(params, "frameId") != st->target) return;  // a page's main frame carries the target's id
      std::lock_guard lk(st->mu);
      if (method == "Page.frameStartedLoading") {
        ++st->started;
        st->loading = true;
      } else {
        st->loading = false;
      }
      st->cv.notify_all();
    } else if (method == "Page.lifecycleEvent" && str(params, "name") == "load") {
      std::lock_guard lk(st->mu);
      st->loaded.push_back(str(params, "loaderId"));
      // Only the newest 64 ids are kept, so the list of a long-lived page stays bounded.
      if (st->loaded.size() > 64) st->loaded.pop_front();
      st->cv.notify_all();
    }
  });
  // A crashed or closed page also ends the connection's context chain through its own events;
  // the connection's end reaches the page's context as its parent.
  for (const char* m : {"Page.enable", "Page.setLifecycleEventsEnabled"}) {
    base::Json params = base::Json::object();
    if (std::string_view(m) == "Page.setLifecycleEventsEnabled") params["enabled"] = true;
    auto e = c->Call(ctx, m, params, session);
    if (!e) return base::Fail(e.error());
  }
  return p;
}

Page::~Page() {
  // Subscription ids start at 1, so 0 means Attach never got as far as subscribing.
  if (conn_ && sub_) conn_->Unsubscribe(sub_);
}

// The reply to Page.navigate names the new document's loader, and the wait then looks for that id
// among the loaded ones. The load event may arrive before this thread starts waiting, which is why
// ids are looked up in a kept list and not caught as a signal.
base::Status Page::Navigate(const base::Context& ctx, std::string_view url) {
  auto r = conn_->Call(ctx, "Page.navigate", base::Json{{"url", std::string(url)}}, session_);
  if (!r) return base::Fail(r.error());
  std::string failed = str(*r, "errorText");
  if (!failed.empty()) return base::Fail("页面没有打开：" + failed, base::ErrorKind::Other);
  std::string loader = str(*r, "loaderId");
  if (loader.empty()) return base::Ok();  // a move within the same document loads nothing

  auto st = st_;
  auto wake = [st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  };
  uint64_t cb = ctx.OnCancel(wake);
  bool ok = false;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] {
      ok = std::find(st->loaded.begin(), st->loaded.end(), loader) != st->loaded.end();
      return ok || ctx.Done() || life_.Done();
    });
  }
  ctx.RemoveCallback(cb);
  if (ok) return base::Ok();
  if (ctx.Done()) return base::Fail(ctxError(ctx));
  return base::Fail("页面已经关闭", base::ErrorKind::Io);
}

uint64_t Page::NavMark() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

// Comparing a counter with the mark also catches a load that started and finished before this
// call: with mark 3, started 4 and loading false, both waits end at once. Both deadlines count
// from the same now, so a grace of 200 ms and a limit of 5 s end at 5 s, not 5.2 s.
void Page::Settle(const base::Context& ctx, uint64_t mark, std::chrono::steady_clock::duration grace,
                  std::chrono::steady_clock::duration limit) {
  auto st = st_;
  uint64_t cb = ctx.OnCancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  auto now = std::chrono::steady_clock::now();
  {
    std::unique_lock lk(st->mu);
    auto gone = [&] { return ctx.Done() || life_.Done(); };
    if (st->cv.wait_until(lk, now + grace, [&] { return st->started > mark || gone(); }) && !gone())
      st->cv.wait_until(lk, now + limit, [&] { return !st->loading || gone(); });
  }
  ctx.RemoveCallback(cb);
}

base::Result<base::Json> Page::Evaluate(const base::Context& ctx, std::string_view expression) {
  base::Json params{{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  auto r = conn_->Call(ctx, "Runtime.evaluate", params, session_);
  if (!r) return base::Fail(r.error());
  if (auto ex = r->find("exceptionDetails"); ex != r->end() && ex->is_object()) {
    // The message comes from the thrown object's description, else the general text, else a fixed
    // wording. ScriptThrew tests kind and code together, so a protocol error that happens to carry
    // code 1 is not taken for a script's.
    std::string text;
    if (auto e = ex->find("exception"); e != ex->end()) text = str(*e, "description");
    if (text.empty()) text = str(*ex, "text");
    if (text.empty()) text = "页面脚本出错";
    return base::Fail(std::move(text), base::ErrorKind::Invalid, kScriptThrew);
  }
  auto res = r->find("result");
  if (res == r->end() || !res->is_object()) return base::Json();
  auto v = res->find("value");
  if (v == res->end()) return base::Json();
  return *v;
}

base::Result<std::string> Page::Screenshot(const base::Context& ctx) {
  auto r = conn_->Call(ctx, "Page.captureScreenshot", base::Json{{"format", "png"}, {"fromSurface", true}}, session_);
  if (!r) return base::Fail(r.error());
  return decodeBase64(str(*r, "data"));
}

// Only a failed dial is an error. Success does not prove that the browser has ended, so a caller
// that depends on this must wait for it separately.
base::Status CloseBrowser(const base::Context& ctx, std::string_view url) {
  auto c = Conn::Dial(ctx, url);
  if (!c) return base::Fail(c.error());
  // The first command of a connection carries id 1. The browser may exit before it answers.
  (void)(*c)->Call(ctx, "Browser.close");
  (*c)->Close();
  return base::Ok();
}

}  // namespace cdp
