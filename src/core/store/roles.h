#pragma once
// The smallest model values: a model reference, the capability words, the keyed-mode test, and
// the older per-role model choice that is converted into lanes once.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace store {

// One model choice: a provider id and that provider's own model id. Refs compare byte for byte;
// only Empty trims.
struct ModelRef {
  std::string Provider;
  std::string Model;

  // Provider or model blank after trimming.
  bool Empty() const;
  bool operator==(const ModelRef&) const = default;
};

base::Status FromJSON(const base::Json& j, ModelRef& r);
// "provider" and "model", each left out when empty.
base::Json ToJSON(const ModelRef& r);

inline constexpr std::string_view kCapChat = "chat";
inline constexpr std::string_view kCapImage = "image";
inline constexpr std::string_view kCapVideo = "video";
inline constexpr std::string_view kCapVision = "vision";

// Trimmed, lower-cased, known words only, first occurrence kept; never empty ("chat" alone when
// nothing is left).
std::vector<std::string> NormalizeCapabilities(const std::vector<std::string>& words);
bool HasCapability(const std::vector<std::string>& words, std::string_view word);
// The mode is keyed: empty or exactly "byok" after trimming.
bool DirectProvider(std::string_view mode);

// The older per-role model choice; converted into lanes while they were never arranged.
struct Roles {
  ModelRef Fallback;
  ModelRef Vision;
  ModelRef Image;

  bool Empty() const;
  bool operator==(const Roles&) const = default;
};

base::Status FromJSON(const base::Json& j, Roles& r);
// All three members always present; an empty choice is written as {}.
base::Json ToJSON(const Roles& r);

}  // namespace store
