#include "model/model.h"

#include "base/utf8.h"
#include "model/log.h"

namespace model {
namespace {

using agentkit::ContentPart;
using agentkit::ToolCall;
using base::Json;

struct wirePicture {
  std::string mime;
  std::string b64;
  std::string url;
};

std::vector<wirePicture> pictures(const ModelMessage& m) {
  std::vector<wirePicture> out;
  auto add = [&](const std::vector<ContentPart>& parts) {
    for (const auto& p : parts) {
      if (p.type != agentkit::kPartImageURL || !p.image) continue;
      if (p.image->base64_data.empty() && p.image->url.empty()) continue;
      out.push_back({p.image->mime_type, p.image->base64_data, p.image->url});
    }
  };
  add(m.user_input_parts);
  add(m.output_parts);
  return out;
}

// A JSON string of the text, or a list of parts when at least one picture has an address.
Json wireContent(const std::string& text, const std::vector<wirePicture>& pics) {
  if (pics.empty()) return text;
  Json parts = Json::array();
  if (!text.empty()) parts.push_back(Json{{"type", "text"}, {"text", text}});
  bool anyImage = false;
  for (const auto& p : pics) {
    std::string address;
    if (!p.b64.empty())
      address = "data:" + (p.mime.empty() ? std::string("image/png") : p.mime) + ";base64," + p.b64;
    else
      address = p.url;
    if (address.empty()) continue;
    parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", address}}}});
    anyImage = true;
  }
  if (!anyImage) return text;
  return parts;
}

Json wireToolCall(const ToolCall& c) {
  Json j = Json::object();
  if (!c.id.empty()) j["id"] = c.id;
  if (!c.type.empty()) j["type"] = c.type;
  j["function"] = Json{{"name", c.function.name}, {"arguments", c.function.arguments}};
  return j;
}

// The fields of a tool call as a reply gives it.
struct callIn {
  std::optional<int> index;
  std::string id, type, name, arguments;
};

base::Status readCall(const Json& j, callIn& c) {
  if (!j.is_object()) return base::Fail(base::TypeError(j, "tool_calls", "object"));
  base::ObjectReader r(j);
  if (auto s = r.Get("index", c.index); !s) return s;
  if (auto s = r.Get("id", c.id); !s) return s;
  if (auto s = r.Get("type", c.type); !s) return s;
  if (const Json* f = r.Find("function"); f && !f->is_null()) {
    if (!f->is_object()) return base::Fail(base::TypeError(*f, "function", "object"));
    base::ObjectReader fr(*f);
    if (auto s = fr.Get("name", c.name); !s) return s;
    if (auto s = fr.Get("arguments", c.arguments); !s) return s;
  }
  return base::Ok();
}

base::Result<std::vector<callIn>> readCalls(const base::ObjectReader& r) {
  std::vector<callIn> calls;
  const Json* list = r.Find("tool_calls");
  if (!list || list->is_null()) return calls;
  if (!list->is_array()) return base::Fail(base::TypeError(*list, "tool_calls", "array"));
  for (const auto& e : *list) {
    callIn c;
    if (!e.is_null())
      if (auto s = readCall(e, c); !s) return base::Fail(s.error());
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace

bool Endpoint::Live() const { return !base::utf8::TrimSpace(APIKey).empty(); }

std::shared_ptr<ChatBackend> Endpoint::Model(const base::Context&, const std::string& modelID) const {
  std::string key(base::utf8::TrimSpace(APIKey));
  if (key.empty()) return std::make_shared<preview>();
  std::string base(base::utf8::TrimSpace(BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<remote>(std::move(base), std::move(key), modelID);
}

ChatClient newChatClient() {
  ChatClient c;
  c.http = std::make_shared<net::Client>();
  c.limits.connect = net::kConnectTimeout;
  c.limits.tls = net::kTLSTimeout;
  c.limits.keepAlive = net::kKeepAlive;
  c.limits.headers = replyHeaderTimeout;
  return c;
}

Json wire(const std::vector<ModelMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    Json w = Json::object();
    w["role"] = m.role;
    if (m.role == agentkit::kRoleTool) {
      w["content"] = m.content;
      if (!m.tool_call_id.empty()) w["tool_call_id"] = m.tool_call_id;
      if (!m.tool_name.empty()) w["name"] = m.tool_name;
      out.push_back(std::move(w));
      continue;
    }
    auto pics = pictures(m);
    if (!m.tool_calls.empty()) {
      w["content"] = wireContent(m.content, pics);
      Json calls = Json::array();
      for (const auto& c : m.tool_calls) calls.push_back(wireToolCall(c));
      w["tool_calls"] = std::move(calls);
      out.push_back(std::move(w));
      continue;
    }
    if (m.content.empty() && pics.empty()) continue;
    w["content"] = wireContent(m.content, pics);
    out.push_back(std::move(w));
  }
  return out;
}

std::string chatRequestBody(const std::string& modelID, const std::vector<ModelMessage>& messages,
                            const CallOptions& opts, bool stream) {
  Json body = Json::object();
  body["model"] = opts.model.empty() ? modelID : opts.model;
  body["messages"] = wire(messages);
  Json tools = Json::array();
  for (const auto& t : opts.tools) {
    if (t.name.empty()) continue;
    Json fn = Json::object();
    fn["name"] = t.name;
    if (!t.description.empty()) fn["description"] = t.description;
    if (!t.parameters.is_null()) fn["parameters"] = t.parameters;
    tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
  }
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (stream) body["stream"] = true;
  // Invalid UTF-8 (tool output, cut page text) becomes U+FFFD here rather than failing the call.
  return base::MarshalUTF8(body);
}

namespace {

base::Result<ModelMessage> readCompletion(std::string_view body, int code, std::string_view statusText);

}  // namespace

base::Result<ModelMessage> completionMessage(std::string_view body, int code, std::string_view statusText) {
  auto m = readCompletion(body, code, statusText);
  // A reply body that is not the JSON of a reply: the decoder's own words are no use to the user.
  if (!m && code < 300 && !FailureOf(m.error()) && m.error().message != kNoReplyText)
    return base::Fail(base::Error(kBadReplyText));
  return m;
}

namespace {

base::Result<ModelMessage> readCompletion(std::string_view body, int code, std::string_view statusText) {
  auto parsed = base::ParseJSON(body);
  base::Status shape = base::Ok();
  std::string errMessage;
  const Json* choices = nullptr;
  if (parsed) {
    if (!parsed->is_object()) {
      shape = base::Fail(base::TypeError(*parsed, "", "object"));
    } else {
      base::ObjectReader r(*parsed);
      if (const Json* e = r.Find("error"); e && !e->is_null()) {
        if (!e->is_object())
          shape = base::Fail(base::TypeError(*e, "error", "object"));
        else
          shape = base::ObjectReader(*e).Get("message", errMessage);
      }
      choices = r.Find("choices");
      if (shape && choices && !choices->is_null() && !choices->is_array())
        shape = base::Fail(base::TypeError(*choices, "choices", "array"));
    }
  } else {
    shape = base::Fail(parsed.error());
  }
  if (!shape) {
    if (code < 300) return base::Fail(shape.error());
    return base::Fail(statusFailure(code, statusText));
  }
  if (code >= 300) return base::Fail(statusFailure(code, errMessage.empty() ? statusText : std::string_view(errMessage)));
  if (!choices || choices->is_null() || choices->empty()) return base::Fail(kNoReplyText);

  const Json& first = (*choices)[0];
  ModelMessage m;
  m.role = agentkit::kRoleAssistant;
  std::vector<callIn> calls;
  if (!first.is_null()) {
    if (!first.is_object()) return base::Fail(base::TypeError(first, "choices", "object"));
    base::ObjectReader cr(first);
    if (const Json* msg = cr.Find("message"); msg && !msg->is_null()) {
      if (!msg->is_object()) return base::Fail(base::TypeError(*msg, "message", "object"));
      base::ObjectReader mr(*msg);
      if (auto s = mr.Get("content", m.content); !s) return base::Fail(s.error());
      if (auto s = mr.Get("reasoning_content", m.reasoning_content); !s) return base::Fail(s.error());
      auto c = readCalls(mr);
      if (!c) return base::Fail(c.error());
      calls = std::move(*c);
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    auto& c = calls[i];
    if (c.name.empty()) continue;
    ToolCall t;
    t.id = c.id.empty() ? "call-" + std::to_string(i + 1) : c.id;
    t.type = c.type.empty() ? "function" : c.type;
    t.function.name = c.name;
    t.function.arguments = c.arguments;
    m.tool_calls.push_back(std::move(t));
  }
  if (m.tool_calls.empty() && base::utf8::TrimSpace(m.content).empty()) {
    m.content = std::move(m.reasoning_content);
    m.reasoning_content.clear();
  }
  return m;
}

}  // namespace

std::string previewReply(const std::vector<ModelMessage>& messages) {
  std::string text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == agentkit::kRoleUser) {
      text = it->content;
      break;
    }
  }
  if (base::utf8::Count(text) > 24) text = std::string(base::utf8::Cut(text, 24)) + "…";
  return "收到。「" + text + "」我先按这个往下看。";
}

// ---- remote -------------------------------------------------------------------------------

remote::remote(std::string baseURL, std::string apiKey, std::string modelID)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      modelID_(std::move(modelID)),
      http_(newChatClient()),
      idle_(replyIdleTimeout) {}

void remote::Reply::Close() {
  if (body) body->Close();
  request.Cancel();
}

base::Error remote::redact(const base::Error& e) const { return redactKey(apiKey_, e); }

base::Result<remote::Reply> remote::post(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                         const CallOptions& opts, bool stream) const {
  if (baseURL_.empty()) return base::Fail(MakeFailure(FailureKind::Other, 0, kNoBaseURLText));
  net::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
  req.body = chatRequestBody(modelID_, messages, opts, stream);
  req.limits = http_.limits;
  req.limits.stall = idle_;
  base::Context child = ctx.WithCancel();
  auto s = http_.http->Open(child, req);
  if (!s) {
    child.Cancel();
    return base::Fail(fail(apiKey_, s.error()));
  }
  return Reply{std::move(*s), child};
}

base::Result<ModelMessage> remote::Generate(const base::Context& ctx, const std::vector<ModelMessage>& messages,
                                            const CallOptions& opts) {
  auto r = post(ctx, messages, opts, false);
  if (!r) return base::Fail(r.error());
  int code = r->body->Head().status;
  std::string statusLine = r->body->Head().StatusLine();
  auto body = net::ReadAll(*r->body, kMaxReplyBody);
  r->Close();
  if (!body) return base::Fail(fail(apiKey_, bodyBroken(body.error())));
  auto m = completionMessage(*body, code, statusLine);
  if (!m) return base::Fail(redact(m.error()));
  return m;
}

// ---- preview ------------------------------------------------------------------------------

base::Result<ModelMessage> preview::Generate(const base::Context&, const std::vector<ModelMessage>& messages,
                                             const CallOptions&) {
  return agentkit::AssistantMessage(previewReply(messages));
}

base::Result<StreamReader> preview::Stream(const base::Context&, const std::vector<ModelMessage>& messages,
                                           const CallOptions&) {
  return StreamReader::Of({agentkit::AssistantMessage(previewReply(messages))});
}

}  // namespace model
