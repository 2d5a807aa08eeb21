/*
 * Stores the values a user enters for a server's setting fields and works them into a copy of the
 * record before it is used. SaveServerSettings cleans and merges the input under settingsMu,
 * rewrites mcp-settings.json, and after releasing the lock hands a personal token to the session
 * store. In the other direction resolveServer clones the record, applies saved values and then
 * strips what is still unresolved; PrepareLogin turns the outcome into a usable record or a
 * message. Stored values are found by a key taken from the record as written, so it must be
 * computed before values are applied.
 */
#include "connect/mcp_settings.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_clients.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

// Guards mcp-settings.json. Never held while the sign-in lock is taken.
std::mutex settingsMu;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

tl::unexpected<Error> fail(std::string_view text) { return base::Fail(std::string(text)); }

std::string fillInText(std::string_view label) { return "先填入" + std::string(label) + "。"; }

// The shape of the whole file: one "servers" list whose entries hold a key and a map of values.
struct settingsFile {
  std::vector<serverSettingsRecord> servers;
};

base::Status FromJSON(const Json& j, settingsFile& f) { return base::ObjectReader(j).Get("servers", f.servers); }

// A missing value and a blank one both come back empty, so callers treat them alike.
std::string savedValue(const SettingValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : trim(it->second);
}

}  // namespace

Json ToJSON(const serverSettingsRecord& r) {
  Json values = Json::object();
  for (const auto& [k, v] : r.Values) values[k] = v;  // the map keeps byte order
  Json j = Json::object();
  j["key"] = r.Key;
  j["values"] = std::move(values);
  return j;
}

base::Status FromJSON(const Json& j, serverSettingsRecord& r) {
  base::ObjectReader rd(j);
  if (auto s = rd.Get("key", r.Key); !s) return s;
  return rd.Get("values", r.Values);
}

base::Result<std::string> settingsKey(const MCPServer& s) {
  std::string url = trim(s.URL);
  bool templ = holdsPlaceholder(url);
  if (!url.empty() && !templ) return canonicalServerURL(url);
  if (url.empty() && !trim(s.Command).empty() && !s.ID.empty()) return "stdio:" + s.ID;
  if (templ && !s.ID.empty()) return "template:" + s.ID + "|" + url;
  return fail(kNoAddressText);
}

base::Result<std::string> cleanFieldValue(std::string_view key, std::string_view label, std::string_view value) {
  std::string v = trim(value);
  // Blank input is not an error; SaveServerSettings takes it to mean that the saved value stays.
  if (v.empty()) return v;
  // A token is often pasted with its scheme: "Bearer abc" is kept as "abc", so that the scheme is
  // not sent twice.
  if (isAuthorizationField(key) || label == "个人访问令牌" || label == "API 密钥") {
    static constexpr std::string_view kBearer = "bearer ";
    // Guards v[i] below against values shorter than the prefix.
    if (v.size() >= kBearer.size()) {
      bool match = true;
      for (size_t i = 0; i < kBearer.size(); ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBearer[i]) match = false;
      }
      if (match) v = trim(std::string_view(v).substr(kBearer.size()));
    }
  }
  // White space inside a value is refused with the same text as a missing one, so "Bearer a b"
  // fails.
  if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) return fail(fillInText(label));
  if (key == "url") {
    auto c = canonicalServerURL(v);
    if (!c) return fail(kBadServerURLText);
    return *c;
  }
  if (key == "client_id" && sameClient(v, builtinClients().RefusedClientID)) return fail(kRefusedClientText);
  return v;
}

// Takes no lock itself; callers hold settingsMu, so that reading and rewriting form one step.
base::Result<std::vector<serverSettingsRecord>> readSettingsFile(const fs::path& root) {
  if (root.empty()) return fail(kNoRootText);
  fs::path path = root / "mcp-settings.json";
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means no settings. Other failures must stay errors, or the next save
    // would replace an unreadable file with a nearly empty one.
    if (text.error().Is(base::ErrorKind::NotFound)) return std::vector<serverSettingsRecord>{};
    return base::Fail(text.error());
  }
  settingsFile f;
  if (auto s = base::DecodeText(*text, f); !s) return base::Fail(s.error());
  return std::move(f.servers);
}

base::Status writeSettingsFile(const fs::path& root, std::vector<serverSettingsRecord> records) {
  if (root.empty()) return fail(kNoRootText);
  // Sorted by key so that the file's content does not depend on the order of saves.
  std::stable_sort(records.begin(), records.end(),
                   [](const serverSettingsRecord& a, const serverSettingsRecord& b) { return a.Key < b.Key; });
  Json list = Json::array();
  for (const auto& r : records) list.push_back(ToJSON(r));
  Json doc = Json::object();
  doc["servers"] = std::move(list);
  std::string bytes = base::MarshalEscaped(doc, 2);
  bytes.push_back('\n');
  base::AtomicOptions opt;
  opt.tempPrefix = ".mcp-settings-";
  opt.tempSuffix = ".json";
  // Client secrets may be among the values, hence the mode that gives access to the owner alone.
  return base::WriteAtomic(root / "mcp-settings.json", bytes, 0600, opt);
}

