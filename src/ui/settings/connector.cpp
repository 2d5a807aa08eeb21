// Connector settings and sign-in on an extension's detail page: one block per connector with a
// line per setting (state, label, field, buttons) and the sign-in line. Typed values stay in
// memory (storeTokens) until saved; secrets are typed hidden and never logged.
#include <cstring>

#include "base/utf8.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_settings.h"
#include "settings/store_pages.h"
#include "widget/widget.h"
#include "workbench/store_jobs.h"

namespace settings {

namespace {

// Also compared by value: bufferKey and fieldInputLabel recognise the plain access token field by
// this label.
constexpr std::string_view kTokenLabel = "个人访问令牌";
constexpr std::string_view kSaved = "已保存。";
constexpr std::string_view kCleared = "已清除。";
constexpr std::string_view kTypeTokenText = "先填入令牌。";

// The key under which a field's typed value is kept. The access token field uses the bare server
// id, the same slot saveRemoteToken reads, so the two must change together. Other fields append a
// NUL and the field key; the NUL keeps server "a" with field "bc" apart from server "ab" with
// field "c".
std::string bufferKey(const connectors::MCPServer& server, const connectors::ServerField& field) {
  if (field.Key == connectors::kAuthorizationField && field.Label == kTokenLabel) return server.ID;
  std::string key = server.ID;
  key.push_back('\0');
  key += field.Key;
  return key;
}

// Creates the drafts on first use and notes which detail page they belong to.
std::map<std::string, std::string>& tokens(workbench::App& app) {
  if (!app.storeTokens) {
    app.storeTokens.emplace();
    app.storeTokensFor = app.storeDetail;
  }
  return *app.storeTokens;
}

void emptyDrafts(workbench::App& app, const connectors::MCPServer& server) {
  for (const auto& f : connectors::SettingFields(server)) fieldDraft(app, server, f).clear();
}

// Folds the capitals of `s` but not of `prefix`, so the prefix must be passed in lower case.
bool asciiPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Looks for the words anywhere in the lowered key, so "API_KEY" is typed hidden. An ordinary key
// that happens to contain "key" is hidden too.
bool secretField(std::string_view key) {
  std::string k = base::utf8::ToLower(key);
  return k == "client_secret" || k.rfind("header:", 0) == 0 || k.find("token") != std::string::npos ||
         k.find("secret") != std::string::npos || k.find("key") != std::string::npos ||
         k.find("password") != std::string::npos;
}

std::string callbackAddress() {
  // The port is read at each call, so the address shown follows the current value.
  return "http://localhost:" + std::to_string(connectors::sharedLoginPort.load()) + "/callback";
}

// Uses the same condition as storeSettingsGroup, so it is true exactly when that group would have
// a block to show.
bool pluginNeedsSettings(const connectors::CatalogPlugin& plugin) {
  for (const auto& s : plugin.Servers)
    if (!connectors::SettingFields(s).empty() || connectors::OffersLogin(s)) return true;
  return false;
}

// Asking for a draft that does not exist creates an empty one. The reference leads into the map of
// drafts.
std::string& fieldDraft(workbench::App& app, const connectors::MCPServer& server, const connectors::ServerField& field) {
  return tokens(app)[bufferKey(server, field)];
}

// The server id is part of the label so that equal fields of two connectors can be told apart.
std::string fieldInputLabel(const connectors::MCPServer& server, std::string_view label) {
  if (label == kTokenLabel) return "令牌 " + server.ID;
  return std::string(label) + " " + server.ID;
}

bool asksForClient(const std::vector<connectors::ServerField>& fields) {
  for (const auto& f : fields)
    if (f.Key == "client_id") return true;
  return false;
}

// One filled field is enough, since this decides whether there is anything to clear.
bool settingsFilled(const workbench::App& app, const connectors::MCPServer& server) {
  if (app.root.empty()) return false;
  for (const auto& f : connectors::SettingFields(server))
    if (connectors::FieldFilled(app.root, f, server)) return true;
  return false;
}

void saveRemoteToken(workbench::App& app, const connectors::MCPServer& server) {
  if (app.root.empty() || !connectors::NeedsToken(server)) return;
  std::string& draft = tokens(app)[server.ID];
  std::string token(base::utf8::TrimSpace(draft));
  // People often paste the whole header value: "Bearer abc" becomes "abc". The prefix is 7
  // characters with its space, hence the cut at 7.
  if (token.size() > 6 && asciiPrefixFold(token, "bearer ")) token = std::string(base::utf8::TrimSpace(token.substr(7)));
  // White space left inside, as in "abc def", means this is not a single token. The draft is kept
  // so it can be corrected.
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    app.storeNotice = std::string(kTypeTokenText);
    return;
  }
  connectors::remoteSessionRecord rec;
  rec.URL = server.URL;
  rec.AccessToken = std::move(token);
  if (!connectors::StoreRemoteSession(app.root, std::move(rec))) {
    app.storeNotice = std::string(connectors::kTokenNotSavedText);
    return;
  }
  // Emptied after the session was stored; a failed save returns earlier and leaves the typed value
  // in place.
  draft.clear();
  app.storeNotice = std::string(kSaved);
}

void saveServerSettings(workbench::App& app, const connectors::MCPServer& server) {
  if (app.root.empty()) return;
  auto fields = connectors::SettingFields(server);
  // A connector whose single setting is the authorization goes through the remote session store.
  // All others are saved together as one set of values.
  if (fields.size() == 1 && fields[0].Key == connectors::kAuthorizationField) {
    saveRemoteToken(app, server);
    return;
  }
  connectors::SettingValues values;
  // Each field is handed over, also one whose draft is empty.
  for (const auto& f : fields) values[f.Key] = fieldDraft(app, server, f);
  if (auto st = connectors::SaveServerSettings(app.root, values, server); !st) {
    app.storeNotice = st.error().message;
    return;
  }
  emptyDrafts(app, server);
  app.storeNotice = std::string(kSaved);
}

void clearServerSettings(workbench::App& app, const connectors::MCPServer& server) {
  if (app.root.empty()) return;
  // The remote session goes first. If it cannot be forgotten, the other settings and the drafts
  // stay untouched and no success is reported.
  if (connectors::NeedsToken(server) && !connectors::ForgetRemote(app.root, server.URL)) {
    app.storeNotice = std::string(connectors::kTokenNotSavedText);
    return;
  }
  if (auto st = connectors::ClearServerSettings(app.root, server); !st) {
    app.storeNotice = st.error().message;
    return;
  }
  emptyDrafts(app, server);
  app.storeNotice = std::string(kCleared);
}

namespace {

gui::Element& smallRaised(gui::Frame& ctx, workbench::App& app, std::string text, std::string label,
                          std::function<void(workbench::App&)> act) {
  gui::Element& b = raisedButton(ctx, std::move(text), std::move(label), 28, 10, ctx.theme().text);
  workbench::App* a = &app;
  b.OnClick([a, act = std::move(act)] {
    // Asked at the click, not when the button is built, because a job may have started since the
    // frame was drawn.
    if (workbench::storeBusy(*a)) return;
    act(*a);
  });
  return b;
}

gui::Element& storeSaveButton(gui::Frame& ctx, workbench::App& app, const connectors::MCPServer& server) {
  return smallRaised(ctx, app, "保存", "保存 " + server.ID,
                     [server](workbench::App& a) { saveServerSettings(a, server); });
}

gui::Element& storeClearButton(gui::Frame& ctx, workbench::App& app, const connectors::MCPServer& server) {
  return smallRaised(ctx, app, "清除", "清除 " + server.ID,
                     [server](workbench::App& a) { clearServerSettings(a, server); });
}

gui::Element& storeFieldLine(gui::Frame& ctx, workbench::App& app, const connectors::ServerField& field, bool ownButtons,
                             const connectors::MCPServer& server) {
  const gui::Theme& t = ctx.theme();
  // Tells what is stored, not what is typed: a draft that was not saved still reads as not filled.
  bool filled = !app.root.empty() && connectors::FieldFilled(app.root, field, server);
  gui::Element& row = ctx.Row().Gap(8).AlignItems(gui::Align::Center);
  row.Add(ctx.Text(filled ? "已填写" : "未填写").FontSize(12).Foreground(t.mutedText).SingleLine().NoShrink());
  row.Add(ctx.Text(field.Label).FontSize(13).SingleLine().NoShrink());
  std::string label = fieldInputLabel(server, field.Label);
  // The buffer key may hold a NUL, which is replaced by a colon for the widget key: server "s" and
  // field "k" give "store-field:s:k".
  std::string key = "store-field:" + bufferKey(server, field);
  for (char& c : key)
    if (c == '\0') c = ':';
  const std::string draft = fieldDraft(app, server, field);
  if (secretField(field.Key)) {
    workbench::App* a = &app;
    // The edit callback keeps the key and looks the draft up when it runs. A reference kept from
    // this frame could dangle if the drafts were dropped in between.
    std::string bkey = bufferKey(server, field);
    gui::Element& f = widget::PasswordField(ctx, key, draft, "粘贴" + field.Label,
                                            [a, bkey](const std::string& v) { tokens(*a)[bkey] = v; });
    if (!f.Children().empty()) f.Children()[0]->Label(label, "textbox");
    row.Add(f.Grow().MinWidth(0));
  } else {
    workbench::App* a = &app;
    std::string bkey = bufferKey(server, field);
    gui::Element& box = ctx.Row()
                            .Height(widget::kFieldHeight)
                            .Padding(0, 10)
                            .Radius(8)
                            .Border(1, t.border)
                            .Fill(t.background)
                            .AlignItems(gui::Align::Center)
                            .Grow()
                            .MinWidth(0);
    box.Add(ctx.Editor(key, draft)
                .Grow()
                .Placeholder("粘贴" + field.Label)
                .Label(label, "textbox")
                .OnEdit([a, bkey](const std::string& v) { tokens(*a)[bkey] = v; }));
    row.Add(box);
  }
  if (ownButtons) {
    row.Add(storeSaveButton(ctx, app, server));
    if (filled) row.Add(storeClearButton(ctx, app, server));
  }
  return row;
}

gui::Element& storeConnectorAuth(gui::Frame& ctx, workbench::App& app, const connectors::MCPServer& server) {
  const gui::Theme& t = ctx.theme();
  gui::Element& row = ctx.Row().Gap(8).AlignItems(gui::Align::Center).NoShrink();
  // Asks about the address of the server that loginServer returns, which need not be taken from
  // `server` itself.
  bool signedIn = !app.root.empty() && connectors::RemoteReady(app.root, workbench::loginServer(app, server).URL);
  row.Add(ctx.Text(signedIn ? "已登录" : "未登录").FontSize(12).Foreground(t.mutedText).SingleLine());
  if (signedIn) {
    row.Add(smallRaised(ctx, app, "退出登录", "退出登录 " + server.ID,
                        [server](workbench::App& a) { workbench::logoutRemote(a, server); }));
  } else {
    // Changes the button's text alone; a second click is held back by the busy check in
    // smallRaised.
    bool running = workbench::storeBox(app).storeAuth == server.ID;
    row.Add(smallRaised(ctx, app, running ? "正在登录…" : "登录", "登录 " + server.ID,
                        [server](workbench::App& a) { workbench::startLogin(a, server); }));
  }
  return row;
}

gui::Element& storeSettingBlock(gui::Frame& ctx, workbench::App& app, bool title, const connectors::MCPServer& server) {
  const gui::Theme& t = ctx.theme();
  gui::Element& col = ctx.Column().Gap(8);
  if (title) col.Add(ctx.Text(server.ID).FontSize(13).Foreground(t.mutedText).SingleLine());
  auto fields = connectors::SettingFields(server);
  bool login = connectors::OffersLogin(server);
  // A lone field without sign-in carries its buttons on its own line. Otherwise one row of buttons
  // serves the whole block, because saving and clearing act on all fields of the server at once.
  if (fields.size() == 1 && !login) {
    col.Add(storeFieldLine(ctx, app, fields[0], true, server));
  } else {
    for (const auto& f : fields) col.Add(storeFieldLine(ctx, app, f, false, server));
    if (!fields.empty()) {
      gui::Element& actions = ctx.Row().Gap(8);
      actions.Add(storeSaveButton(ctx, app, server));
      if (settingsFilled(app, server)) actions.Add(storeClearButton(ctx, app, server));
      col.Add(actions);
    }
  }
  if (login) {
    // A client registered by hand needs the callback address, so it is shown where a client id is
    // asked for.
    if (asksForClient(fields))
      col.Add(ctx.Text("回调地址 " + callbackAddress()).FontSize(12).Foreground(t.mutedText).SingleLine());
    col.Add(storeConnectorAuth(ctx, app, server));
  }
  return col;
}

}  // namespace

gui::Element& storeSettingsGroup(gui::Frame& ctx, workbench::App& app, const connectors::CatalogPlugin& plugin,
                                 const theme::Palette& p) {
  gui::Element& col = ctx.Column().Gap(14);
  // Collected before drawing because the server titles depend on the final count: a single block
  // goes without one. The pointers lead into plugin.Servers and are used within this call.
  std::vector<const connectors::MCPServer*> shown;
  for (const auto& s : plugin.Servers)
    if (!connectors::SettingFields(s).empty() || connectors::OffersLogin(s)) shown.push_back(&s);
  for (const auto* s : shown) col.Add(storeSettingBlock(ctx, app, shown.size() > 1, *s));
  return col;
}

}  // namespace settings
