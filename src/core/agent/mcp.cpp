/*
 * Turns the servers a user has configured into tools a model can call. ConnectMCP looks up each
 * selected server, mcpMode settles how to reach it, and openMCP connects and lists its tools
 * within time limits; each named tool is then wrapped in an MCPTool under a unique name that
 * providers accept. A server that cannot be used is reported as skipped and does not stop the
 * others. Sessions stay open until the returned closer runs. HTTP requests read their token from a
 * shared box, so a token replaced during a session is used from the next request on.
 */
#include "agent/mcp.h"

#include <curl/curl.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/utf8.h"
#include "mcp/command.h"

// Declared outside the namespace so that it names the C library's variable and not a new one in
// agent.
extern char** environ;

namespace agent {
namespace {

namespace u8 = base::utf8;

std::string trim(std::string_view s) { return std::string(u8::TrimSpace(s)); }

std::string lowerASCII(std::string_view s) { return u8::LowerASCII(s); }

// Text made of nothing but "_" and "-" gives an empty string, which callers replace with a name of
// their own.
std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of("_-");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("_-");
  return s.substr(b, e - b + 1);
}

// The ranges are spelled out so that the locale has no say, and bytes above 127 fail whether char
// is signed or not.
bool providerSafe(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The first four bytes of the SHA-1 as eight hex digits. It serves only to tell names apart.
std::string hex8(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* k = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += k[d[i] >> 4];
    out += k[d[i] & 15];
  }
  return out;
}

// Providers accept only ASCII letters, digits, "_" and "-", up to 64 bytes. Names already of
// that form stay; others keep their ASCII letters and get a short hash of the whole name, so the
// mapping is stable from turn to turn.
std::string providerSafeName(const std::string& name) {
  if (providerSafe(name)) return name;
  // A run of other bytes becomes one "_", and none at the start: "get天气" gives "get_", trimmed to
  // "get", before the hash is added.
  std::string ascii;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok)
      ascii += c;
    else if (!ascii.empty() && ascii.back() != '_')
      ascii += '_';
  }
  ascii = trimDashes(ascii);
  // 55 bytes, the "_" and 8 hex digits make exactly 64, the most that providerSafe allows.
  if (ascii.size() > 55) ascii = trimDashes(ascii.substr(0, 55));
  // A name without any ASCII letter or digit ends up here. The hash covers the original name, so
  // two such names still differ.
  if (ascii.empty()) ascii = "tool";
  return ascii + "_" + hex8(name);
}

// These are the characters HTTP allows in a header name; a space or colon would change how the
// line is read.
bool validHeaderName(const std::string& n) {
  if (n.empty()) return false;
  static const std::string extra = "!#$%&'*+-.^_`|~";
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != std::string::npos;
  });
}