base::Status SaveServerSettings(const fs::path& root, const SettingValues& values, const MCPServer& s) {
  if (root.empty()) return fail(kSettingsNotSavedText);
  auto key = settingsKey(s);
  if (!key) return fail(kSettingsNotSavedText);
  // The loops below go over these fields and not over the input, so keys the server does not offer
  // are ignored.
  const auto fields = SettingFields(s);
  std::string token;
  SettingValues merged;
  {
    std::lock_guard lk(settingsMu);
    auto records = readSettingsFile(root);
    if (!records) return fail(kSettingsNotSavedText);
    // Starts from the saved values, so a form that sends one field leaves the others as they were.
    for (const auto& r : *records)
      if (r.Key == *key) {
        merged = r.Values;
        break;
      }
    for (const auto& f : fields) {
      auto given = values.find(f.Key);
      if (given == values.end()) continue;
      auto cleaned = cleanFieldValue(f.Key, f.Label, given->second);
      // Returns before anything is written: one bad value leaves the file unchanged.
      if (!cleaned) return base::Fail(cleaned.error());
      if (cleaned->empty()) continue;
      if (isAuthorizationField(f.Key))
        token = *cleaned;
      else
        merged[f.Key] = *cleaned;
    }
    // Checks the merged map, so a required value saved earlier need not be entered again.
    for (const auto& f : fields)
      if (f.Required && !isAuthorizationField(f.Key) && savedValue(merged, f.Key).empty())
        return fail(fillInText(f.Label));
    // The token never goes into this file; an entry an older file may hold under that key is
    // dropped here.
    std::erase_if(merged, [](const auto& kv) { return isAuthorizationField(kv.first); });
    std::vector<serverSettingsRecord> next;
    for (auto& r : *records)
      if (r.Key != *key) next.push_back(std::move(r));
    // With no values left the server gets no record. merged is copied, not moved, because it is
    // needed again after the lock.
    if (!merged.empty()) next.push_back({*key, merged});
    if (auto w = writeSettingsFile(root, std::move(next)); !w) return fail(kSettingsNotSavedText);
  }
  // settingsMu was released at the end of the block above, so it is not held while
  // StoreRemoteSession runs.
  if (token.empty()) return base::Ok();
  // Turns look the token up by the address they resolve, so a templated address is filled in
  // with the values just saved.
  MCPServer resolved = cloneServer(s);
  applySettingValues(resolved, merged);
  remoteSessionRecord session;
  session.URL = resolved.URL;
  session.AccessToken = token;
  if (auto st = StoreRemoteSession(root, std::move(session)); !st) return fail(kTokenNotSavedText);
  return base::Ok();
}

base::Status ClearServerSettings(const fs::path& root, const MCPServer& s) {
  if (root.empty()) return fail(kSettingsNotSavedText);
  auto key = settingsKey(s);
  // Without a key nothing can have been stored, so there is nothing to clear.
  if (!key) return base::Ok();
  std::lock_guard lk(settingsMu);
  auto records = readSettingsFile(root);
  if (!records) return fail(kSettingsNotSavedText);
  std::erase_if(*records, [&](const serverSettingsRecord& r) { return r.Key == *key; });
  if (auto w = writeSettingsFile(root, std::move(*records)); !w) return fail(kSettingsNotSavedText);
  return base::Ok();
}

// Finding no record is a success with an empty map; an error means the key or the file could not
// be read.
base::Result<SettingValues> readServerSettings(const fs::path& root, const MCPServer& s) {
  auto key = settingsKey(s);
  if (!key) return base::Fail(key.error());
  std::lock_guard lk(settingsMu);
  auto records = readSettingsFile(root);
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records)
    if (r.Key == *key && !r.Values.empty()) return r.Values;
  return SettingValues{};
}

bool FieldFilled(const fs::path& root, const ServerField& field, const MCPServer& s) {
  // A token is looked up under the resolved address, the same one SaveServerSettings stores it
  // under.
  if (isAuthorizationField(field.Key)) return RemoteReady(root, resolveServer(root, s).server.URL);
  auto values = readServerSettings(root, s);
  return values && !savedValue(*values, field.Key).empty();
}

// The copy can be changed freely without touching the caller's record, and it starts without an
// access token.
MCPServer cloneServer(const MCPServer& s) {
  MCPServer c = s;  // value members: the auth record, scope list and maps are copies
  c.AccessToken.clear();
  return c;
}

