#pragma once
// The consent gate in front of sensitive browser actions (paying, ordering, deleting, sending,
// submitting, typing a password, a card or a phone number).
//
// How a tool asks the gate: the browser tools call runBrowserClick / runBrowserType with the
// round's gate (App::roundGate, made by App::beginBrowserRound; a tool list built without one
// makes an attended gate with App::browserAsker() as its ask function; App::bindTaskPause makes
// one for every run, so normally one exists) and the page as pageOps.
//   - attended gate (a run the user watches): the run's task publishes one question on the live
//     turn (liveReply::browserAsk), wakes the interface thread and blocks until answerBrowser puts
//     the answer into the question's one-slot channel, or the run's context ends;
//   - unattended gate (a scheduled task or a resumed unattended hold): confirm pauses the run
//     through pauses::Await with a confirm card; the error it returns must be returned unchanged
//     as the tool's error, and the run becomes a hold that is answered later.
// A consent covers the same domain and kind for the rest of the round; a page whose domain is
// unknown is never granted for more than the one action.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agentkit/tool.h"
#include "base/context.h"
#include "base/error.h"
#include "browser/guard.h"

namespace browser {
class Session;
}

namespace workbench {

struct liveReply;

inline constexpr std::string_view kGateUnattendedText = "无人值守，已拒绝这步操作。";
inline constexpr std::string_view kGateDeniedText = "用户拒绝了这步操作。";
inline constexpr std::string_view kBrowserSilentText = "浏览器没有响应。";
inline constexpr std::string_view kConfirmTitle = "确认这步操作";
// What stands in the tool records and traces for text typed into a password, card or phone field.
inline constexpr std::string_view kTypedMask = "••••••";

// Asks the user at once and waits: allowed, or an error (the run's context ended).
using askFunc = std::function<base::Result<bool>(const base::Context& ctx, const browser::Action& action)>;

// The page operations the guarded tools use.
struct pageOps {
  std::function<base::Result<std::string>(const base::Context&, int)> Click;
  std::function<base::Result<browser::Target>(const base::Context&, int)> Inspect;
  std::function<base::Result<std::string>(const base::Context&, int, std::string_view)> Type;
};
// The operations of a browser session.
pageOps sessionOps(std::shared_ptr<browser::Session> s);

// Whether typing into this element must stay out of records (password, card or phone field).
bool maskedField(const browser::Target& t);

// Texts typed into such fields during one round: runBrowserType notes them; the request's
// argument redaction (set by App::bindTaskPause) puts kTypedMask in their place in the browser_type
// records, so the tool steps, the tool log and a hold's trace never hold them.
struct typedMasks {
  std::mutex mu;
  std::set<std::string> texts;
  void add(std::string text);
  // The arguments of a browser_type call ({"ref":..,"text":..}) with a noted text masked.
  std::string redact(std::string_view tool, const std::string& argumentsJSON);
};

// The consent of one round.
struct sensitiveGate {
  std::mutex mu;
  bool unattended = false;
  std::set<std::string> grants;  // domain + "\n" + kind
  askFunc ask;
  std::shared_ptr<typedMasks> masks = std::make_shared<typedMasks>();

  struct verdict {
    bool allowed = false;
    std::string refusal;  // the result text for the model when not allowed
  };
  // An error stops the run: its context ended, or (unattended) the run pauses for the answer.
  base::Result<verdict> confirm(agentkit::ToolContext& tc, const browser::Action& action);
};

std::shared_ptr<sensitiveGate> newSensitiveGate(bool unattended, askFunc ask);

// ---- Local actions: a command the bot runs, an MCP server it installs ----------------------------
// They go through the same gate as kinds of their own. A command's domain is this computer; an
// install's is where its servers run: the host of a remote address, this computer for a program
// it starts. A consent covers the same exact command or install (Detail) for the rest of the
// round, never another one.
inline constexpr std::string_view kLocalDomain = "本机";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindInstall = "install";
browser::Action commandAction(std::string_view command);
// domain: where it reaches (the card's "域名：" line); what: the command with its arguments, or
// the remote address, one line each when it reaches several.
browser::Action installAction(std::string_view domain, std::string_view what);
bool localKind(std::string_view kind);

// The browser_click and browser_type bodies behind the gate. gate may be null (refused).
base::Result<std::string> runBrowserClick(agentkit::ToolContext& tc, const std::shared_ptr<sensitiveGate>& gate,
                                          const pageOps& page, int n);
base::Result<std::string> runBrowserType(agentkit::ToolContext& tc, const std::shared_ptr<sensitiveGate>& gate,
                                         const pageOps& page, int n, std::string_view text);

// The question an attended run waits on (liveReply::browserAsk, under replyMu) with its one-slot
// reply channel.
struct browserQuestion {
  browser::Action action;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool allowed = false;
  // Puts the answer in without waiting; a second answer is dropped.
  void put(bool allow);
};

// Asks through the live turn: publishes the question, calls wake after releasing the lock, waits
// for the answer or the end of ctx, and clears the question on every way out.
base::Result<bool> askThroughLive(const base::Context& ctx, const std::shared_ptr<liveReply>& live,
                                  const std::function<void()>& wake, const browser::Action& action);

}  // namespace workbench
