#pragma once
// Tools of the agent framework.
//
// A tool describes itself (ToolInfo: name, description, JSON-Schema parameters) and is invoked
// with the model's arguments as JSON text. It returns result text for the model; text is also
// how a tool reports that it could not do its job. An error ends the whole run.
//
// A tool may stop the run to wait for the user: it calls ToolContext::Interrupt with an
// information value (what the caller shows) and a state value (saved in the checkpoint) and
// returns the error it gets back. When the run is resumed, the same call runs again; it then
// finds its saved state (GetInterruptState) and, when the resume was aimed at it, the data the
// caller handed in (GetResumeContext).
//
// State values travel inside checkpoints, so their types are registered once with
// RegisterValueType (JSON through ADL `ToJSON(const T&)` / `FromJSON(const Json&, T&)`).
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "agentkit/message.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace agentkit {

// ---- Values carried in checkpoints -----------------------------------------------------------

struct ValueCodec {
  std::string name;
  std::function<base::Json(const std::any&)> encode;
  std::function<base::Result<std::any>(const base::Json&)> decode;
};

void RegisterValueCodec(std::type_index type, ValueCodec codec);

// Registers T under name; registering the same type again is harmless.
template <class T>
void RegisterValueType(std::string name) {
  RegisterValueCodec(typeid(T), ValueCodec{
                                    std::move(name),
                                    [](const std::any& v) -> base::Json { return ToJSON(std::any_cast<const T&>(v)); },
                                    [](const base::Json& j) -> base::Result<std::any> {
                                      T t{};
                                      if (auto s = FromJSON(j, t); !s) return base::Fail(s.error());
                                      return std::any(std::move(t));
                                    },
                                });
}

// {"type": name, "value": ...}; an empty any is null. An unregistered type is an error.
base::Result<base::Json> EncodeValue(const std::any& v);
base::Result<std::any> DecodeValue(const base::Json& j);

// ---- Tool calls ------------------------------------------------------------------------------

// What a re-run call finds of its earlier interrupt.
template <class T>
struct InterruptState {
  bool interrupted = false;  // this call stopped the run before
  bool has_state = false;    // a saved state of type T is present
  T state{};
};

// What a re-run call finds of the resume.
template <class T>
struct ResumeContext {
  bool is_target = false;  // the resume was aimed at this call
  bool has_data = false;   // data of type T was handed in
  T data{};
};

// The per-call environment the framework hands a tool.
class ToolContext {
 public:
  explicit ToolContext(base::Context ctx, std::string address = {}) : ctx_(std::move(ctx)), address_(std::move(address)) {}

  const base::Context& ctx() const { return ctx_; }
  // The interrupt address of this call (stable across a checkpoint and its resume).
  const std::string& address() const { return address_; }

  template <class T>
  InterruptState<T> GetInterruptState() const {
    InterruptState<T> out;
    out.interrupted = was_interrupted_;
    if (const T* p = std::any_cast<T>(&saved_state_)) {
      out.has_state = true;
      out.state = *p;
    }
    return out;
  }

  template <class T>
  ResumeContext<T> GetResumeContext() const {
    ResumeContext<T> out;
    out.is_target = is_resume_target_;
    if (!is_resume_target_) return out;
    if (const T* p = std::any_cast<T>(&resume_data_)) {
      out.has_data = true;
      out.data = *p;
    }
    return out;
  }

  // Records the interrupt of this call and returns the signal the tool must return as its error.
  base::Error Interrupt(std::any info, std::any state);

  // Framework side.
  void SetRerun(std::any saved_state) {
    was_interrupted_ = true;
    saved_state_ = std::move(saved_state);
  }
  void SetResumeTarget(std::any data) {
    is_resume_target_ = true;
    resume_data_ = std::move(data);
  }
  bool raised() const { return raised_; }
  std::any& raised_info() { return raised_info_; }
  std::any& raised_state() { return raised_state_; }

 private:
  base::Context ctx_;
  std::string address_;
  bool was_interrupted_ = false;
  std::any saved_state_;
  bool is_resume_target_ = false;
  std::any resume_data_;
  bool raised_ = false;
  std::any raised_info_;
  std::any raised_state_;
};

// The code that marks the interrupt signal among errors.
inline constexpr int kInterruptCode = -7301;
bool IsInterruptSignal(const base::Error& e);

class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolInfo Info() const = 0;
  // arguments: the JSON text the model sent.
  virtual base::Result<std::string> Invoke(ToolContext& tc, const std::string& arguments) = 0;
};

using ToolFunc = std::function<base::Result<std::string>(ToolContext&, const std::string& arguments)>;

// A tool from its description and a function over the raw JSON arguments.
std::shared_ptr<Tool> NewTool(ToolInfo info, ToolFunc fn);

// ---- Typed tools ------------------------------------------------------------------------------

// One property of an object schema.
struct SchemaField {
  std::string name;
  std::string type;  // "string", "integer", "number", "boolean", "array", "object"
  std::string description;
  bool required = false;
  base::Json extra = base::Json();  // further keywords merged into the property ("items", "enum", …)
};

// {"type":"object","properties":{…},"required":[…]} with the fields in order.
base::Json ObjectSchema(const std::vector<SchemaField>& fields);

// The text handed to the model when the arguments do not decode into the tool's input record.
std::string BadArgumentsText(std::string_view tool, std::string_view cause);

// A tool whose input is a record In: `static base::Json In::Schema()` gives its parameters, and
// `base::Status FromJSON(const base::Json&, In&)` (found by ADL) decodes the arguments with the
// lenient rules. Empty arguments decode as an empty object. Arguments that do not decode go back
// to the model as text, never as an error of the run.
template <class In>
std::shared_ptr<Tool> NewTypedTool(std::string name, std::string description,
                                   std::function<base::Result<std::string>(ToolContext&, const In&)> fn) {
  ToolInfo info{std::move(name), std::move(description), In::Schema()};
  std::string tool_name = info.name;
  return NewTool(std::move(info), [fn = std::move(fn), tool_name](ToolContext& tc, const std::string& args) -> base::Result<std::string> {
    In in{};
    std::string_view text = args;
    auto j = base::ParseJSON(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? std::string_view("{}") : text);
    if (!j) return BadArgumentsText(tool_name, j.error().message);
    if (!j->is_object() && !j->is_null()) return BadArgumentsText(tool_name, "参数不是对象");
    if (j->is_object())
      if (auto s = FromJSON(*j, in); !s) return BadArgumentsText(tool_name, s.error().message);
    return fn(tc, in);
  });
}

}  // namespace agentkit
