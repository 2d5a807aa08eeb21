#pragma once
// The model list of a provider's OpenAI-compatible models endpoint, as the settings window shows
// it when the user adds models: ids, names and what each model can do, read from the dialects
// providers describe their models in.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace model {

// One deadline covers a whole listing (both requests when the filter is refused).
inline net::Duration listTimeout = std::chrono::seconds(20);
// A model list body is read up to this size and cut there.
inline constexpr size_t kMaxModelList = 8u << 20;

inline constexpr const char* kBadBaseURLText = "接口地址需要以 http:// 或 https:// 开头。";
inline constexpr const char* kUnreadableListText = "没能读取模型列表。";
inline constexpr const char* kNoModelsText = "供应商没有返回模型。";

struct ModelOutput {
  bool Known = false;  // the provider listed output modalities
  bool Text = false;
  bool Image = false;
  bool Video = false;

  // False only for a model that cannot chat: it lists outputs, and image or video without text.
  bool Speaks() const;
};

struct UpstreamModel {
  std::string ID;
  std::string Name;
  bool Thinking = false;
  bool Vision = false;  // takes images and answers in text
  bool Video = false;   // takes video or produces it
  ModelOutput Output;
  std::string Context;  // "128K", "200K", "256K", "500K", "1M" or empty
  int64_t Tokens = 0;
};

// The provider's models in its order. Blocks for at most listTimeout (and no longer than ctx).
// Every error text is finished for the user, with the key replaced by "［密钥］".
base::Result<std::vector<UpstreamModel>> ListUpstream(const base::Context& ctx, std::string_view baseURL,
                                                      std::string_view apiKey);

// The label of the context window size within 8 % of n, the nearest winning; empty for none.
std::string contextLabel(int64_t n);

// A list body as models (no models, or a body that does not decode, is an error).
base::Result<std::vector<UpstreamModel>> parseModelList(std::string_view body);
// The traits of one list entry (a JSON object).
base::Result<UpstreamModel> traits(const base::Json& entry);

// The parts of an absolute URL that decide where a request goes; ok is false for anything that
// does not parse as "scheme://authority...".
struct URLParts {
  bool ok = false;
  std::string scheme;    // lower-cased
  std::string userinfo;  // before "@" in the authority
  bool hasUserinfo = false;
  std::string host;      // with the port, lower-cased
  std::string hostname;  // without the port
};
URLParts parseURL(std::string_view url);

}  // namespace model
