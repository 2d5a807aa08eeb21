// Server addresses come from extension files and from what users type. Whatever the bytes, the
// address rules must not crash, and the canonical form must be a fixed point: one server always
// yields one key for its settings and its token session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connect/mcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = connectors::canonicalServerURL(in);
  (void)connectors::serverHost(in);
  (void)connectors::httpsServer(in);
  bool allowed = connectors::allowedAuthURL(in);
  (void)connectors::firstPlaceholder(in);
  (void)connectors::substitute(in, "v");
  if (c) {
    auto again = connectors::canonicalServerURL(*c);
    if (!again || *again != *c) std::abort();
    if (allowed != connectors::allowedAuthURL(*c)) std::abort();
  }
  return 0;
}
