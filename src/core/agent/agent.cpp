/*
 * Takes one request to a reply, an error to show, or an error that carries a pause. Run is the
 * outer guard; runTurn gathers tools, instructions and history, and runAgent then reads the
 * runner's events in order until one of them ends the turn. Progress leaves through the request's
 * callbacks on the way, while saved reasoning is written once, as the loop is left. Route enters
 * runAgent directly, with no tools and default options, so a routing run has no callbacks and
 * cannot pause or resume.
 */
#include "agent/agent.h"

#include <algorithm>

#include "agent/context.h"
#include "agent/mcp.h"
#include "agent/prompt.h"
#include "agent/skill.h"
#include "agent/tap.h"
#include "base/utf8.h"

namespace agent {
namespace {

// Sets the missing-reply error apart from others of kind Other; IsNoReply wants this code and the
// text together.
constexpr int kNoReplyCode = -7401;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Runs a function on every way out of a scope.
template <class F>
struct Finally {
  F f;
  // Runs during unwinding too. Destructors are noexcept by default, so a function that throws here
  // ends the process instead of reaching a catch.
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Adds a message's calls to those still waiting for a result. A known id is replaced in place, so
// order is kept and an id never stands twice: a, b and then a new a give the new a, b. Calls
// without an id cannot be compared and are simply appended.
void mergeCalls(std::vector<PendingCall>& pending, const std::vector<agentkit::ToolCall>& calls) {
  for (const auto& c : calls) {
    if (c.id.empty() && c.function.name.empty()) continue;
    PendingCall p{c.id, c.function.name, c.function.arguments};
    if (c.id.empty()) {
      pending.push_back(std::move(p));
      continue;
    }
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingCall& q) { return q.id == c.id; });
    if (it != pending.end())
      *it = std::move(p);
    else
      pending.push_back(std::move(p));
  }
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The order of steps matters. Skills come before MCP, so that their name is reserved before the
// servers' tools are added, and both come before the instruction, which is built from the request
// after their outcome is written into it.
base::Result<std::string> runTurn(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model, Request req) {
  if (!model) return base::Fail(kNoModelText);
  // A resumed run continues from its checkpoint, not from the chat's lines: the chat may end with
  // what the bot said beside its question, and the answer must still reach the run.
  const bool resuming = req.Resume && req.CheckPointStore && !req.CheckPointID.empty();
  if (!resuming)
    if (auto s = validateHistory(req); !s) return base::Fail(s.error());

  std::string name = trim(req.Name);
  if (name.empty()) name = "bot";
  std::string description = trim(req.Description);
  if (description.empty()) description = name + "，这间单聊里的 Bot。";

  SkillSetup skills = skillHandler(ctx, req);
  req.SkillsReady = skills.on;
  req.ExtraSkills = skills.extras;

  std::vector<std::shared_ptr<agentkit::Tool>> tools;
  for (const auto& t : req.Tools)
    if (t) tools.push_back(t);

  // Must be callable from the start: closeMCP runs it even when no server was asked for, and
  // calling an empty std::function throws.
  std::function<void()> closer = [] {};
  Finally closeMCP{[&] { closer(); }};
  if (req.MCPServers) {
    std::set<std::string> reserved = toolNames(tools);
    if (skills.on) reserved.insert("skill");
    MCPConnection conn = ConnectMCP(ctx, *req.MCPServers, req.MCP, &reserved);
    closer = conn.closer;
    req.MCPSkipped = conn.skipped;
    req.MCPReady = !conn.tools.empty();
    tools.insert(tools.end(), conn.tools.begin(), conn.tools.end());
  }

  std::string system = instruction(req);
  int reserve = estimateTokens(system);
  if (!resuming) clipEarlierLines(req.Messages);  // this run's own lines
  // On resume the empty list is only a filler, since runAgent then continues from the checkpoint
  // and does not read it.
  auto hist = resuming ? base::Result<std::vector<agentkit::ModelMessage>>(std::vector<agentkit::ModelMessage>{})
                       : history(reserve, req);
  if (!hist) return base::Fail(hist.error());

  RunOptions opt;
  if (skills.middleware) opt.middlewares.push_back(skills.middleware);
  std::shared_ptr<streamTap> tap;
  // Declared after the MCP closer, so it runs first: the taps' last callbacks are in before the
  // servers close and before the turn returns, whichever way it ends.
  Finally drainTaps{[&] {
    if (tap) tap->Wait();
  }};
  if (req.OnText || req.OnPhase || req.OnReasoning) {
    // The tap takes the model's place, so the runner's calls go through it. Any one of the three
    // callbacks is enough to turn streaming on.
    tap = std::make_shared<streamTap>(model, req.OnText, req.OnPhase, req.OnReasoning);
    model = tap;
    opt.streaming = true;
  }
  if (req.CheckPointStore && !req.CheckPointID.empty()) {
    opt.binding = Binding{req.CheckPointStore, req.CheckPointID, req.Resume};
  } else if (req.Resume) {
    // An answer without a store and an id has no run to continue; it is refused rather than
    // started as a fresh turn.
    return base::Fail(kExpiredText);
  }
  opt.onTool = req.OnTool;
  opt.onAside = req.OnAside;
  opt.reasoning = req.Reasoning;
  opt.contextTokens = req.ContextTokens;
  opt.redact = req.RedactArguments;
  return runAgent(ctx, model, name, description, system, std::move(*hist), std::move(tools), std::move(opt));
}

}  // namespace

std::string Paused::Error() const {
  return Card.Kind == pauses::kKindChoice || Card.Kind == pauses::kKindInput ? kPausedAnswerText : kPausedConfirmText;
}

base::Error PausedError(Paused p) {
  base::Error e(p.Error());
  e.detail = std::move(p);
  return e;
}

// Null when the detail is empty or of another type. The pointer leads into e itself, so e must
// outlive its use.
const Paused* AsPaused(const base::Error& e) { return std::any_cast<Paused>(&e.detail); }

base::Error errNoReply() { return base::Error(kNoReplyText, base::ErrorKind::Other, kNoReplyCode); }

bool IsNoReply(const base::Error& e) { return e.code == kNoReplyCode && e.message == kNoReplyText; }

// Also looks for the limit's text inside the message, so an error wrapped in other words still
// gets the plain notice. Others pass unchanged.
base::Error shownTurnErr(const base::Error& e) {
  if (agentkit::IsMaxIterations(e) || e.message.find(agentkit::kMaxIterationsText) != std::string::npos)
    return base::Error(kOutOfCallsText);
  return e;
}

// Has no success path, as a pause is reported as an error. The first root cause with a card wins;
// without one, the first context with a card is taken. Contexts whose info is no card are passed
// over.
base::Result<std::string> pausedFrom(const std::optional<Binding>& binding, const agentkit::InterruptReport& report) {
  if (!binding || !binding->store || binding->checkpointID.empty()) return base::Fail(kNowhereToSaveText);
  const agentkit::InterruptContext* taken = nullptr;
  std::optional<pauses::Card> card;
  for (const auto& c : report.contexts) {
    if (c.address.empty() && !c.info.has_value()) continue;
    auto found = pauses::ReadCard(c.info);
    if (!found) continue;
    if (!taken || c.root_cause) {
      taken = &c;
      card = std::move(found);
    }
    if (c.root_cause) break;
  }
  // Resume sends the answer to an address, so a card without one could not be answered and counts
  // as no card.
  if (taken && !taken->address.empty())
    return base::Fail(PausedError(Paused{binding->checkpointID, taken->address, *card}));
  return base::Fail(kNoCardText);
}

base::Result<std::string> runAgent(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model,
                                   const std::string& name, const std::string& description,
                                   const std::string& instructionText, std::vector<agentkit::ModelMessage> history,
                                   std::vector<std::shared_ptr<agentkit::Tool>> tools, RunOptions opt) {
  opt.middlewares.push_back(std::make_shared<turnGuard>(opt.contextTokens));
  agentkit::AgentConfig cfg;
  cfg.name = name;
  cfg.description = description;
  cfg.instruction = instructionText;
  cfg.model = model;
  cfg.tools = std::move(tools);
  cfg.max_iterations = kMaxModelCalls;
  cfg.middlewares = opt.middlewares;
  auto made = agentkit::NewChatModelAgent(std::move(cfg));
  if (!made) return base::Fail(made.error());

  agentkit::Runner runner(agentkit::RunnerConfig{*made, opt.streaming, opt.binding ? opt.binding->store : nullptr});
  std::optional<agentkit::AgentEvents> events;
  if (opt.binding && opt.binding->resume) {
    auto resumed = runner.Resume(ctx, opt.binding->checkpointID,
                                 {{opt.binding->resume->Address, opt.binding->resume->Data}});
    if (!resumed) return base::Fail(resumed.error());
    events.emplace(std::move(*resumed));
  } else if (opt.binding) {
    events.emplace(runner.Run(ctx, std::move(history), opt.binding->checkpointID));
  } else {
    events.emplace(runner.Run(ctx, std::move(history)));
  }

  std::vector<PendingCall> pending;
  std::string reply;
  std::vector<std::string> thoughts;
  // Covers every later return: a paused or failed turn keeps the thoughts gathered so far, and a
  // turn without thoughts replaces old text with an empty one.
  Finally writeReasoning{[&] {
    if (opt.reasoning) *opt.reasoning = joined(thoughts, "\n\n");
  }};
  auto record = [&](const std::string& toolName, const std::string& args, std::string result, std::string err) {
    if (!opt.onTool || toolName.empty()) return;
    std::string shownArgs = opt.redact ? opt.redact(toolName, args) : args;
    opt.onTool(ToolRecord{toolName, std::move(shownArgs), std::move(result), std::move(err)});
  };

  for (;;) {
    auto ev = events->Next();
    if (!ev) {
      if (!trim(reply).empty()) return trim(reply);
      return base::Fail(errNoReply());
    }
    if (ev->err) {
      base::Error shown = shownTurnErr(*ev->err);
      // Calls still in pending will get no result, so each is recorded with the error; answered
      // ones have already been taken out.
      for (const auto& p : pending) record(p.name, p.arguments, "", shown.message);
      return base::Fail(shown);
    }
    if (ev->interrupt) return pausedFrom(opt.binding, *ev->interrupt);
    if (!ev->output) continue;
    auto msg = ev->output->Get();
    if (!msg) return base::Fail(msg.error());
    if (msg->role == agentkit::kRoleTool) {
      std::optional<PendingCall> matched;
      if (!msg->tool_call_id.empty()) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const PendingCall& p) { return p.id == msg->tool_call_id; });
        if (it != pending.end()) {
          matched = *it;
          pending.erase(it);
        }
      }
      // After a resume pending starts empty, so the result of a call made before the pause matches
      // nothing. Its name then comes from the message and its arguments are recorded as empty.
      std::string toolName = msg->tool_name;
      if (toolName.empty() && matched) toolName = matched->name;
      record(toolName, matched ? matched->arguments : "", msg->content, "");
      continue;
    }
    mergeCalls(pending, msg->tool_calls);
    std::string visible = trim(visibleReply(&*msg));
    if (!visible.empty()) {
      // Text beside tool calls is passed on at once and never becomes the reply; a turn with
      // nothing else ends in errNoReply. Text without calls replaces any earlier reply.
      if (!msg->tool_calls.empty()) {
        if (opt.onAside) opt.onAside(visible);
      } else {
        reply = visible;
      }
    }
    if (std::string thought = savedThought(&*msg); !thought.empty()) thoughts.push_back(thought);
  }
}

