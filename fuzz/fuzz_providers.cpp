// providers.json is read on every provider call and may hold anything a user or an older version
// wrote. Whatever the bytes, reading must not crash, and a decoded list written in the current
// form must read back to the same list and write to the same bytes (so a fold rewrite is final).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/providers.h"

namespace {

struct doc {
  std::vector<store::providerEntry> providers;
};
base::Status FromJSON(const base::Json& j, doc& d) { return base::ObjectReader(j).Get("providers", d.providers); }

std::string encode(const doc& d) {
  base::Json list = base::Json::array();
  for (const auto& e : d.providers) list.push_back(store::ToJSON(e));
  base::Json root = base::Json::object();
  root["providers"] = std::move(list);
  return base::MarshalUTF8(root, 2) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)store::contextNeedsFold(in);
  (void)store::cleanBaseURL(in);
  (void)store::cleanProviderName(in);
  (void)store::resolveContext(in, 0);
  doc d;
  if (!base::DecodeText(in, d)) return 0;
  for (const auto& e : d.providers) (void)store::providerInfo(e);
  std::string first = encode(d);
  doc back;
  if (!base::DecodeText(first, back) || back.providers.size() != d.providers.size()) std::abort();
  for (size_t i = 0; i < d.providers.size(); ++i)
    if (store::ToJSON(back.providers[i]) != store::ToJSON(d.providers[i])) std::abort();
  if (encode(back) != first) std::abort();
  return 0;
}
