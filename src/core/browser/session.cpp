#include "browser/session.h"

#include <filesystem>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "browser/error.h"
#include "browser/scripts.h"
#include "browser/snapshot.h"
#include "cdp/cdp.h"

namespace browser {

namespace fs = std::filesystem;

namespace {

// The absolute, normalised form of a profile folder, so that one folder has one key.
std::optional<std::string> absFolder(std::string_view profile) {
  if (base::utf8::TrimSpace(profile).empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(profile)), ec);
  if (ec) return std::nullopt;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool exited(const std::optional<base::Context>& done) { return !done || done->Done(); }

}  // namespace

// The context of one page operation: the page's (or the session's) life, limited in time and
// ended with the caller's context; released on every way out.
struct Session::Op {
  base::Context ctx;
  base::Context caller;
  base::Context life;
  uint64_t callerHook = 0;
  uint64_t lifeHook = 0;

  Op(base::Context c, base::Context callerCtx, base::Context lifeCtx)
      : ctx(std::move(c)), caller(std::move(callerCtx)), life(std::move(lifeCtx)) {
    auto self = ctx;
    callerHook = caller.OnCancel([self] { self.Cancel(); });
    lifeHook = life.OnCancel([self] { self.Cancel(); });
  }
  ~Op() {
    caller.RemoveCallback(callerHook);
    life.RemoveCallback(lifeHook);
    ctx.Cancel();
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
};

Session::Session(std::string profile, Locator find)
    : profile_(std::move(profile)), find_(std::move(find)), life_(base::Context::Background().WithCancel()) {}

Session::~Session() {
  std::lock_guard lk(mu_);
  disconnectLocked();
}

bool Session::pageEnded() const { return !page_ || page_->Life().Done(); }

base::Status Session::ensureLocked() {
  if (quitting_ || life_.Done()) return say(kQuitting);
  if (ready_ && !pageEnded()) return base::Ok();
  disconnectLocked();
  Discovery d = discover(profile_);
  switch (d.kind) {
    case Discovery::Attach:
      return connectLocked(d.url);
    case Discovery::Busy:
      if (!cmd_) return say(kBusy);
      stopProcessLocked();
      return launchLocked();
    case Discovery::Free:
      break;
  }
  return launchLocked();
}

base::Status Session::launchLocked() {
  if (life_.Done()) return say(kQuitting);
  stopProcessLocked();
  auto exe = find_ ? find_() : FindChrome();
  if (!exe) return say(kNoChrome);
  auto url = launchChrome(*exe, profile_, [this](std::shared_ptr<Process> p) {
    cmd_ = p;
    done_ = p->ended;
    std::lock_guard lk(procMu_);
    proc_ = std::move(p);
  });
  if (!url) {
    stopProcessLocked();
    return base::Fail(url.error());
  }
  if (auto s = connectLocked(*url); !s) {
    stopProcessLocked();
    return s;
  }
  return base::Ok();
}

base::Result<std::string> Session::waitPage(const std::shared_ptr<cdp::Conn>& conn, const std::string& wanted) {
  auto deadline = Clock::now() + timings().waitPage;
  std::optional<base::Error> lastErr;
  bool listed = false;
  for (;;) {
    auto ctx = life_.WithDeadline(deadline);
    auto targets = cdp::GetTargets(ctx, *conn);
    if (targets) {
      std::string first;
      for (const auto& t : *targets) {
        if (t.type != "page" && t.type != "tab") continue;
        if (t.subtype == "prerender") continue;
        if (!hung_.empty() && t.id == hung_) continue;
        if (!wanted.empty() && t.id == wanted) return t.id;
        if (first.empty()) first = t.id;
      }
      if (!first.empty()) return first;
      // Past a stuck tab there is nothing to wait for: the caller opens a new one.
      if (!hung_.empty()) return std::string();
      listed = true;
    } else {
      lastErr = targets.error();
    }
    if (Clock::now() >= deadline) {
      if (lastErr && !listed) return base::Fail(*lastErr);
      return std::string();
    }
    if (conn->Life().WaitFor(timings().poll)) return base::Fail(base::Error("调试连接已断开", base::ErrorKind::Io));
  }
}

base::Status Session::connectLocked(const std::string& url) {
  disconnectLocked();
  auto conn = cdp::Conn::Dial(life_.WithTimeout(timings().connect), url);
  if (!conn) return say(kNotConnected);
  if (!hung_.empty()) {
    // The browser closes a tab whose page no longer answers; a failure leaves it skipped.
    (void)(*conn)->Call(life_.WithTimeout(timings().connect), "Target.closeTarget", {{"targetId", hung_}});
  }
  auto id = waitPage(*conn, target_);
  if (!id) {
    (*conn)->Close();
    return say(kNotConnected);
  }
  auto ctx = life_.WithTimeout(timings().connect);
  std::string targetID = *id;
  if (targetID.empty()) {
    auto made = cdp::CreateTarget(ctx, **conn, "about:blank");
    if (!made) {
      (*conn)->Close();
      return say(kNotConnected);
    }
    targetID = *made;
  }
  auto page = cdp::Page::Attach(ctx, *conn, targetID);
  if (!page) {
    (*conn)->Close();
    return say(kNotConnected);
  }
  wsURL_ = url;
  conn_ = *conn;
  page_ = std::move(*page);
  target_ = targetID;
  hung_.clear();
  // Quitting ends the connection, and with it every operation that waits on the page.
  lifeHook_ = life_.OnCancel([c = conn_] { c->Close(); });
  ready_ = true;
  return base::Ok();
}

void Session::disconnectLocked() {
  page_.reset();
  if (conn_) {
    life_.RemoveCallback(lifeHook_);
    lifeHook_ = 0;
    conn_->Close();
    conn_.reset();
  }
  ready_ = false;
}

void Session::stopProcessLocked() {
  auto cmd = std::move(cmd_);
  auto done = std::move(done_);
  cmd_.reset();
  done_.reset();
  {
    std::lock_guard lk(procMu_);
    proc_.reset();
  }
  if (cmd) {
    killTree(cmd.get());
    waitDone(done, timings().stopWait);
  }
}

Session::Op Session::callCtx(const base::Context& caller) {
  base::Context base = page_ ? page_->Life() : life_;
  return Op(base.WithTimeout(timings().operation), caller, life_);
}

bool Session::pageAnswers() {
  // A slow load or a long wait runs out the limit too; only a page that cannot run a trivial
  // script at once has stopped answering.
  return page_ && page_->Evaluate(life_.WithTimeout(timings().hungProbe), "1").has_value();
}

void Session::dropHungLocked() {
  // A page that let the operation run out its limit has a main thread that does not come back
  // (a script in an endless loop): every later call on it would wait as long. The connection is
  // dropped and the tab given up; the next operation connects afresh and closes that tab.
  hung_ = target_;
  target_.clear();
  disconnectLocked();
}

base::Error Session::lost(const base::Error& err, const char* fallback) {
  if (life_.Done()) return message(kQuitting);
  if (pageEnded()) {
    ready_ = false;
    return message(kNoResponse);
  }
  if (err.Is(base::ErrorKind::Deadline) && !pageAnswers()) {
    dropHungLocked();
    return message(kNoResponse);
  }
  if (Text(err).second) return err;
  return message(fallback);
}

base::Result<std::string> Session::snapshot(const base::Context& op) {
  auto v = page_->Evaluate(op, snapshotJS());
  if (!v) return base::Fail(lost(v.error(), kNotRead));
  pageSnap snap;
  if (!v->is_object() || !FromJSON(*v, snap)) return say(kNotRead);
  // The model may have typed a password or a card number into a field that does not say so in
  // its type; the snapshot (which is kept in the tool log) shows such a field by its name only.
  for (auto& item : snap.Items) {
    if (!item.Unvalued) continue;
    const snapField& f = item.Field;
    std::string kind = fieldKind(f.Type, f.Name, f.ID, f.Autocomplete, f.Label);
    if (kind == "password" || kind == "card") item.Name = *item.Unvalued;
  }
  return formatSnap(snap.Title, snap.URL, snap.Text, snap.Items);
}

base::Result<std::string> Session::Open(const base::Context& ctx, std::string_view url) {
  if (auto s = CheckURL(url); !s) return base::Fail(s.error());
  std::lock_guard lk(mu_);
  if (auto s = ensureLocked(); !s) return base::Fail(s.error());
  Op op = callCtx(ctx);
  if (auto s = page_->Navigate(op.ctx, url); !s) return base::Fail(lost(s.error(), kNotOpened));
  return snapshot(op.ctx);
}

base::Result<std::string> Session::Read(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (auto s = ensureLocked(); !s) return base::Fail(s.error());
  Op op = callCtx(ctx);
  return snapshot(op.ctx);
}

base::Result<Target> Session::Inspect(const base::Context& ctx, int n) {
  if (n < 1) return say(kReadFirst);
  std::lock_guard lk(mu_);
  if (auto s = ensureLocked(); !s) return base::Fail(s.error());
  Op op = callCtx(ctx);
  auto v = page_->Evaluate(op.ctx, inspectJS(n));
  if (!v) return base::Fail(lost(v.error(), kNotRead));
  inspectSnap in;
  if (!v->is_object() || !FromJSON(*v, in)) return say(kNotRead);
  Target t;
  t.URL = in.URL;
  t.Tag = in.Tag;
  t.Type = in.Type;
  t.Role = in.Role;
  t.Text = in.Text;
  t.Visible = in.Visible;
  t.Name = in.Name;
  t.ID = in.ID;
  t.Autocomplete = in.Autocomplete;
  t.Label = in.Label;
  t.InForm = in.InForm;
  t.Submits = in.Submits;
  for (const auto& f : in.Fields) t.Fields.push_back(Field{f.Type, f.Name, f.ID, f.Autocomplete, f.Label});
  return t;
}

base::Result<std::string> Session::Click(const base::Context& ctx, int n) {
  if (n < 1) return say(kReadFirst);
  return act(ctx, clickJS(n), kClicked, kClickFailed);
}

base::Result<std::string> Session::Type(const base::Context& ctx, int n, std::string_view text) {
  if (n < 1) return say(kReadFirst);
  if (text.size() > kMaxTypeBytes) return say(kTooLong);
  return act(ctx, typeJS(n, text), kTyped, kTypeFailed);
}

base::Result<std::string> Session::act(const base::Context& ctx, const std::string& script, const char* sentence,
                                       const char* threw) {
  std::lock_guard lk(mu_);
  if (auto s = ensureLocked(); !s) return base::Fail(s.error());
  Op op = callCtx(ctx);
  uint64_t mark = page_->NavMark();
  auto v = page_->Evaluate(op.ctx, script);
  if (!v) {
    if (life_.Done()) return say(kQuitting);
    if (pageEnded()) {
      ready_ = false;
      return say(kNoResponse);
    }
    // A script that threw on a live page did nothing; any other failure may be a navigation
    // that the action started, which destroys the script's context.
    if (cdp::ScriptThrew(v.error())) return say(threw);
    if (v.error().Is(base::ErrorKind::Deadline) && !pageAnswers()) {
      dropHungLocked();
      return say(kNoResponse);
    }
    return std::string(sentence);
  }
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) return say(kReadFirst);
  page_->Settle(op.ctx, mark, timings().settleGrace, timings().settleLimit);
  auto snap = snapshot(op.ctx);
  if (snap) return snap;
  if (life_.Done()) return say(kQuitting);
  if (pageEnded()) {
    ready_ = false;
    return say(kNoResponse);
  }
  return std::string(sentence);
}

base::Result<std::string> Session::Screenshot(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (auto s = ensureLocked(); !s) return base::Fail(s.error());
  Op op = callCtx(ctx);
  auto png = page_->Screenshot(op.ctx);
  if (!png) return base::Fail(lost(png.error(), kNoShot));
  if (png->empty()) return say(kNoShot);
  if (png->size() > kMaxShotBytes) return say(kShotTooBig);
  return std::move(*png);
}

void Session::Quit() {
  if (quitting_.exchange(true)) return;
  life_.Cancel();
  std::string url;
  std::shared_ptr<Process> cmd;
  std::optional<base::Context> done;
  {
    std::lock_guard lk(mu_);
    url = wsURL_;
    cmd = cmd_;
    done = done_;
  }
  (void)closeOverCDP(url);
  if (cmd) {
    waitDone(done, timings().quitWait);
    if (!exited(done)) {
      killTree(cmd.get());
      waitDone(done, timings().quitKillWait);
    }
  } else {
    waitPortDown(url, timings().quitWait);
  }
  std::lock_guard lk(mu_);
  disconnectLocked();
  cmd_.reset();
  done_.reset();
  wsURL_.clear();
  std::lock_guard plk(procMu_);
  proc_.reset();
}

void Session::Kill() {
  quitting_ = true;
  life_.Cancel();
  std::shared_ptr<Process> p;
  {
    std::lock_guard lk(procMu_);
    p = proc_;
  }
  killTree(p.get());
}

std::string Session::DebuggerURL() {
  std::lock_guard lk(mu_);
  return wsURL_;
}

// ---- Pool -------------------------------------------------------------------------------------

Pool::Pool(Locator find) : find_(std::move(find)) {}

// The browsers of a pool never outlive it, also when its owner forgot to close it.
Pool::~Pool() { Close(); }

std::shared_ptr<Pool> NewPool(Locator find) { return std::make_shared<Pool>(std::move(find)); }

base::Result<std::shared_ptr<Session>> Pool::Session(std::string_view profile) {
  auto abs = absFolder(profile);
  if (!abs) return say(kNoProfile);
  std::lock_guard lk(mu_);
  if (closed_) return say(kQuitting);
  if (auto it = sessions_.find(*abs); it != sessions_.end()) return it->second;
  std::shared_ptr<browser::Session> s(new browser::Session(*abs, find_ ? find_ : Locator(FindChrome)));
  sessions_.emplace(*abs, s);
  return s;
}

void Pool::Drop(std::string_view profile) {
  auto abs = absFolder(profile);
  if (!abs) return;
  std::shared_ptr<browser::Session> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = sessions_.find(*abs);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->Quit();
}

void Pool::Close() {
  std::map<std::string, std::shared_ptr<browser::Session>> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(sessions_);
  }
  if (taken.empty()) return;
  auto done = base::Context::Background().WithCancel();
  auto left = std::make_shared<std::atomic<size_t>>(taken.size());
  for (auto& entry : taken) {
    std::thread([s = entry.second, left, done] {
      s->Quit();
      if (--*left == 0) done.Cancel();
    }).detach();
  }
  if (done.WaitFor(timings().closeGrace)) return;
  for (auto& [dir, s] : taken) s->Kill();
  done.WaitFor(timings().closeKillWait);
}

void Pool::SetFind(Locator find) {
  std::lock_guard lk(mu_);
  find_ = std::move(find);
}

}  // namespace browser
