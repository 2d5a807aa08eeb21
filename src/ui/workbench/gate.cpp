// The consent gate of sensitive browser actions: the guarded click and typing, the one-slot
// question an attended run waits on, and the pause of an unattended run.
#include "workbench/gate.h"

#include "base/json.h"
#include "browser/error.h"
#include "browser/session.h"
#include "pause/pause.h"
#include "workbench/app.h"

namespace workbench {

namespace {

// The domain classification gives when the page's address has no host.
constexpr std::string_view kUnknownDomain = "（未知网址）";

// Kinds that come from typing into a field, not from a click. They decide two things: whether
// typed text is masked, and whether the skip label leaves out 点击.
bool ownKind(std::string_view kind) { return kind == "card" || kind == "password" || kind == "phone"; }

// Builds the card for the unattended path in confirm. The skip label is what a notice or a skipped
// hold shows later: for shop.example and the operation 付款 it reads 在 shop.example 网站点击付款, without
// 点击 when ownKind holds.
pauses::Card confirmCard(const browser::Action& a) {
  pauses::Card c;
  if (localKind(a.Kind)) {
    c.Kind = pauses::kKindConfirm;
    c.Title = std::string(kConfirmTitle);
    c.Lines = {"操作：" + a.Op, a.Detail};
    c.Skip = a.Op;
    return c;
  }
  c.Kind = pauses::kKindConfirm;
  c.Title = std::string(kConfirmTitle);
  c.Lines = {"域名：" + a.Domain, "操作：" + a.Op};
  if (!a.Detail.empty()) c.Lines.push_back(a.Detail);
  c.Skip = "在 " + a.Domain + " 网站" + (ownKind(a.Kind) ? "" : "点击") + a.Op;
  return c;
}

// A page failure as the model reads it: the browser's own sentence, else a plain one; an ended
// context stays an error.
base::Result<std::string> pageFailure(const base::Context& ctx, const base::Error& err) {
  // The context comes first: a call cut short by cancellation may also report a page failure, and
  // turning that into text would let an ended run carry on.
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto [text, ok] = browser::Text(err);
  if (ok) return text;
  return std::string(kBrowserSilentText);
}

// Order of one guarded step: inspect element n, note secret text, classify, ask if sensitive, then
// act. Refusals and page failures come back as result text the model can read; an error is kept
// for an ended context or a pause.
template <class Classify, class Act>
base::Result<std::string> guarded(agentkit::ToolContext& tc, const std::shared_ptr<sensitiveGate>& gate,
                                  const pageOps& page, int n, Classify classify, Act act,
                                  std::string_view typed = {}) {
  const base::Context& ctx = tc.ctx();
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto target = page.Inspect(ctx, n);
  if (!target) return pageFailure(ctx, target.error());
  // Noted before the question is asked, so the text is masked in the records even when the user
  // refuses or the run pauses here.
  if (gate && !typed.empty() && maskedField(*target)) gate->masks->add(std::string(typed));
  auto [action, sensitive] = classify(*target);
  if (sensitive) {
    // A missing gate refuses sensitive actions alone; anything classified as harmless still goes
    // on to act.
    if (!gate) return std::string(kGateUnattendedText);
    auto v = gate->confirm(tc, action);
    if (!v) return base::Fail(v.error());
    if (!v->allowed) return v->refusal;
  }
  auto done = act(ctx);
  if (!done) return pageFailure(ctx, done.error());
  return *done;
}

}  // namespace

// Each function holds its own share of the session, so the session lives as long as any copy of
// these operations.
pageOps sessionOps(std::shared_ptr<browser::Session> s) {
  pageOps ops;
  ops.Click = [s](const base::Context& ctx, int n) { return s->Click(ctx, n); };
  ops.Inspect = [s](const base::Context& ctx, int n) { return s->Inspect(ctx, n); };
  ops.Type = [s](const base::Context& ctx, int n, std::string_view text) { return s->Type(ctx, n, text); };
  return ops;
}

bool maskedField(const browser::Target& t) {
  auto [action, sensitive] = browser::ClassifyType(t);
  return sensitive && ownKind(action.Kind);
}

void typedMasks::add(std::string text) {
  std::lock_guard lk(mu);
  texts.insert(std::move(text));
}

// Matches the exact text, not the field it went into: once "s3cret" is noted, every later
// browser_type call with that text is masked. Arguments that are not an object with a string
// "text" come back unchanged.
std::string typedMasks::redact(std::string_view tool, const std::string& argumentsJSON) {
  if (tool != "browser_type") return argumentsJSON;
  auto j = base::ParseJSON(argumentsJSON);
  if (!j || !j->is_object()) return argumentsJSON;
  auto it = j->find("text");
  if (it == j->end() || !it->is_string()) return argumentsJSON;
  {
    std::lock_guard lk(mu);
    if (!texts.count(it->get<std::string>())) return argumentsJSON;
  }
  (*j)["text"] = std::string(kTypedMask);
  return base::MarshalUTF8(*j);
}

// Grants and masks start empty, so making a new gate is what ends the consents of the round
// before.
std::shared_ptr<sensitiveGate> newSensitiveGate(bool unattended, askFunc ask) {
  auto g = std::make_shared<sensitiveGate>();
  g->unattended = unattended;
  g->ask = std::move(ask);
  return g;
}

base::Result<sensitiveGate::verdict> sensitiveGate::confirm(agentkit::ToolContext& tc, const browser::Action& a) {
  const base::Context& ctx = tc.ctx();
  if (auto e = ctx.Err()) return base::Fail(*e);
  // A page without a known host is asked about every time: a grant for it would cover any
  // other page without one.
  const bool grantable = !a.Domain.empty() && a.Domain != kUnknownDomain;
  // A pay button on shop.example gives "shop.example\npay", shared by all pay actions there. A
  // local kind adds its detail, so consent to one command does not cover a different one.
  const std::string key = a.Domain + "\n" + a.Kind + (localKind(a.Kind) ? "\n" + a.Detail : "");
  // The lock is released before the question: a person may take long to answer, and holding it
  // would block other calls on this gate.
  if (grantable) {
    std::lock_guard lk(mu);
    if (grants.count(key)) return verdict{true, ""};
  }
  bool allowed = false;
  if (unattended) {
    // The first time through, the error is the pause itself and has to travel up unchanged. A
    // resumed run gets a fresh gate from App::resumeHold, so no earlier grant stands in for the
    // answer.
    auto answer = pauses::Await(tc, confirmCard(a));
    if (!answer) return base::Fail(answer.error());
    allowed = answer->Allow;
  } else {
    if (!ask) return verdict{false, std::string(kGateUnattendedText)};
    auto r = ask(ctx, a);
    if (!r) return base::Fail(r.error());
    allowed = *r;
  }
  // A refusal is not remembered: the same action asks again next time.
  if (!allowed) return verdict{false, std::string(kGateDeniedText)};
  if (grantable) {
    std::lock_guard lk(mu);
    grants.insert(key);
  }
  return verdict{true, ""};
}

// ---- Local actions -------------------------------------------------------------------------------

bool localKind(std::string_view kind) { return kind == kKindCommand || kind == kKindInstall; }

browser::Action commandAction(std::string_view command) {
  return browser::Action{std::string(kLocalDomain), std::string(kKindCommand), "执行命令",
                         "命令：" + std::string(command)};
}

browser::Action installAction(std::string_view domain, std::string_view what) {
  return browser::Action{std::string(domain), std::string(kKindInstall), "安装 MCP", "将启动或连接：" + std::string(what)};
}

base::Result<std::string> runBrowserClick(agentkit::ToolContext& tc, const std::shared_ptr<sensitiveGate>& gate,
                                          const pageOps& page, int n) {
  return guarded(tc, gate, page, n, browser::ClassifyClick,
                 [&](const base::Context& ctx) { return page.Click(ctx, n); });
}

base::Result<std::string> runBrowserType(agentkit::ToolContext& tc, const std::shared_ptr<sensitiveGate>& gate,
                                         const pageOps& page, int n, std::string_view text) {
  // The text is passed twice: the lambda types it as it is, and the last argument lets guarded
  // note it for masking.
  return guarded(
      tc, gate, page, n, browser::ClassifyType, [&](const base::Context& ctx) { return page.Type(ctx, n, text); },
      text);
}

// ---- The attended question ---------------------------------------------------------------------

void browserQuestion::put(bool allow) {
  {
    std::lock_guard lk(mu);
    if (answered) return;
    answered = true;
    allowed = allow;
  }
  // Notified after the lock is released, so the woken waiter does not run straight into a held
  // mutex.
  cv.notify_all();
}

base::Result<bool> askThroughLive(const base::Context& ctx, const std::shared_ptr<liveReply>& live,
                                  const std::function<void()>& wake, const browser::Action& action) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto q = std::make_shared<browserQuestion>();
  // Set before the question is published and not changed afterwards, which lets browserAskAction
  // read it under replyMu without taking the question's own lock.
  q->action = action;
  {
    std::lock_guard lk(live->replyMu);
    live->browserAsk = q;
  }
  if (wake) wake();
  // The context's end wakes the wait; the callback only touches the question it holds.
  uint64_t hook = ctx.OnCancel([q] {
    { std::lock_guard lk(q->mu); }
    // Taking and dropping the lock first closes a gap: without it, cancellation could fall between
    // the waiter's check and its sleep, and this wake-up would be lost.
    q->cv.notify_all();
  });
  bool allowed = false;
  bool answered = false;
  {
    std::unique_lock lk(q->mu);
    // The condition also covers an answer or a cancellation that came before the wait began.
    q->cv.wait(lk, [&] { return q->answered || ctx.Done(); });
    answered = q->answered;
    allowed = q->allowed;
  }
  if (hook) ctx.RemoveCallback(hook);
  {
    std::lock_guard lk(live->replyMu);
    // Cleared only if it is still this question; answerBrowser may have taken it out already.
    if (live->browserAsk == q) live->browserAsk.reset();
  }
  // An answer that arrived wins over a cancellation at the same moment.
  if (!answered) {
    if (auto e = ctx.Err()) return base::Fail(*e);
  }
  return allowed;
}

// ---- App: the round's gate and the question on the interface thread -------------------------

askFunc App::browserAsker() {
  // Both are copied, so the run's task does not touch App. A taskWake set later does not reach
  // gates already made.
  auto l = live;
  auto wake = taskWake;
  return [l, wake](const base::Context& ctx, const browser::Action& a) { return askThroughLive(ctx, l, wake, a); };
}

void App::beginBrowserRound(bool unattended) { roundGate = newSensitiveGate(unattended, browserAsker()); }

void App::answerBrowser(bool allowed) {
  std::shared_ptr<browserQuestion> q;
  {
    std::lock_guard lk(live->replyMu);
    // Taken out under replyMu, so a second click finds nothing to answer. The answer is put in
    // after the lock is released, which keeps the two locks from nesting.
    q = std::move(live->browserAsk);
    live->browserAsk.reset();
  }
  if (q) q->put(allowed);
}

bool App::hasBrowserAsk() {
  std::lock_guard lk(live->replyMu);
  return live->browserAsk != nullptr;
}

std::optional<browser::Action> App::browserAskAction() {
  std::lock_guard lk(live->replyMu);
  if (!live->browserAsk) return std::nullopt;
  return live->browserAsk->action;
}

}  // namespace workbench