// An empty value means that nothing was saved for an optional field. Only environment entries act
// on it, by falling back to their default.
void applyOne(MCPServer& s, std::string_view key, std::string_view value) {
  if (key == "url") {
    // The saved value is a complete address, so it replaces the text as a whole instead of filling
    // the placeholder.
    if (!value.empty()) s.URL = std::string(value);
  } else if (key == "client_id") {
    if (value.empty()) return;
    // emplace creates an empty block for a record without one; assigning through s.Auth before
    // that would be undefined.
    if (!s.Auth) s.Auth.emplace();
    s.Auth->ClientID = std::string(value);
    // Marks the id as the user's own, which usesSharedRedirect takes into account.
    s.Auth->Supplied = true;
  } else if (key == "client_secret") {
    if (value.empty()) return;
    if (!s.Auth) s.Auth.emplace();
    s.Auth->ClientSecret = std::string(value);
  } else if (key.starts_with("header:")) {
    if (value.empty() || !s.Headers) return;
    auto it = s.Headers->find(std::string(key.substr(7)));
    // Only the placeholder is replaced: "Token ${T}" with the value "abc" becomes "Token abc".
    if (it != s.Headers->end()) it->second = substitute(it->second, value);
  } else if (key.starts_with("env:")) {
    auto it = s.Env.find(std::string(key.substr(4)));
    if (it == s.Env.end()) return;
    if (!value.empty()) {
      it->second = substitute(it->second, value);
    } else if (auto p = firstPlaceholder(it->second); p.found && !p.def.empty()) {
      it->second = substitute(it->second, p.def);
    }
  }
}

bool applySettingValues(MCPServer& s, const SettingValues& values) {
  // Collected before any change, because applying a value removes the placeholder that its field
  // comes from.
  const auto fields = SettingFields(s);
  bool ok = true;
  for (const auto& f : fields) {
    if (isAuthorizationField(f.Key)) continue;
    std::string v = savedValue(values, f.Key);
    if (!v.empty())
      applyOne(s, f.Key, v);
    else if (f.Required)
      ok = false;
    else
      applyOne(s, f.Key, "");
  }
  return ok;
}

// Runs after the values are applied, so whatever still holds a placeholder has no value and must
// not be sent literally. This also removes an Authorization header waiting for a token, since
// applySettingValues skips that field.
void stripUnresolved(MCPServer& s) {
  if (s.Headers) std::erase_if(*s.Headers, [](const auto& kv) { return holdsPlaceholder(kv.second); });
  std::erase_if(s.Env, [](const auto& kv) { return holdsPlaceholder(kv.second); });
  if (s.Auth) {
    std::string id = trim(s.Auth->ClientID);
    if (holdsPlaceholder(id) || (sameClient(id, builtinClients().RefusedClientID) && !isXResource(s))) {
      s.Auth->ClientID.clear();
      // Cleared together with the id, as the flag would otherwise speak of a client that is gone.
      s.Auth->Supplied = false;
    }
    if (holdsPlaceholder(s.Auth->ClientSecret)) s.Auth->ClientSecret.clear();
  }
}

ResolvedServer resolveServer(const fs::path& root, const MCPServer& s) {
  ResolvedServer r{cloneServer(s), true};
  auto values = readServerSettings(root, s);
  if (values) {
    r.ok = applySettingValues(r.server, *values);
    stripUnresolved(r.server);
  } else {
    // With the settings unreadable, stripping comes first and takes the header, environment and
    // client placeholders away. That leaves an unfilled address without a default as the one thing
    // that can make ok false.
    stripUnresolved(r.server);
    for (const auto& f : SettingFields(r.server))
      if (f.Required && !isAuthorizationField(f.Key)) r.ok = false;
  }
  // Headers come from files of extensions: only well-formed ones are ever sent.
  if (r.server.Headers) {
    // Checked after substitution, so the test covers the filled-in values as well as the record's
    // own text.
    std::erase_if(*r.server.Headers, [](const auto& kv) { return !validHeader(kv.first, kv.second); });
    if (r.server.Headers->empty()) r.server.Headers.reset();
  }
  return r;
}

std::string missingSettingMessage(const fs::path& root, const MCPServer& s) {
  auto values = readServerSettings(root, s);
  // An empty answer also stands for unreadable settings; PrepareLogin then falls back to its
  // general message.
  if (!values) return {};
  // Reports only the first gap in field order, so a user with several open fields is led through
  // them one by one.
  for (const auto& f : SettingFields(s))
    if (f.Required && !isAuthorizationField(f.Key) && savedValue(*values, f.Key).empty()) return fillInText(f.Label);
  return {};
}

base::Result<MCPServer> PrepareLogin(const fs::path& root, const MCPServer& s) {
  auto r = resolveServer(root, s);
  if (r.ok) {
    // The canonical form serves only as a test here; the returned record keeps its address as
    // resolved.
    if (canonicalServerURL(r.server.URL)) return std::move(r.server);
    return fail(kNoAddressText);
  }
  std::string msg = missingSettingMessage(root, s);
  // The view into msg is fine because fail copies the text while msg is still alive.
  return fail(msg.empty() ? kSettingsNotSavedText : std::string_view(msg));
}

}  // namespace connectors