bool validHeaderValue(const std::string& v) {
  // These characters would end the header or the string early. The length 3 is given because the
  // literal would otherwise stop at its NUL.
  return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// "content-type" → "Content-Type".
std::string canonicalHeader(const std::string& n) {
  std::string out = n;
  // The first letter and the one after each "-" are raised and the others lowered, so "x-API-key"
  // becomes "X-Api-Key".
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Keeps two names: info_.name is the one the model sees, remote_ the one the server knows. The
// shared pointer keeps the session object alive as long as a tool holds it, though the connection
// may be closed before that.
class MCPTool final : public agentkit::Tool {
 public:
  MCPTool(std::shared_ptr<mcp::Session> session, std::string remote, agentkit::ToolInfo info)
      : session_(std::move(session)), remote_(std::move(remote)), info_(std::move(info)) {}

  agentkit::ToolInfo Info() const override { return info_; }

  base::Result<std::string> Invoke(agentkit::ToolContext& tc, const std::string& arguments) override {
    std::string args = trim(arguments);
    base::Json obj = base::Json::object();
    // A model may send nothing or "null" for a tool without parameters; both are sent on as an
    // empty object.
    if (!args.empty() && args != "null") {
      auto j = base::ParseJSON(args);
      // The decoder's own words are no use to the user who reads the turn's failure.
      if (!j || !j->is_object())
        return base::Fail("模型给工具 " + info_.name + " 的参数不是 JSON 对象。", base::ErrorKind::Invalid);
      obj = std::move(*j);
    }
    auto r = session_->CallTool(tc.ctx(), remote_, obj);
    if (!r) return base::Fail(r.error());
    std::string text = formatMCPResult(&*r);
    // An error the tool explains in words is returned as an ordinary result, so its text is handed
    // on like any other answer. Only an error without text fails the call.
    if (r->isError) {
      if (text.empty()) return base::Fail(kToolUnfinishedText);
      return text;
    }
    if (text.empty()) return std::string(kNoContentText);
    return text;
  }

 private:
  std::shared_ptr<mcp::Session> session_;
  std::string remote_;
  agentkit::ToolInfo info_;
};

// Returns null and fills *err when the settings name no usable way to connect. The command gets
// this process's environment with the server's own variables laid over it.
std::unique_ptr<mcp::Transport> mcpTransport(const MCPServer& s, std::string* err) {
  switch (mcpMode(s)) {
    case MCPMode::Command: {
      mcp::CommandSpec spec;
      spec.command = trim(s.Command);
      spec.args = s.Args;
      std::vector<std::string> ours;
      for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
      spec.env = commandEnv(ours, s.Env);
      return mcp::NewCommandTransport(std::move(spec));
    }
    case MCPMode::SSE:
      return mcp::NewSSETransport(trim(s.URL), mcpHTTPOptions(s));
    case MCPMode::Streamable:
      return mcp::NewStreamableTransport(trim(s.URL), mcpHTTPOptions(s));
    case MCPMode::None:
      break;
  }
  *err = kNoTransportText;
  return nullptr;
}

struct Opened {
  std::shared_ptr<mcp::Session> session;
  std::function<void()> closer;
  std::vector<mcp::Tool> tools;
};

// Follows the cursor from page to page. An empty cursor marks the end, and one equal to that just
// sent would fetch the same page again, so it ends the loop too. A failed page discards those
// already read.
base::Result<std::vector<mcp::Tool>> listMCPTools(mcp::Session& s, const base::Context& ctx) {
  std::vector<mcp::Tool> all;
  std::string cursor;
  for (;;) {
    auto page = s.ListTools(ctx, cursor);
    if (!page) return base::Fail(page.error());
    all.insert(all.end(), page->tools.begin(), page->tools.end());
    if (page->nextCursor.empty() || page->nextCursor == cursor) return all;
    cursor = page->nextCursor;
  }
}

base::Result<Opened> openMCP(const base::Context& turn, std::unique_ptr<mcp::Transport> transport) {
  // A child of the turn's context: ending the turn ends the connection, while cancelling it here
  // leaves the turn alone.
  auto ctx = turn.WithCancel();
  // The connect limit cancels the connection's context; the context itself outlives it.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The limit runs on a context of its own. Had ctx been given the timeout, the session would be
  // cut off when it expired, long after connecting had succeeded.
  auto timer = base::Context::Background().WithTimeout(mcpConnectTimeout);
  // The flags are shared pointers captured by value, so a callback that is still running when this
  // function returns does not touch dead variables.
  uint64_t cb = timer.OnCancel([ctx, fired, stopped] {
    if (stopped->load()) return;
    fired->store(true);
    ctx.Cancel();
  });
  auto s = mcp::Session::Connect(ctx, std::move(transport), mcp::Implementation{"kolvane", "0.1.0"});
  // Set before the timer is taken down, so that a callback starting late, or through Cancel
  // itself, returns without cancelling a connection that has just been made.
  stopped->store(true);
  timer.RemoveCallback(cb);
  timer.Cancel();
  if (!s) {
    ctx.Cancel();
    return base::Fail(s.error());
  }
  std::shared_ptr<mcp::Session> session(std::move(*s));
  // Connect can succeed just as the limit fires. By then ctx is being cancelled and the session is
  // of no use, so this counts as a timeout.
  if (fired->load()) {
    session->Close();
    ctx.Cancel();
    return base::Fail(kConnectTimeoutText);
  }
  // Listing has a separate limit derived from ctx. Cancelling listCtx afterwards releases it
  // without touching the session's context.
  auto listCtx = ctx.WithTimeout(mcpListTimeout);
  auto tools = listMCPTools(*session, listCtx);
  listCtx.Cancel();
  if (!tools) {
    session->Close();
    ctx.Cancel();
    return base::Fail(tools.error());
  }
  Opened o;
  o.session = session;
  // Holds its own references to session and context, so it works after this function has returned.
  // The session is closed before the context is cancelled.
  o.closer = [session, ctx] {
    session->Close();
    ctx.Cancel();
  };
  o.tools = std::move(*tools);
  return o;
}

}  // namespace

// A known hint decides alone: "sse" with only a command set gives None rather than falling back to
// the command. Without a known hint a command wins over a URL, and the URL's ending picks between
// the two HTTP kinds.
MCPMode mcpMode(const MCPServer& s) {
  std::string command = trim(s.Command), url = trim(s.URL), hint = lowerASCII(trim(s.Transport));
  if (hint == "sse") return url.empty() ? MCPMode::None : MCPMode::SSE;
  if (hint == "http" || hint == "streamable") return url.empty() ? MCPMode::None : MCPMode::Streamable;
  if (hint == "stdio") return command.empty() ? MCPMode::None : MCPMode::Command;
  if (!command.empty()) return MCPMode::Command;
  if (url.empty()) return MCPMode::None;
  return sseEndpoint(url) ? MCPMode::SSE : MCPMode::Streamable;
}

// Looks at the path only, so "/sse" in a query does not count. Case and closing slashes are
// ignored: "/v1/SSE/" is one, "/v1/sse/x" is not.
bool sseEndpoint(const std::string& url) {
  std::string path;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) {
      path = p;
      curl_free(p);
    }
  }
  curl_url_cleanup(u);
  // The path is empty when curl could not parse the text, for example without a scheme; the whole
  // text is then tested instead.
  if (path.empty() || path == "/") path = path.empty() ? url : path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path = lowerASCII(path);
  return path.size() >= 4 && path.compare(path.size() - 4, 4, "/sse") == 0;
}

