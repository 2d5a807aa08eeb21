/*
 * Turns model references and per-role choices into JSON and back, and reduces capability words to
 * a fixed vocabulary. Writing a Roles value goes through the ModelRef writer for each role, and
 * the readers hand back the first failing status. HasCapability searches the normalized list, so
 * it shares that list's default.
 */
#include "store/roles.h"

#include <algorithm>

#include "base/utf8.h"

namespace store {

using base::Json;

bool ModelRef::Empty() const {
  return base::utf8::TrimSpace(Provider).empty() || base::utf8::TrimSpace(Model).empty();
}

base::Status FromJSON(const Json& j, ModelRef& r) {
  base::ObjectReader o(j);
  if (auto s = o.Get("provider", r.Provider); !s) return s;
  return o.Get("model", r.Model);
}

Json ToJSON(const ModelRef& r) {
  Json j = Json::object();
  if (!r.Provider.empty()) j["provider"] = r.Provider;
  if (!r.Model.empty()) j["model"] = r.Model;
  return j;
}

std::vector<std::string> NormalizeCapabilities(const std::vector<std::string>& words) {
  static constexpr std::string_view known[] = {kCapChat, kCapImage, kCapVideo, kCapVision};
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::string v = base::utf8::ToLower(base::utf8::TrimSpace(w));
    // Matching comes after trimming and lower-casing: {" Image", "image", "audio"} yields
    // {"image"}, while {"audio"} alone ends up with the "chat" default.
    if (std::find(std::begin(known), std::end(known), v) == std::end(known)) continue;
    if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  if (out.empty()) out.emplace_back(kCapChat);
  return out;
}

bool HasCapability(const std::vector<std::string>& words, std::string_view word) {
  std::string w = base::utf8::ToLower(base::utf8::TrimSpace(word));
  // An empty list normalizes to "chat", so asking it for "chat" is true; an unknown word is false
  // even when words contains it.
  auto norm = NormalizeCapabilities(words);
  return std::find(norm.begin(), norm.end(), w) != norm.end();
}

bool DirectProvider(std::string_view mode) {
  auto m = base::utf8::TrimSpace(mode);
  // Case counts here: " byok " passes, "BYOK" does not.
  return m.empty() || m == "byok";
}

bool Roles::Empty() const { return Fallback.Empty() && Vision.Empty() && Image.Empty(); }

base::Status FromJSON(const Json& j, Roles& r) {
  base::ObjectReader o(j);
  if (auto s = o.Get("fallback", r.Fallback); !s) return s;
  if (auto s = o.Get("vision", r.Vision); !s) return s;
  return o.Get("image", r.Image);
}

Json ToJSON(const Roles& r) {
  Json j = Json::object();
  j["fallback"] = ToJSON(r.Fallback);
  j["vision"] = ToJSON(r.Vision);
  j["image"] = ToJSON(r.Image);
  return j;
}

}  // namespace store
