// install_mcp: a bot installs an MCP server for itself — a catalog extension by id or name, or a
// custom server by address or command — and it is enabled for that bot only. Anything that would
// start a program on this computer or connect a remote address is shown to the person first
// (through the round's gate) before a file is written; refused, nothing is installed. Every
// outcome is a text for the model.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/utf8.h"
#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_server.h"
#include "connect/mcp_settings.h"
#include "workbench/store_jobs.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;
using base::Json;

std::string trimmed(std::string_view s) { return std::string(u8::TrimSpace(s)); }
bool blank(std::string_view s) { return u8::TrimSpace(s).empty(); }

constexpr std::string_view kAgainText =
    "这一轮还不能调用它。不要再安装，也不要读文件或执行命令来验证。把结果告诉用户即可。下一句话才会连上。";

// What a call reaches, captured on the interface thread when the list is built.
struct installEnv {
  std::filesystem::path root;
  std::string botID;
  std::shared_ptr<storeShared> box;
  std::shared_ptr<sensitiveGate> gate;
  catalogFetcherFunc fetchCatalog;
  pluginDownloaderFunc download;
  remoteLoginFunc login;
  linkOpenerFunc open;
};

// An argument as a shell would need it to read back the same word.
std::string shellWord(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n'\"\\$`;&|<>()*?[]{}~#!") == std::string::npos) return a;
  std::string out = "'";
  for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandLine(std::string_view command, const std::vector<std::string>& args) {
  std::string out = trimmed(command);
  for (const auto& a : args) out += " " + shellWord(a);
  return out;
}

// Where a remote address connects: its host, or the address itself when it has none.
std::string addressDomain(std::string_view url) {
  std::string host = connectors::serverHost(url);
  return host.empty() ? trimmed(url) : host;
}

// What an install would start or connect, and where, as the person is shown it.
struct installReach {
  std::string what;                 // one line per server; empty when nothing
  std::vector<std::string> places;  // where they run, each once, in order
  void add(std::string line, std::string place) {
    if (line.empty()) return;
    if (!what.empty()) what += "\n";
    what += line;
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
  }
  // A server started by a command runs on this computer; a remote one at its address's host.
  void addServer(std::string_view command, const std::vector<std::string>& args, std::string_view url) {
    if (!blank(command)) add(commandLine(command, args), std::string(kLocalDomain));
    else add(trimmed(url), addressDomain(url));
  }
  std::string domain() const {
    std::string out;
    for (const auto& p : places) out += (out.empty() ? "" : "、") + p;
    return out;
  }
};

installReach serverReach(const std::vector<store::MCPServer>& servers) {
  installReach out;
  for (const auto& s : servers) out.addServer(s.Command, s.Args, s.URL);
  return out;
}

// Asks the person about what would be started or connected; the refusal text when refused, an
// error when the run stops (its context ended, or an unattended run pauses for the answer).
base::Result<std::optional<std::string>> askFirst(agentkit::ToolContext& tc, const installEnv& env,
                                                  const installReach& reach) {
  if (!env.gate) return std::optional<std::string>(std::string(kGateUnattendedText));
  auto v = env.gate->confirm(tc, installAction(reach.domain(), reach.what));
  if (!v) return base::Fail(v.error());
  if (!v->allowed) return std::optional<std::string>(v->refusal);
  return std::optional<std::string>();
}

void noteInstalled(const installEnv& env) {
  if (!env.box) return;
  std::lock_guard lk(env.box->storeMu);
  env.box->extReload = true;
}

bool serverNeedsFill(const store::MCPServer& s) {
  if (connectors::NeedsToken(s)) return true;
  for (const auto& f : connectors::SettingFields(s))
    if (f.Required && f.Key != "header:Authorization") return true;
  return false;
}

std::string loginFromTool(const base::Context& ctx, const installEnv& env, const store::MCPServer& server) {
  if (!env.box || !holdLogin(*env.box)) return "正在打开登录，请在浏览器里同意。";
  std::string text;
  {
    struct release {
      storeShared* b;
      ~release() { releaseLogin(*b); }
    } r{env.box.get()};
    base::Context waitCtx = ctx.WithTimeout(installLoginLimit);
    base::Status s = env.login ? env.login(waitCtx, env.root, env.open, server)
                               : base::Status(base::Fail(std::string("没能登录。")));
    waitCtx.Cancel();
    if (s) {
      text = "已登录。";
    } else {
      text = trimmed(s.error().message);
      if (text.empty()) text = "没能登录。";
    }
  }
  if (text.size() < 3 || text.compare(text.size() - 3, 3, "。") != 0) text += "。";
  {
    std::lock_guard lk(env.box->storeMu);
    env.box->storeAuthResult = storeJobFetch{true, server.ID, "login", text};
  }
  return text;
}

std::string finishInstall(const base::Context& ctx, const installEnv& env, const std::string& extID,
                          const std::string& label, bool fresh) {
  auto enabled = connectors::EnableExtension(env.root, env.botID, extID);
  if (!enabled) return enabled.error().message;
  bool wasOn = *enabled;
  auto servers = connectors::ExtensionServers(env.root, extID);
  if (!servers) return "已写入，但没能读到这个 MCP。";
  bool needsFill = false;
  std::vector<std::string> notes;
  std::optional<store::MCPServer> target;
  for (const auto& s : *servers) {
    if (serverNeedsFill(s)) {
      needsFill = true;
      continue;
    }
    if (!(connectors::OffersLogin(s) && connectors::NeedsLogin(s))) continue;
    auto prepared = connectors::PrepareLogin(env.root, s);
    if (!prepared) {
      notes.push_back(prepared.error().message);
      continue;
    }
    if (connectors::RemoteReady(env.root, prepared->URL)) continue;
    if (!target) target = *prepared;
  }
  if (needsFill) notes.push_back("还要在扩展详情的设置项里填写。");
  noteInstalled(env);
  std::string login = target ? loginFromTool(ctx, env, *target) : std::string();

  std::string out;
  if (fresh)
    out = "已安装「" + label + "」，并在这一位 Bot 上启用。";
  else if (wasOn)
    out = "「" + label + "」已经安装，这一位 Bot 也已经启用。";
  else
    out = "「" + label + "」已经安装，现已在这一位 Bot 上启用。";
  out += login;
  for (const auto& n : notes) {
    out += n;
    if (n.size() < 3 || n.compare(n.size() - 3, 3, "。") != 0) out += "。";
  }
  if (!fresh && wasOn && login.empty() && notes.empty() && !needsFill)
    out += "不要再安装一次。";
  else
    out += kAgainText;
  return out;
}

base::Result<std::string> installMCP(agentkit::ToolContext& tc, const installEnv& env, std::string_view nameIn,
                                     std::string_view url, std::string_view command,
                                     const std::vector<std::string>& args) {
  if (env.root.empty()) return std::string("还没有配置目录。");
  std::string name = trimmed(nameIn);
  if (name.empty()) return std::string("要说明要安装的 MCP。");
  if (!blank(url) && !blank(command)) return std::string("地址和命令只能写一个。");
  const base::Context& run = tc.ctx();
  base::Context ctx = run.WithTimeout(installMCPLimit);
  struct cancelOnExit {
    base::Context& c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{ctx};

  auto installed = connectors::ReadExtensions(env.root);
  if (!installed) return std::string("已添加的扩展没能读出来。");
  for (const auto& e : *installed)
    if (sameMCPName(name, e.ID, e.Name)) return finishInstall(run, env, e.ID, extLabel(e.ID, e.Name), false);

  std::vector<connectors::CatalogPlugin> catalog;
  auto fetched = env.fetchCatalog ? env.fetchCatalog(ctx)
                                  : base::Result<std::vector<connectors::CatalogPlugin>>(base::Fail(std::string("")));
  if (fetched) {
    catalog = std::move(*fetched);
  } else if (blank(url) && blank(command)) {
    return std::string(
        "扩展目录没能读出来。商店里没有的 MCP 需要一个 https 地址，或一条在这台电脑上启动的命令。");
  }

  for (const auto& p : catalog) {
    if (!sameMCPName(name, p.ID, p.Name)) continue;
    auto files = env.download ? env.download(ctx, p)
                              : base::Result<std::map<std::string, std::string>>(base::Fail(std::string("")));
    if (!files) return std::string("没能下载这个扩展。");
    // Ask about what its server file would start or connect, unless it is installed already.
    bool already = false;
    for (const auto& e : *installed) already = already || e.ID == p.ID;
    if (auto it = files->find(std::string(store::kMCPFile)); it != files->end() && !already) {
      auto servers = connectors::parsePluginMCP(it->second);
      installReach reach;
      if (servers) reach = serverReach(*servers);
      else reach.add("「" + extLabel(p.ID, p.Name) + "」的服务", std::string(kLocalDomain));
      if (!reach.what.empty()) {
        auto asked = askFirst(tc, env, reach);
        if (!asked) return base::Fail(asked.error());
        if (*asked) return **asked;
      }
    }
    auto s = connectors::InstallExtension(env.root, p.ID, p.Name, p.Repo, p.Path, p.Commit, p.Version, *files);
    if (!s && s.error().message.find("已经添加") == std::string::npos) return s.error().message;
    return finishInstall(run, env, p.ID, extLabel(p.ID, p.Name), bool(s));
  }

  if (blank(url) && blank(command))
    return std::string("商店里没有这个 MCP。请给出它的 https 地址，或在这台电脑上启动它的命令。");

  // A custom server: refused forms are answered before anyone is asked; an id installed already
  // starts nothing new.
  auto id = connectors::ChatExtensionID(name);
  bool exists = false;
  if (id)
    for (const auto& e : *installed) exists = exists || e.ID == *id;
  if (id && !exists) {
    if (auto doc = connectors::chatMCPDocument(*id, url, command, args); !doc) return doc.error().message;
    installReach reach;
    reach.addServer(command, args, url);
    auto asked = askFirst(tc, env, reach);
    if (!asked) return base::Fail(asked.error());
    if (*asked) return **asked;
  }
  auto ext = connectors::InstallChatMCP(env.root, name, url, command, args);
  if (!ext) {
    if (ext.error().message.find("已经添加") == std::string::npos) return ext.error().message;
    auto again = connectors::ChatExtensionID(name);
    if (!again) return ext.error().message;
    return finishInstall(run, env, *again, extLabel(*again, name), false);
  }
  return finishInstall(run, env, ext->ID, extLabel(ext->ID, ext->Name), true);
}

}  // namespace

bool sameMCPName(std::string_view wanted, std::string_view id, std::string_view name) {
  std::string w = u8::ToLower(u8::TrimSpace(wanted));
  if (w.empty()) return false;
  if (w == u8::ToLower(u8::TrimSpace(id))) return true;
  return !name.empty() && w == u8::ToLower(u8::TrimSpace(name));
}

std::string extLabel(std::string_view id, std::string_view name) {
  std::string n = trimmed(name);
  return n.empty() ? std::string(id) : n;
}

std::shared_ptr<agentkit::Tool> makeInstallTool(App& app, std::string_view botID, Json schema, std::string description) {
  installEnv env;
  env.root = app.root;
  env.botID = std::string(botID);
  storeBox(app);
  env.box = app.storeBox;
  if (!app.roundGate) app.beginBrowserRound(false);
  env.gate = app.roundGate;
  env.fetchCatalog = catalogFetcher;
  env.download = pluginDownloader;
  env.login = remoteLogin;
  env.open = linkOpener;
  return makeTool("install_mcp", std::move(description), std::move(schema),
                  [env](agentkit::ToolContext& tc, const Json& j) -> base::Result<std::string> {
                    return installMCP(tc, env, argText(j, "name"), argText(j, "url"), argText(j, "command"),
                                      argTexts(j, "args"));
                  });
}

}  // namespace workbench::tools
