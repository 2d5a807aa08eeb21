#pragma once
// Stopping a run to wait for the user: the card that says what to ask, the user's answer, the
// call that stops the run from inside a tool and later hands it the answer, and the text that
// turns an answer into the tool's result for the model.
//
// The namespace is "pauses": a namespace "pause" cannot stand beside POSIX pause(), which the
// standard library headers declare at global scope.
#include <any>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/tool.h"
#include "base/error.h"
#include "base/json.h"

namespace pauses {

inline constexpr const char* kKindChoice = "choice";
inline constexpr const char* kKindInput = "input";
inline constexpr const char* kKindConfirm = "confirm";

struct Card {
  std::string Kind{};
  std::string Title{};
  std::vector<std::string> Lines{};
  std::string Skip{};
  std::vector<std::string> Options{};
  std::string Placeholder{};
  bool Multiple = false;
  bool AllowText = false;

  bool operator==(const Card&) const = default;
};

struct Answer {
  bool Allow = false;
  bool Picked = false;
  int Choice = 0;
  std::vector<int> Choices{};
  std::string Text{};
  bool Message = false;

  bool operator==(const Answer&) const = default;
};

base::Json ToJSON(const Card& c);
base::Status FromJSON(const base::Json& j, Card& c);
base::Json ToJSON(const Answer& a);
base::Status FromJSON(const base::Json& j, Answer& a);

// Registers Card and Answer with the framework's value registry (done at start-up; idempotent).
void RegisterTypes();

// Called from inside a tool body. A value: the run is being resumed for this call and this is
// the user's answer (an empty Answer when the resume carried none, or data of another type).
// An error: the interrupt signal (the run stops; the tool returns it unchanged).
base::Result<Answer> Await(agentkit::ToolContext& tc, const Card& card);

// The tool's result text for the model.
std::string FormatAsk(const Card& card, const Answer& answer);

// The card in an interrupt's information value: a Card, or a non-null pointer to one.
std::optional<Card> ReadCard(const std::any& info);

}  // namespace pauses
