/*
 * Reads the server list of mcp.json under a data folder and turns single servers to and from JSON.
 * ReadMCPServers checks the root, parses the file through the FromJSON overloads, then cleans,
 * filters and sorts the entries; ListMCP runs the same read and keeps just the ids, so both report
 * the same errors.
 */
#include "store/mcp.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "store/disk.h"

namespace store {

using base::Fail;
using base::Json;

base::Json ToJSON(const MCPServer& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Env.empty()) {
    base::Json env = base::Json::object();
    for (const auto& [k, v] : s.Env) env[k] = v;
    j["env"] = std::move(env);
  }
  if (!s.Transport.empty()) j["transport"] = s.Transport;
  return j;
}

base::Status FromJSON(const base::Json& j, MCPServer& s) {
  base::ObjectReader r(j);
  if (auto st = r.Get("id", s.ID); !st) return st;
  if (auto st = r.Get("url", s.URL); !st) return st;
  if (auto st = r.Get("command", s.Command); !st) return st;
  if (auto st = r.Get("args", s.Args); !st) return st;
  // Args and Env stay exactly as stored; ReadMCPServers trims the other texts but not these, as
  // spaces in an argument or variable may matter.
  if (auto st = r.Get("env", s.Env); !st) return st;
  return r.Get("transport", s.Transport);
}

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
  // The cause is dropped: bad syntax and a wrong shape give the same message.
  if (auto r = readJSON(path, f); !r) return Fail(broken(kMCPFile));
  std::vector<MCPServer> out;
  std::set<std::string> seen;
  for (auto& s : f.servers) {
    s.ID = trimmed(s.ID);
    // Blank and repeated ids leave before checkID, so they never fail the file. Of " b" and "b"
    // the first in file order stays.
    if (s.ID.empty() || seen.count(s.ID)) continue;
    if (!checkID(s.ID)) return Fail(broken(kMCPFile));
    seen.insert(s.ID);
    s.URL = trimmed(s.URL);
    s.Command = trimmed(s.Command);
    s.Transport = trimmed(s.Transport);
    out.push_back(std::move(s));
  }
  // Bytewise order, so "B" comes before "a".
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

}  // namespace store