// By the time a catch runs, unwinding has drained the tap and called the MCP closer, in that
// order, just as on a normal return.
base::Result<std::string> Run(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model, Request req) {
  // Nothing that goes wrong inside a turn may take the application down.
  try {
    return runTurn(ctx, std::move(model), std::move(req));
  } catch (const std::exception& e) {
    return base::Fail(std::string("这一轮出错了：") + e.what());
  } catch (...) {
    return base::Fail(kCrashedText);
  }
}

// ---- Group routing ----------------------------------------------------------------------------

std::string routePrompt(const std::vector<Profile>& members) {
  // Asks for the format that chosenName reads back, so the two must change together.
  std::string b = "你负责决定这间群聊里谁来回复。只输出一个成员的名字，或者「无」。不要输出别的话。\n成员：\n";
  for (const auto& m : members) b += "- " + m.Name + "：" + m.Summary + "\n";
  return b;
}

std::string routeTranscript(const std::vector<Line>& lines) {
  if (lines.empty()) return "（还没有发言）";
  std::string b;
  for (const auto& l : lines) {
    std::string role = trim(l.Role);
    if (role.empty()) role = "成员";
    b += role + "：" + l.Content + "\n";
  }
  return b;
}

// Compares names byte for byte after the clean-up, so members must come in already trimmed, as
// Route passes them.
std::string chosenName(const std::string& reply, const std::vector<Profile>& members) {
  std::string s = trim(reply);
  if (size_t cut = s.find_first_of("\r\n"); cut != std::string::npos) s = trim(s.substr(0, cut));
  static const std::vector<std::string> strip = {"「", "」", "\"", "'", " "};
  // Repeats until a whole pass removes nothing, because marks can nest in any order. For "「Ann」"
  // the first pass finds only the outer quotes, the second takes the brackets, and the third
  // changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : strip) {
      if (s.size() >= c.size() && s.compare(0, c.size(), c) == 0) {
        s.erase(0, c.size());
        changed = true;
      }
      if (s.size() >= c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0) {
        s.erase(s.size() - c.size());
        changed = true;
      }
    }
  }
  if (s.empty() || s == "无") return "";
  for (const auto& m : members)
    if (m.Name == s) return m.Name;
  return "";
}

// An empty text is a success: no member has a usable name, the model stayed silent, or it named
// nobody on the list. The cleaned list serves both prompt and match, so the name returned is the
// trimmed one.
base::Result<std::string> Route(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model,
                                const std::vector<Profile>& members, const std::vector<Line>& transcript) {
  if (!model) return base::Fail(kNoModelText);
  std::vector<Profile> cleaned;
  for (const auto& m : members) {
    std::string name = trim(m.Name);
    if (name.empty()) continue;
    std::string summary = trim(m.Summary);
    if (summary.empty()) summary = "没有公开简介。";
    cleaned.push_back(Profile{name, summary});
  }
  if (cleaned.empty()) return std::string();
  try {
    auto r = runAgent(ctx, model, "router", "决定这间群聊里谁来回复。", routePrompt(cleaned),
                      {agentkit::UserMessage(routeTranscript(transcript))}, {}, RunOptions{});
    if (!r) {
      if (IsNoReply(r.error())) return std::string();
      return base::Fail(r.error());
    }
    return chosenName(*r, cleaned);
  } catch (const std::exception& e) {
    return base::Fail(std::string("这一轮出错了：") + e.what());
  }
}

}  // namespace agent