// Variables in vars replace those of the same name in env. The old entry is dropped instead of
// leaving two, as which of two equal names a program reads is not certain.
std::vector<std::string> commandEnv(const std::vector<std::string>& env, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return env;
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    if (!vars.count(name)) out.push_back(e);
  }
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);  // std::map: byte order of names
  return out;
}

namespace {

// The session's token: a step-up replaces it while the session lives.
struct tokenBox {
  // Requests and a step-up may run on different threads, so the token is read as a copy under the
  // lock.
  std::mutex mu;
  std::string token;
  std::string get() {
    std::lock_guard lk(mu);
    return token;
  }
};

// The headers are checked and fixed once, when the hook is made, while the token is read at each
// request. An empty function is returned when there is nothing to add, and mcpHTTPOptions relies
// on that.
std::function<void(net::Request&)> bearerHook(const MCPServer& s, const std::shared_ptr<tokenBox>& box) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : s.Headers) {
    std::string name = trim(k), value = trim(v);
    // A value that still contains "${" is left out, so the unfilled text is not sent to the
    // server.
    if (name.empty() || value.empty() || value.find("${") != std::string::npos) continue;
    if (!validHeaderName(name) || !validHeaderValue(value)) continue;
    headers.emplace_back(canonicalHeader(name), value);
  }
  if (box->get().empty() && headers.empty()) return {};
  return [box, headers](net::Request& req) {
    for (const auto& header : headers) {
      const std::string& name = header.first;
      // Names are compared without regard to case, so a configured header replaces one already on
      // the request instead of standing beside it.
      std::erase_if(req.headers, [&](const auto& h) { return u8::EqualFold(h.first, name); });
      req.headers.emplace_back(name, header.second);
    }
    // Checked after the configured headers are in, so an Authorization header set there wins over
    // the token.
    bool hasAuth = std::any_of(req.headers.begin(), req.headers.end(),
                               [](const auto& h) { return u8::EqualFold(h.first, "Authorization"); });
    std::string token = box->get();
    if (!token.empty() && !hasAuth) req.headers.emplace_back("Authorization", "Bearer " + token);
  };
}

}  // namespace

