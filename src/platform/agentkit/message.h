#pragma once
// The chat message of the agent framework, as every model client, the agent loop and the
// checkpoint encoding read and write it, and the description of a tool offered to a model.
//
// A ModelMessage is a plain value. Streamed replies arrive as partial messages (chunks) that
// ConcatMessages joins into one: text and reasoning are appended, tool calls are grouped by
// their index and only their arguments are joined.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agentkit {

inline constexpr const char* kRoleSystem = "system";
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleTool = "tool";

inline constexpr const char* kPartText = "text";
inline constexpr const char* kPartImageURL = "image_url";

// A picture inside a multi-part message: an address, or base64 data with its MIME type.
struct ImagePart {
  std::string url{};
  std::string base64_data{};  // standard base64 with padding
  std::string mime_type{};    // empty: the reader decides (usually "image/png")

  bool operator==(const ImagePart&) const = default;
};

// One part of a multi-part user input or generated output. Type is kPartText or kPartImageURL;
// an image part carries image.
struct ContentPart {
  std::string type{};
  std::string text{};
  std::optional<ImagePart> image{};

  bool operator==(const ContentPart&) const = default;
};

struct FunctionCall {
  std::string name{};
  std::string arguments{};  // JSON text, as the model wrote it (a fragment in a streamed chunk)

  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  // Position of the call in a streamed reply; chunks of one call share it. Absent in whole
  // messages that did not come from a stream.
  std::optional<int> index{};
  std::string id{};
  std::string type{};  // "function"
  FunctionCall function{};

  bool operator==(const ToolCall&) const = default;
};

struct ModelMessage {
  std::string role{};
  std::string content{};
  std::string reasoning_content{};
  std::vector<ToolCall> tool_calls{};  // an assistant message that asks for tools
  std::string tool_call_id{};          // a tool message: the call it answers
  std::string tool_name{};             // a tool message: the tool's name
  std::vector<ContentPart> user_input_parts{};  // multi-part user input (text and pictures)
  std::vector<ContentPart> output_parts{};      // multi-part generated output

  bool operator==(const ModelMessage&) const = default;
};

// Small constructors for the common shapes.
ModelMessage SystemMessage(std::string content);
ModelMessage UserMessage(std::string content);
ModelMessage AssistantMessage(std::string content, std::vector<ToolCall> calls = {});
ModelMessage ToolMessage(std::string content, std::string call_id, std::string tool_name);

// A tool as the model sees it. parameters is a JSON Schema object, or null when the tool takes
// no parameters.
struct ToolInfo {
  std::string name{};
  std::string description{};
  base::Json parameters{};
};

// Joins the chunks of one streamed reply into one message. The role is the first non-empty
// one (chunks whose roles differ are an error); content and reasoning are appended in order;
// tool calls with an index are grouped by it in order of first appearance, their id, type and
// name taken from the first chunk that has them and their arguments joined; calls without an
// index are kept as they are; tool-call id and tool name take the first non-empty value; the
// parts lists are appended. No chunks is an error.
base::Result<ModelMessage> ConcatMessages(const std::vector<ModelMessage>& chunks);

// JSON form used by checkpoints: every field round-trips, empty fields are left out.
base::Json MessageToJSON(const ModelMessage& m);
base::Status FromJSON(const base::Json& j, ModelMessage& m);
base::Json ToolCallToJSON(const ToolCall& c);
base::Status FromJSON(const base::Json& j, ToolCall& c);

}  // namespace agentkit
