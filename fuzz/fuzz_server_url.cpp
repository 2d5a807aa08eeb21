// Server addresses come from extension files and from what users type. Whatever the bytes, the
// address rules must not crash, and the canonical form must be a fixed point: one server always
// yields one key for its settings and its token session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kolvane/mcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = kolvane::canonicalServerURL(in);
  (void)kolvane::serverHost(in);
  (void)kolvane::httpsServer(in);
  bool allowed = kolvane::allowedAuthURL(in);
  (void)kolvane::firstPlaceholder(in);
  (void)kolvane::substitute(in, "v");
  if (c) {
    auto again = kolvane::canonicalServerURL(*c);
    if (!again || *again != *c) std::abort();
    if (allowed != kolvane::allowedAuthURL(*c)) std::abort();
  }
  return 0;
}
