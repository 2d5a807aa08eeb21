// The lenient reader must never throw or crash, whatever bytes a record file holds, and what it
// reads must encode and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace {

struct Probe {
  std::string s;
  int64_t n = 0;
  bool b = false;
  double d = 0;
  base::Time t;
  std::vector<std::string> list;
  std::map<std::string, base::Json> extra;
  std::optional<std::vector<int>> nums;
};

base::Status FromJSON(const base::Json& j, Probe& p) {
  base::ObjectReader r(j);
  for (auto s : {r.Get("s", p.s), r.Get("n", p.n), r.Get("b", p.b), r.Get("d", p.d), r.Get("t", p.t),
                 r.Get("list", p.list), r.Get("extra", p.extra), r.Get("nums", p.nums)})
    if (!s) return s;
  return base::Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = base::ParseJSON(text);
  if (!j) return 0;
  Probe p;
  (void)base::DecodeText(text, p);
  std::string once = base::MarshalUTF8(*j, 2);
  auto again = base::ParseJSON(once);
  if (!again) __builtin_trap();
  if (base::MarshalUTF8(*again, 2) != once) __builtin_trap();
  (void)base::MarshalEscaped(base::SortKeys(*j));
  return 0;
}
