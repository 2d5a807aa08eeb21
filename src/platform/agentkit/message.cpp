/*
 * Joins streamed chunks into one message and converts messages to and from JSON. The writing side
 * goes from MessageToJSON down through ToolCallToJSON and PartsToJSON, leaving out most empty
 * values. The FromJSON overloads mirror it key by key with an ObjectReader, and each returns the
 * first failure without reading further keys. A key renamed on one side must be renamed on the
 * other, or the value no longer round-trips.
 */
#include "agentkit/message.h"

#include <map>

namespace agentkit {

using base::Json;

ModelMessage SystemMessage(std::string content) { return ModelMessage{.role = kRoleSystem, .content = std::move(content)}; }
ModelMessage UserMessage(std::string content) { return ModelMessage{.role = kRoleUser, .content = std::move(content)}; }
ModelMessage AssistantMessage(std::string content, std::vector<ToolCall> calls) {
  return ModelMessage{.role = kRoleAssistant, .content = std::move(content), .tool_calls = std::move(calls)};
}
ModelMessage ToolMessage(std::string content, std::string call_id, std::string tool_name) {
  return ModelMessage{.role = kRoleTool,
                      .content = std::move(content),
                      .tool_call_id = std::move(call_id),
                      .tool_name = std::move(tool_name)};
}

// Makes one pass over the chunks, so their order decides the joined text. For example, index 0
// with arguments {"a": followed by index 0 with 1} gives one call with {"a":1}.
base::Result<ModelMessage> ConcatMessages(const std::vector<ModelMessage>& chunks) {
  if (chunks.empty()) return base::Fail("没有可以合并的消息。", base::ErrorKind::Invalid);
  ModelMessage out;
  // Positions are stored rather than pointers, because push_back may reallocate tool_calls. They
  // stay right since calls are only appended.
  std::map<int, size_t> by_index;  // index -> position in out.tool_calls
  for (const auto& c : chunks) {
    // A chunk without a role is accepted anywhere; the first role seen is kept, and user followed
    // by assistant fails.
    if (!c.role.empty()) {
      if (out.role.empty()) {
        out.role = c.role;
      } else if (out.role != c.role) {
        return base::Fail("流式消息的角色前后不一致：" + out.role + "、" + c.role, base::ErrorKind::Invalid);
      }
    }
    out.content += c.content;
    out.reasoning_content += c.reasoning_content;
    if (out.tool_call_id.empty()) out.tool_call_id = c.tool_call_id;
    if (out.tool_name.empty()) out.tool_name = c.tool_name;
    for (const auto& call : c.tool_calls) {
      // Without an index there is nothing to match on, so two such calls stay separate even if
      // their ids are equal.
      if (!call.index) {
        out.tool_calls.push_back(call);
        continue;
      }
      auto it = by_index.find(*call.index);
      if (it == by_index.end()) {
        by_index.emplace(*call.index, out.tool_calls.size());
        out.tool_calls.push_back(call);
        continue;
      }
      // A later fragment of a known call: its id, type and name only fill gaps, so a repeated name
      // is not doubled, while its arguments are appended each time.
      ToolCall& t = out.tool_calls[it->second];
      if (t.id.empty()) t.id = call.id;
      if (t.type.empty()) t.type = call.type;
      if (t.function.name.empty()) t.function.name = call.function.name;
      t.function.arguments += call.function.arguments;
    }
    out.user_input_parts.insert(out.user_input_parts.end(), c.user_input_parts.begin(), c.user_input_parts.end());
    out.output_parts.insert(out.output_parts.end(), c.output_parts.begin(), c.output_parts.end());
  }
  return out;
}

// ---- JSON form ------------------------------------------------------------------------------

namespace {

// An absent key stands for an empty string, so callers need no test of their own.
void PutStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Json PartToJSON(const ContentPart& p) {
  Json j = Json::object();
  PutStr(j, "type", p.type);
  PutStr(j, "text", p.text);
  // The optional's presence is what counts: an image whose strings are all empty still gives an
  // empty object, distinct from no image.
  if (p.image) {
    Json im = Json::object();
    PutStr(im, "url", p.image->url);
    PutStr(im, "base64", p.image->base64_data);
    PutStr(im, "mime", p.image->mime_type);
    j["image"] = std::move(im);
  }
  return j;
}

Json PartsToJSON(const std::vector<ContentPart>& parts) {
  Json a = Json::array();
  for (const auto& p : parts) a.push_back(PartToJSON(p));
  return a;
}

}  // namespace

base::Status FromJSON(const Json& j, ImagePart& p) {
  base::ObjectReader r(j);
  if (auto s = r.Get("url", p.url); !s) return s;
  if (auto s = r.Get("base64", p.base64_data); !s) return s;
  return r.Get("mime", p.mime_type);
}

base::Status FromJSON(const Json& j, ContentPart& p) {
  base::ObjectReader r(j);
  if (auto s = r.Get("type", p.type); !s) return s;
  if (auto s = r.Get("text", p.text); !s) return s;
  return r.Get("image", p.image);
}

Json ToolCallToJSON(const ToolCall& c) {
  Json j = Json::object();
  // Tests presence, not value, so index 0 is written too.
  if (c.index) j["index"] = *c.index;
  PutStr(j, "id", c.id);
  PutStr(j, "type", c.type);
  // Name and arguments are written even when empty, unlike the strings that go through PutStr.
  j["function"] = Json{{"name", c.function.name}, {"arguments", c.function.arguments}};
  return j;
}

base::Status FromJSON(const Json& j, FunctionCall& f) {
  base::ObjectReader r(j);
  if (auto s = r.Get("name", f.name); !s) return s;
  return r.Get("arguments", f.arguments);
}

base::Status FromJSON(const Json& j, ToolCall& c) {
  base::ObjectReader r(j);
  if (auto s = r.Get("index", c.index); !s) return s;
  if (auto s = r.Get("id", c.id); !s) return s;
  if (auto s = r.Get("type", c.type); !s) return s;
  return r.Get("function", c.function);
}

Json MessageToJSON(const ModelMessage& m) {
  Json j = Json::object();
  PutStr(j, "role", m.role);
  PutStr(j, "content", m.content);
  PutStr(j, "reasoning_content", m.reasoning_content);
  if (!m.tool_calls.empty()) {
    Json a = Json::array();
    for (const auto& c : m.tool_calls) a.push_back(ToolCallToJSON(c));
    j["tool_calls"] = std::move(a);
  }
  PutStr(j, "tool_call_id", m.tool_call_id);
  PutStr(j, "tool_name", m.tool_name);
  if (!m.user_input_parts.empty()) j["user_input_parts"] = PartsToJSON(m.user_input_parts);
  if (!m.output_parts.empty()) j["output_parts"] = PartsToJSON(m.output_parts);
  return j;
}

// Fills m field by field, so after a failure it may hold the values read before the bad key.
base::Status FromJSON(const Json& j, ModelMessage& m) {
  base::ObjectReader r(j);
  if (auto s = r.Get("role", m.role); !s) return s;
  if (auto s = r.Get("content", m.content); !s) return s;
  if (auto s = r.Get("reasoning_content", m.reasoning_content); !s) return s;
  if (auto s = r.Get("tool_calls", m.tool_calls); !s) return s;
  if (auto s = r.Get("tool_call_id", m.tool_call_id); !s) return s;
  if (auto s = r.Get("tool_name", m.tool_name); !s) return s;
  if (auto s = r.Get("user_input_parts", m.user_input_parts); !s) return s;
  return r.Get("output_parts", m.output_parts);
}

}  // namespace agentkit