// Gives the request hook alone. Its box is shared with nobody else, so the token stays the one
// from the settings.
std::function<void(net::Request&)> mcpHTTPClient(const MCPServer& s) {
  auto box = std::make_shared<tokenBox>();
  box->token = trim(s.AccessToken);
  return bearerHook(s, box);
}

mcp::HTTPOptions mcpHTTPOptions(const MCPServer& s) {
  auto box = std::make_shared<tokenBox>();
  box->token = trim(s.AccessToken);
  mcp::HTTPOptions opt;
  opt.prepare = bearerHook(s, box);
  // Only a signed-in token can be widened; the hook is there only when a token is sent.
  if (s.StepUp && opt.prepare && !box->token.empty()) {
    // Shares its box with the prepare hook, which is how a new token reaches later requests. If
    // the step-up fails or gives a blank token, the old one stays and the answer is false.
    opt.stepUp = [box, stepUp = s.StepUp](const base::Context& ctx, const std::string& scope) {
      auto token = stepUp(ctx, scope);
      if (!token || trim(*token).empty()) return false;
      // Locked only once stepUp has returned, so other requests can read the old token while it is
      // at work.
      std::lock_guard lk(box->mu);
      box->token = trim(*token);
      return true;
    };
  }
  return opt;
}

// Keeps letters and decimal digits of any script, "_" and "-"; a run of anything else becomes one
// "_". The result may hold non-ASCII letters, so uniqueToolName still has to make it fit for
// providers.
std::string sanitizeToolName(const std::string& name) {
  std::string in = trim(name), out;
  for (size_t i = 0; i < in.size();) {
    size_t len;
    bool ok;
    char32_t c = u8::Decode(in, i, len, ok);
    auto cat = ok ? utf8proc_category(static_cast<utf8proc_int32_t>(c)) : UTF8PROC_CATEGORY_CN;
    bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                  cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    if (ok && (letter || c == '_' || c == '-')) {
      out.append(in, i, len);
    } else if (!out.empty() && out.back() != '_' && out.back() != '-') {
      out += '_';
    }
    i += len;
  }
  out = trimDashes(out);
  // The cut moves back to the start of a character. For one ASCII letter and sixteen three-byte
  // characters, 49 bytes, byte 48 lies inside the last one, so the cut falls at 46.
  if (out.size() > 48) {
    size_t cut = 48;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = trimDashes(out.substr(0, cut));
  }
  return out.empty() ? "tool" : out;
}

// Records the name it returns in reserved, so the next call sees it as taken. Later uses of a name
// get "_2", "_3" and so on.
std::string uniqueToolName(const std::string& name, std::set<std::string>& reserved) {
  std::string base = providerSafeName(name.empty() ? "tool" : name);
  if (!reserved.count(base)) {
    reserved.insert(base);
    return base;
  }
  for (int n = 2;; ++n) {
    std::string suffix = "_" + std::to_string(n);
    // The stem gives way to the suffix: a 64-byte name keeps 62 bytes before "_2". Cutting by
    // bytes is fine since the name is ASCII by now.
    std::string stem = base.size() + suffix.size() > 64 ? base.substr(0, 64 - suffix.size()) : base;
    std::string cand = stem + suffix;
    if (!reserved.count(cand)) {
      reserved.insert(cand);
      return cand;
    }
  }
}

std::string mcpToolDesc(const std::string& serverID, const mcp::Tool& tool) {
  std::string id = trim(serverID);
  std::string desc = trim(tool.description);
  if (!desc.empty()) return "来自 " + id + "。" + desc;
  return "调用 " + id + " 的 " + trim(tool.name) + "。";
}

