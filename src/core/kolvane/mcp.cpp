/*
 * Reads the global server list into cleaned records ordered by id. ReadMCPServers does the
 * checking, and ListMCP reduces its result to the ids, so both fail in the same cases.
 */
#include "kolvane/mcp.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "kolvane/disk.h"

namespace kolvane {

using base::Fail;
using base::Json;

namespace {

struct mcpFile {
  std::vector<MCPServer> servers;
};

base::Status FromJSON(const Json& j, mcpFile& f) { return base::ObjectReader(j).Get("servers", f.servers); }

std::string trimmed(const std::string& s) { return std::string(base::utf8::TrimSpace(s)); }

}  // namespace

base::Result<std::vector<MCPServer>> ReadMCPServers(const fs::path& root) {
  if (auto r = checkRoot(root); !r) return Fail(r.error());
  fs::path path = root / kMCPFile;
  if (!fileExists(path)) return std::vector<MCPServer>{};
  mcpFile f;
  // The cause of a read or parse failure is replaced by one message about the file as a whole.
  if (auto r = readJSON(path, f); !r) return Fail(broken(kMCPFile));
  std::vector<MCPServer> out;
  std::set<std::string> seen;
  for (auto& s : f.servers) {
    s.ID = trimmed(s.ID);
    // Ids are compared after trimming, so " a " and "a" are duplicates and the first one in the
    // file wins.
    if (s.ID.empty() || seen.count(s.ID)) continue;
    // Blank ids were skipped above; any other bad id fails the whole read, including servers
    // already collected.
    if (!checkID(s.ID)) return Fail(broken(kMCPFile));
    seen.insert(s.ID);
    s.URL = trimmed(s.URL);
    s.Command = trimmed(s.Command);
    s.Transport = trimmed(s.Transport);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const MCPServer& a, const MCPServer& b) { return a.ID < b.ID; });
  return out;
}

base::Result<std::vector<std::string>> ListMCP(const fs::path& root) {
  auto servers = ReadMCPServers(root);
  if (!servers) return Fail(servers.error());
  std::vector<std::string> ids;
  for (const auto& s : *servers) ids.push_back(s.ID);
  return ids;
}

}  // namespace kolvane
