/*
 * Converts a server record to and from its stored JSON form.
 */
#include "kolvane/mcp_server.h"

namespace kolvane {

// Only id is written when empty. Sign-in data, headers, access token and plugin origin are left
// out, so they do not survive a round trip. The order of assignments is the order in the text.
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

// Stops at the first field of a wrong type; fields read before it stay changed in s.
base::Status FromJSON(const base::Json& j, MCPServer& s) {
  base::ObjectReader r(j);
  if (auto st = r.Get("id", s.ID); !st) return st;
  if (auto st = r.Get("url", s.URL); !st) return st;
  if (auto st = r.Get("command", s.Command); !st) return st;
  if (auto st = r.Get("args", s.Args); !st) return st;
  if (auto st = r.Get("env", s.Env); !st) return st;
  return r.Get("transport", s.Transport);
}

}  // namespace kolvane