// A schema that is not a JSON object is not passed on; a default base::Json takes its place.
base::Json paramsOf(const mcp::Tool& tool) {
  if (!tool.inputSchema.is_object()) return base::Json();
  return tool.inputSchema;
}

// Joins the text parts with newlines and puts the structured content last, as JSON. Other kinds of
// content are left out, so a result holding only a picture gives an empty string.
std::string formatMCPResult(const mcp::CallToolResult* r) {
  if (!r) return "";
  std::vector<std::string> parts;
  for (const auto& c : r->content)
    if (c.type == "text" && !u8::TrimSpace(c.text).empty()) parts.push_back(c.text);
  if (!r->structuredContent.is_null()) {
    std::string enc = base::MarshalUTF8(r->structuredContent);
    if (enc != "null" && enc != "{}") parts.push_back(enc);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return trim(out);
}

// Null entries and empty names are passed over. The set has the form that ConnectMCP takes as
// reservedIn.
std::set<std::string> toolNames(const std::vector<std::shared_ptr<agentkit::Tool>>& tools) {
  std::set<std::string> names;
  for (const auto& t : tools) {
    if (!t) continue;
    auto info = t->Info();
    if (!info.name.empty()) names.insert(info.name);
  }
  return names;
}

MCPConnection ConnectMCP(const base::Context& ctx, const std::vector<MCPServer>& servers,
                         const std::vector<std::string>& selected, std::set<std::string>* reservedIn) {
  std::set<std::string> local;
  // With a set from the caller, the names chosen here are added to it, so later calls with the
  // same set avoid them.
  std::set<std::string>& reserved = reservedIn ? *reservedIn : local;
  std::map<std::string, MCPServer> byID;
  for (const auto& s : servers) {
    std::string id = trim(s.ID);
    // The first server with a given ID wins; later ones with the same trimmed ID are ignored.
    if (id.empty() || byID.count(id)) continue;
    MCPServer copy = s;
    copy.ID = id;
    byID.emplace(id, std::move(copy));
  }
  MCPConnection out;
  auto closers = std::make_shared<std::vector<std::function<void()>>>();
  for (const auto& raw : selected) {
    std::string id = trim(raw);
    if (id.empty()) continue;
    auto it = byID.find(id);
    if (it == byID.end()) {
      out.skipped.push_back(id);
      continue;
    }
    std::string err;
    auto transport = mcpTransport(it->second, &err);
    if (!transport) {
      out.skipped.push_back(id);
      continue;
    }
    auto opened = openMCP(ctx, std::move(transport));
    if (!opened) {
      out.skipped.push_back(id);
      continue;
    }
    if (opened->tools.empty()) {
      // No tool will hold this session, so it is closed at once instead of staying open until the
      // end of the turn.
      opened->closer();
      out.skipped.push_back(id);
      continue;
    }
    closers->push_back(opened->closer);
    std::string serverPart = sanitizeToolName(id);
    for (const auto& t : opened->tools) {
      if (trim(t.name).empty()) continue;
      agentkit::ToolInfo info;
      // Two parts of up to 48 bytes and the "_" can reach 97, so long names come back shortened
      // and hashed to 64 at most.
      info.name = uniqueToolName(serverPart + "_" + sanitizeToolName(t.name), reserved);
      info.description = mcpToolDesc(id, t);
      info.parameters = paramsOf(t);
      // The server's name goes in untouched, not trimmed or sanitised, because CallTool has to
      // send exactly what the server listed.
      out.tools.push_back(std::make_shared<MCPTool>(opened->session, t.name, std::move(info)));
    }
  }
  // The flag is shared by all copies of the closer, so the sessions are closed once however often
  // it is called, the last opened first.
  auto once = std::make_shared<std::once_flag>();
  out.closer = [closers, once] {
    std::call_once(*once, [&] {
      for (auto it = closers->rbegin(); it != closers->rend(); ++it) (*it)();
    });
  };
  return out;
}

}  // namespace agent
