/*
 * Holds the codec registry behind checkpoint values, the interrupt signal, and helpers for
 * building tools and their schemas. A type must be registered before EncodeValue or DecodeValue
 * meets it: encoding finds the codec by C++ type, decoding goes from the stored name to the type
 * and then to the codec. One mutex guards both maps.
 */
#include "agentkit/tool.h"

#include <map>
#include <mutex>

namespace agentkit {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::type_index, ValueCodec> by_type;
  std::map<std::string, std::type_index> by_name;
};

// A local static is built on first use, so registration also works from static initialisers in
// other source files.
Registry& registry() {
  static Registry r;
  return r;
}

class FuncTool : public Tool {
 public:
  FuncTool(ToolInfo info, ToolFunc fn) : info_(std::move(info)), fn_(std::move(fn)) {}
  ToolInfo Info() const override { return info_; }
  base::Result<std::string> Invoke(ToolContext& tc, const std::string& arguments) override { return fn_(tc, arguments); }

 private:
  ToolInfo info_;
  ToolFunc fn_;
};

}  // namespace

// Registering a type under a second name keeps the first one readable: both names then lead to the
// newest codec, and values are written under the newest name.
void RegisterValueCodec(std::type_index type, ValueCodec codec) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // The name must be copied before the next line moves the codec away.
  r.by_name.insert_or_assign(codec.name, type);
  r.by_type.insert_or_assign(type, std::move(codec));
}

base::Result<base::Json> EncodeValue(const std::any& v) {
  if (!v.has_value()) return base::Json();
  // The codec is copied out so that encode runs without the lock; the mutex is not recursive, and
  // a codec that encodes nested values would otherwise deadlock.
  ValueCodec codec;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_type.find(std::type_index(v.type()));
    if (it == r.by_type.end())
      return base::Fail(std::string("检查点里有未登记的值类型：") + v.type().name(), base::ErrorKind::Invalid);
    codec = it->second;
  }
  return base::Json{{"type", codec.name}, {"value", codec.encode(v)}};
}

base::Result<std::any> DecodeValue(const base::Json& j) {
  if (j.is_null()) return std::any();
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return base::Fail("检查点里的值无法读取。", base::ErrorKind::Invalid);
  std::string name = j["type"].get<std::string>();
  ValueCodec codec;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_name.find(name);
    if (it == r.by_name.end()) return base::Fail("检查点里有未登记的值类型：" + name, base::ErrorKind::Invalid);
    // at() cannot throw here: a name is stored together with its type's codec under the same lock,
    // and neither map is ever erased from.
    codec = r.by_type.at(it->second);
  }
  return codec.decode(j.contains("value") ? j["value"] : base::Json());
}

// Only records the request and builds the signal; the run is not stopped from here. A second call
// on the same context overwrites the first one's values.
base::Error ToolContext::Interrupt(std::any info, std::any state) {
  raised_ = true;
  raised_info_ = std::move(info);
  raised_state_ = std::move(state);
  return base::Error("工具停下来等待回答：" + address_, base::ErrorKind::Other, kInterruptCode);
}

bool IsInterruptSignal(const base::Error& e) { return e.code == kInterruptCode; }

std::shared_ptr<Tool> NewTool(ToolInfo info, ToolFunc fn) { return std::make_shared<FuncTool>(std::move(info), std::move(fn)); }

base::Json ObjectSchema(const std::vector<SchemaField>& fields) {
  base::Json props = base::Json::object();
  base::Json required = base::Json::array();
  for (const auto& f : fields) {
    base::Json p = base::Json::object();
    if (!f.type.empty()) p["type"] = f.type;
    if (!f.description.empty()) p["description"] = f.description;
    // Merged last, so a key in extra replaces the same key set above; with type "string" and an
    // extra "type" of "integer", the result is "integer".
    if (f.extra.is_object())
      for (auto it = f.extra.begin(); it != f.extra.end(); ++it) p[it.key()] = it.value();
    props[f.name] = std::move(p);
    if (f.required) required.push_back(f.name);
  }
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

std::string BadArgumentsText(std::string_view tool, std::string_view cause) {
  return std::string("工具 ") + std::string(tool) + " 的参数无法解析：" + std::string(cause);
}

}  // namespace agentkit
