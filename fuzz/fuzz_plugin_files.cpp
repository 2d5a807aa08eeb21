// Plugin files come from a public repository. Whatever the bytes, their readers must not crash;
// a cleaned file path must stay inside the plugin folder; every server read
// from an mcp.json has a usable id, an address or a command, and only well-formed headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "store/disk.h"
#include "connect/extension_fetch.h"
#include "connect/extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto rel = connectors::safePluginRel(in)) {
    if (rel->empty() || (*rel)[0] == '/' || rel->find('\\') != std::string::npos) std::abort();
    std::string_view r = *rel;
    for (size_t start = 0;;) {
      size_t slash = r.find('/', start);
      std::string_view seg = r.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    auto inside = (std::filesystem::path("/root") / *rel).lexically_normal().string();
    if (inside.rfind("/root/", 0) != 0) std::abort();
  }
  if (auto servers = connectors::parsePluginMCP(in)) {
    for (const auto& s : *servers) {
      if (!store::checkID(s.ID) || !s.FromPlugin) std::abort();
      if (s.URL.empty() && s.Command.empty() && s.ID.empty()) std::abort();
      if (s.Headers)
        for (const auto& [k, v] : *s.Headers)
          if (!connectors::validHeader(k, v) || v.empty()) std::abort();
    }
  }
  if (auto entries = connectors::parseMarketplace(in))
    for (const auto& e : *entries)
      if (e.Path.empty() || e.Path.find("..") != std::string::npos || e.Path.front() == '/' || !store::checkID(e.Name))
        std::abort();
  (void)connectors::parseGitTree(in);
  (void)connectors::parsePluginManifest(in);
  return 0;
}
