#pragma once
// One bot turn: check the conversation, load skills, connect MCP servers, build the system
// prompt and the fitted history, and drive the agent loop to a reply, an error or a pause. Also
// the group router, which runs the same loop once to pick the member who answers.
#include <memory>
#include <string>
#include <vector>

#include "agent/request.h"
#include "agentkit/agent.h"
#include "agentkit/chat_backend.h"
#include "base/context.h"
#include "base/error.h"
#include "pause/pause.h"

namespace agent {

inline constexpr const char* kNoModelText = "这间聊天还没有模型。";
inline constexpr const char* kNoReplyText = "模型没有给出回复。";
inline constexpr const char* kExpiredText = "这次已经失效。";
inline constexpr const char* kOutOfCallsText =
    "这一轮开口次数用完了，已经停下来。已经做到的事情还会留着。下一句话可以接着用。";
inline constexpr const char* kNowhereToSaveText = "这一轮停住了，但没有地方保存。";
inline constexpr const char* kNoCardText = "这一轮停住了，但没有确认内容。";
inline constexpr const char* kPausedAnswerText = "这一轮停下来等你回答。";
inline constexpr const char* kPausedConfirmText = "这一轮停下来等你确认。";
inline constexpr const char* kCrashedText = "这一轮出错了。";

// A run that waits for the user: where it is kept and what it asks.
struct Paused {
  std::string CheckpointID;
  std::string Address;
  pauses::Card Card;
  std::string Error() const;
};

// The error of a paused run carries its Paused; the run without a reply is recognised too.
base::Error PausedError(Paused p);
const Paused* AsPaused(const base::Error& e);
base::Error errNoReply();
bool IsNoReply(const base::Error& e);

// The reply (trimmed, never empty), or the error shown to the user. Returns only after every
// callback of the request that the run caused has run; nothing of the run calls back afterwards.
base::Result<std::string> Run(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model, Request req);

struct Binding {
  std::shared_ptr<agentkit::CheckpointStore> store;
  std::string checkpointID;
  std::optional<agent::Resume> resume;
};

struct RunOptions {
  std::vector<std::shared_ptr<agentkit::AgentHooks>> middlewares;
  bool streaming = false;
  std::function<void(const ToolRecord&)> onTool;
  std::function<void(const std::string&)> onAside;
  std::string* reasoning = nullptr;
  std::optional<Binding> binding;
  int contextTokens = 0;
  std::function<std::string(const std::string&, const std::string&)> redact;
};

base::Result<std::string> runAgent(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model,
                                   const std::string& name, const std::string& description,
                                   const std::string& instruction, std::vector<agentkit::ModelMessage> history,
                                   std::vector<std::shared_ptr<agentkit::Tool>> tools, RunOptions opt);

base::Error shownTurnErr(const base::Error& e);
base::Result<std::string> pausedFrom(const std::optional<Binding>& binding, const agentkit::InterruptReport& report);

// ---- Group routing ----------------------------------------------------------------------------

struct Profile {
  std::string Name;
  std::string Summary;
};

// The member who answers, or the empty text when nobody should.
base::Result<std::string> Route(const base::Context& ctx, std::shared_ptr<agentkit::ChatBackend> model,
                                const std::vector<Profile>& members, const std::vector<Line>& transcript);
std::string routePrompt(const std::vector<Profile>& members);
std::string routeTranscript(const std::vector<Line>& lines);
std::string chosenName(const std::string& reply, const std::vector<Profile>& members);

}  // namespace agent
