#pragma once
// The ask_user tool's behaviour: the card built from the model's input and the pause that waits
// for the user's answer. The tool list binds runAskUser as the body of ask_user.
#include <string>
#include <variant>
#include <vector>

#include "agentkit/tool.h"
#include "base/error.h"
#include "pause/pause.h"

namespace workbench {

inline constexpr std::string_view kAskEmptyText = "要写清楚想问的问题。";
inline constexpr std::string_view kAskNoAnswerText = "还没有回答。";

struct askInput {
  std::string question;
  std::vector<std::string> options;
  bool multiple = false;
  bool allowText = false;
  std::string placeholder;
};
// Reads the tool's JSON input ({"question", "options", "multiple", "allow_text", "placeholder"}).
base::Result<askInput> parseAskInput(const std::string& json);

// A card, or (as the string) the message for the model when the question is refused.
std::variant<pauses::Card, std::string> buildAskCard(const askInput& in);

// The body of ask_user: a refusal's message, the formatted answer once resumed, or the error
// that pauses (or ends) the run.
base::Result<std::string> runAskUser(agentkit::ToolContext& tc, const std::string& inputJSON);

}  // namespace workbench
