/*
 * Keeps the installed extensions of one root folder: a JSON list of records, one folder of files
 * for each, and the ids that bots have enabled. Both ways of installing meet in installExtension,
 * which fills a staging folder, renames it into place and adds the record last. Installing,
 * enabling and removing each take extensionsMu once at the public entry, so the helpers beneath
 * them must not take it again; the readers do not lock. For use, ExtensionServers parses a
 * plugin's server file and MergeServers joins the results with the global servers.
 */
#include "connect/extensions.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "agentkit/skill_front.h"
#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "store/mcp.h"
#include "store/bots.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

using base::Fail;
using base::Json;

namespace {

// Serialises every install, enable and remove of extensions; the bot records they change are
// written through the bots' own writer.
std::mutex extensionsMu;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// The unexpected value converts to a Status as well as to a Result of any type, so the same helper
// serves both kinds of function.
tl::unexpected<base::Error> fail(std::string_view text, base::ErrorKind kind = base::ErrorKind::Other) {
  return Fail(std::string(text), kind);
}

fs::path extensionsDir(const fs::path& root) { return root / kExtensionsDir; }

// The shape of the list file: one object whose "installed" array holds the records.
struct extensionsFile {
  std::vector<Extension> installed;
};

base::Status FromJSON(const Json& j, extensionsFile& f) { return base::ObjectReader(j).Get("installed", f.installed); }

// For cleaning up while another error is already on its way to the caller; a failure to delete is
// dropped so that it cannot hide the first one.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A path that does not exist counts as removed, since remove_all reports no error for it. First
// installs and repeated removals rely on this.
base::Status removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return Fail(base::ErrnoError("remove", p.string(), ec.value()));
  return base::Ok();
}

// The caller holds extensionsMu and has checked root. An id already in the list is refused and
// never overwritten, so replacing an extension means removing it first. Until the rename only the
// staging folder is touched, and each failure after its creation deletes what was written so far.
base::Status installExtension(const fs::path& root, std::string_view rawID, std::string_view rawName,
                              std::string_view rawSource, std::string_view rawPath, std::string_view rawCommit,
                              std::string_view rawVersion, const std::map<std::string, std::string>& files) {
  // Trimmed before the checks, so that what is checked is exactly what is stored.
  Extension rec{trim(rawID), trim(rawName), trim(rawSource), trim(rawPath), trim(rawCommit), trim(rawVersion)};
  if (auto s = checkID(rec.ID); !s) return s;
  if (rec.Source.empty() || rec.Commit.empty() || rec.Path.empty()) return fail(kNoPluginSourceText);
  auto list = ReadExtensions(root);
  if (!list) return Fail(list.error());
  for (const auto& e : *list)
    if (e.ID == rec.ID) return fail(kAlreadyInstalledText, base::ErrorKind::Exists);

  fs::path dir = extensionsDir(root);
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  // Placed beside the final folder so that the rename stays within one directory and needs no
  // copying.
  fs::path staging = dir / (std::string(kStagingPrefix) + rec.ID);
  // An install that was interrupted may have left files here; without this they would be renamed
  // into the new extension.
  if (auto s = removeTree(staging); !s) return s;
  if (auto s = base::MkdirAll(staging, 0700); !s) return s;

  // Every path is checked before anything is written, so a bad table leaves nothing behind.
  std::vector<std::pair<std::string, const std::string*>> plan;
  // The plan keeps pointers to the bytes instead of copies; files belongs to the caller and
  // outlives it.
  for (const auto& [rel, bytes] : files) {
    auto clean = safePluginRel(rel);
    if (!clean) {
      removeQuietly(staging);
      return Fail(clean.error());
    }
    plan.emplace_back(*clean, &bytes);
  }
  // Folders are made as the paths need them: "skills/a/SKILL.md" creates skills/a inside the
  // staging folder first.
  for (const auto& [rel, bytes] : plan) {
    fs::path target = staging / rel;
    auto s = base::MkdirAll(target.parent_path(), 0700);
    if (s) s = writeAtomic(target, *bytes, 0644);
    if (!s) {
      removeQuietly(staging);
      return s;
    }
  }
  // An empty table passes both loops without an error, so it is caught here, before an empty
  // folder could be installed.
  if (plan.empty()) {
    removeQuietly(staging);
    return fail(kNoPluginFilesText);
  }

  fs::path final = dir / rec.ID;
  // The id is not in the list, yet a folder may remain from an install that ended before its
  // record was written. A rename onto a folder with content would fail.
  if (auto s = removeTree(final); !s) {
    removeQuietly(staging);
    return s;
  }
  if (std::rename(staging.c_str(), final.c_str()) != 0) {
    // Saved at once, because the cleanup calls below can change errno.
    int err = errno;
    removeQuietly(staging);
    removeQuietly(final);
    return Fail(base::ErrnoError("rename", staging.string(), err));
  }
  list->push_back(rec);
  // The record comes last, so a listed extension had its files in place. If the list cannot be
  // written the folder goes too, and the same install can be tried again.
  if (auto s = writeExtensions(root, *list); !s) {
    removeQuietly(final);
    return s;
  }
  return base::Ok();
}

// Reads the sign-in data of a server entry; no value at all comes back when the id, the secret and
// the scopes are all empty. The upper-case key wins unless it is empty: {"CLIENT_ID":"
// ","client_id":"x"} gives "x", because the blank is trimmed away first. The secret is not
// trimmed, as spaces may belong to it.
std::optional<MCPAuth> mcpAuth(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  // Exact keys only: the two spellings are distinct fields with an order of preference.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  MCPAuth a;
  a.ClientID = trim(text("CLIENT_ID"));
  if (a.ClientID.empty()) a.ClientID = trim(text("client_id"));
  a.ClientSecret = text("CLIENT_SECRET");
  if (a.ClientSecret.empty()) a.ClientSecret = text("client_secret");
  std::vector<std::string> scopes;
  (void)base::ObjectReader(j).Get("scopes", scopes);
  // Blank scopes and repeats are dropped and the first order is kept: ["b"," a","b"] becomes
  // ["b","a"].
  for (const auto& raw : scopes) {
    std::string s = trim(raw);
    if (!s.empty() && std::find(a.Scopes.begin(), a.Scopes.end(), s) == a.Scopes.end()) a.Scopes.push_back(s);
  }
  if (a.ClientID.empty() && a.ClientSecret.empty() && a.Scopes.empty()) return std::nullopt;
  return a;
}

// Keeps the headers that are complete and valid after trimming and silently leaves out the others.
// With none left the result is empty of value, not an empty map.
std::optional<std::map<std::string, std::string>> headerCopy(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string name = trim(k), value = trim(v);
    if (name.empty() || value.empty() || !validHeader(name, value)) continue;
    out[name] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One entry under "mcpServers". The id is not a field because it is the key of the entry, and Auth
// stays raw JSON until mcpAuth picks its keys.
struct pluginMCPServer {
  std::string Type, URL, Command, Transport;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env, Headers;
  Json Auth;
};

base::Status FromJSON(const Json& j, pluginMCPServer& p) {
  base::ObjectReader r(j);
  if (auto s = r.Get("type", p.Type); !s) return s;
  if (auto s = r.Get("url", p.URL); !s) return s;
  if (auto s = r.Get("command", p.Command); !s) return s;
  if (auto s = r.Get("args", p.Args); !s) return s;
  if (auto s = r.Get("env", p.Env); !s) return s;
  if (auto s = r.Get("transport", p.Transport); !s) return s;
  if (auto s = r.Get("auth", p.Auth); !s) return s;
  return r.Get("headers", p.Headers);
}

// A plugin may describe its servers as a "servers" array, as a "mcpServers" object keyed by id, or
// as both. The second is held as raw JSON because parsePluginMCP checks its shape and reads its
// entries one by one.
struct pluginMCPFile {
  std::vector<MCPServer> servers;
  Json mcpServers;
};

base::Status FromJSON(const Json& j, pluginMCPFile& f) {
  base::ObjectReader r(j);
  if (auto s = r.Get("servers", f.servers); !s) return s;
  return r.Get("mcpServers", f.mcpServers);
}

bool loopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = base::utf8::ToLower(host);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// A part the URL does not have gives an empty string, the same as a failure, so callers can test
// for a missing host or user with empty(). The text is allocated by libcurl and has to go back
// through curl_free.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::string();
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

// Name and version are left out when empty. The other fields are written in any case;
// installExtension refuses a record in which one of them is empty.
base::Json ToJSON(const Extension& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  if (!e.Name.empty()) j["name"] = e.Name;
  j["source"] = e.Source;
  j["path"] = e.Path;
  j["commit"] = e.Commit;
  if (!e.Version.empty()) j["version"] = e.Version;
  return j;
}

base::Status FromJSON(const base::Json& j, Extension& e) {
  base::ObjectReader r(j);
  if (auto s = r.Get("id", e.ID); !s) return s;
  if (auto s = r.Get("name", e.Name); !s) return s;
  if (auto s = r.Get("source", e.Source); !s) return s;
  if (auto s = r.Get("path", e.Path); !s) return s;
  if (auto s = r.Get("commit", e.Commit); !s) return s;
  return r.Get("version", e.Version);
}

std::string ModelSkillName(std::string_view plugin, std::string_view skill) {
  return std::string(plugin) + "--" + std::string(skill);
}

// No list file means that nothing is installed; a file that cannot be read or parsed is an error.
// Entries with an empty, refused or repeated id are dropped without notice, the first of a repeat
// being kept. Because installing and removing write back the list they got from here, dropped
// entries disappear from the file at the next such change.
base::Result<std::vector<Extension>> ReadExtensions(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  fs::path path = root / kExtensionsFile;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing file may also be reported through ec, so that one code is let through to the exists
  // test below.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(base::ErrnoError("stat", path.string(), ec.value()));
  if (!fs::exists(st)) return std::vector<Extension>{};
  extensionsFile f;
  if (auto s = readJSON(path, f); !s) return Fail(broken(kExtensionsFile));
  std::vector<Extension> out;
  std::set<std::string> seen;
  for (auto& e : f.installed) {
    e.ID = trim(e.ID);
    if (e.ID.empty() || seen.count(e.ID) || !checkID(e.ID)) continue;
    seen.insert(e.ID);
    e.Name = trim(e.Name);
    e.Source = trim(e.Source);
    e.Path = trim(e.Path);
    e.Commit = trim(e.Commit);
    e.Version = trim(e.Version);
    out.push_back(std::move(e));
  }
  return out;
}

// Replaces the whole document, so pass the complete list, read under the same hold of
// extensionsMu; a partial list would forget the other extensions.
base::Status writeExtensions(const fs::path& root, const std::vector<Extension>& list) {
  Json arr = Json::array();
  for (const auto& e : list) arr.push_back(ToJSON(e));
  Json doc = Json::object();
  doc["installed"] = std::move(arr);
  return writeJSON(root / kExtensionsFile, doc);
}

base::Status InstallExtension(const fs::path& root, std::string_view id, std::string_view name, std::string_view source,
                              std::string_view path, std::string_view commit, std::string_view version,
                              const std::map<std::string, std::string>& files) {
  if (auto s = checkRoot(root); !s) return s;
  std::lock_guard lk(extensionsMu);
  return installExtension(root, id, name, source, path, commit, version, files);
}

// Turns a plugin's file path into one that stays below the folder it is joined to. Backslashes
// become "/", a single leading "/" is dropped, and then every segment must be a real name:
// "\skills\a" gives "skills/a", while "a/../b", "a//b" and "a/" are refused. "//a" is refused as
// well, since the slash that remains leaves an empty first segment.
base::Result<std::string> safePluginRel(std::string_view raw) {
  std::string p = trim(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (p.empty() || p.find('\0') != std::string::npos) return fail(kBadPluginPathText, base::ErrorKind::Invalid);
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return fail(kBadPluginPathText, base::ErrorKind::Invalid);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

// Makes an id from a name typed by a person. A name without blanks that passes checkID is used
// unchanged; otherwise each run of spaces, tabs, "-" and "_" becomes one dash, so "My  Tool_x"
// gives "My-Tool-x". Letter case is kept.
base::Result<std::string> ChatExtensionID(std::string_view rawName) {
  std::string name = trim(rawName);
  if (name.find_first_of(" \t") == std::string::npos && checkID(name)) return name;
  std::string id;
  for (char c : name) {
    // Dropped without leaving a dash, so this loop turns "a/b" into "ab".
    if (c == '\0' || c == '/' || c == '\\') continue;
    if (c == ' ' || c == '\t' || c == '-' || c == '_') {
      if (!id.empty() && id.back() != '-') id.push_back('-');
      continue;
    }
    id.push_back(c);
  }
  // The loop adds no dash at the start and never two in a row, so what is cut here is a single one
  // at the end: "tool -" becomes "tool-" and then "tool". An id that came out empty stays empty
  // and is left for checkID to judge.
  size_t a = id.find_first_not_of('-');
  id = a == std::string::npos ? std::string() : id.substr(a, id.find_last_not_of('-') - a + 1);
  if (!checkID(id)) return fail(kBadInstallNameText, base::ErrorKind::Invalid);
  return id;
}

// Builds the text of a server file holding one entry, in the "mcpServers" form that parsePluginMCP
// reads back. Exactly one of URL and command must be given; args are written only along with a
// command.
base::Result<std::string> chatMCPDocument(std::string_view id, std::string_view rawURL, std::string_view rawCommand,
                                          const std::vector<std::string>& args) {
  std::string url = trim(rawURL), command = trim(rawCommand);
  if (!url.empty() && !command.empty()) return fail(kURLAndCommandText, base::ErrorKind::Invalid);
  if (url.empty() && command.empty()) return fail(kNoURLOrCommandText, base::ErrorKind::Invalid);
  Json entry = Json::object();
  if (!url.empty()) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // The NUL test has to come before curl_url_set, which sees the text only up to the first NUL.
    // No flags are passed, so libcurl does not guess a scheme and "example.com/x" is refused.
    if (!u || url.find('\0') != std::string::npos || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
      return fail(kBadInstallURLText, base::ErrorKind::Invalid);
    std::string scheme = base::utf8::ToLower(urlPart(u.get(), CURLUPART_SCHEME));
    std::string host = urlPart(u.get(), CURLUPART_HOST);
    // libcurl also parses URLs of other schemes, such as ftp, so the scheme is tested here along
    // with a missing host and embedded user data.
    if (host.empty() || !urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty() ||
        (scheme != "https" && scheme != "http"))
      return fail(kBadInstallURLText, base::ErrorKind::Invalid);
    if (scheme == "http" && !loopbackHost(host)) return fail(kNeedHTTPSText, base::ErrorKind::Invalid);
    std::string path = base::utf8::ToLower(urlPart(u.get(), CURLUPART_PATH));
    // Decided by the end of the path alone, in any letter case: "/v1/SSE" is sse, also with a
    // query behind it, while "/sse/" is http. The size test comes first because size() - 4 would
    // wrap around on a shorter path.
    bool sse = path.size() >= 4 && path.compare(path.size() - 4, 4, "/sse") == 0;
    entry["type"] = sse ? "sse" : "http";
    entry["url"] = urlPart(u.get(), CURLUPART_URL);
  } else {
    if (command.find_first_of("\r\n") != std::string::npos) return fail(kCommandLineBreakText, base::ErrorKind::Invalid);
    entry["command"] = command;
    if (!args.empty()) entry["args"] = args;
  }
  Json servers = Json::object();
  servers[std::string(id)] = std::move(entry);
  Json doc = Json::object();
  doc["mcpServers"] = std::move(servers);
  try {
    return marshalUTF8(base::SortKeys(doc), 2) + "\n";
  } catch (const std::exception&) {
    return fail(kChatMCPEncodeText);
  }
}

// Installs a server given by URL or command as an extension with a single file. The id and the
// document are worked out before the disk is written, so bad input leaves no trace. Returns the
// record built here.
base::Result<Extension> InstallChatMCP(const fs::path& root, std::string_view name, std::string_view url,
                                       std::string_view command, const std::vector<std::string>& args) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  std::lock_guard lk(extensionsMu);
  auto id = ChatExtensionID(name);
  if (!id) return Fail(id.error());
  auto doc = chatMCPDocument(*id, url, command, args);
  if (!doc) return Fail(doc.error());
  Extension rec;
  rec.ID = *id;
  rec.Name = trim(name);
  if (rec.Name.empty()) rec.Name = *id;
  // There is no repository behind this extension, but installExtension refuses an empty source,
  // path or commit, so fixed values fill them.
  rec.Source = std::string(kChatSource);
  rec.Path = ".";
  rec.Commit = std::string(kChatSource);
  // The unlocked variant, because extensionsMu is already held and a std::mutex must not be locked
  // twice by one thread.
  if (auto s = installExtension(root, rec.ID, rec.Name, rec.Source, rec.Path, rec.Commit, "",
                                {{std::string(kMCPFile), *doc}});
      !s)
    return Fail(s.error());
  return rec;
}

// The result tells whether the bot had the extension before: true when nothing changed, false when
// it was added now.
base::Result<bool> EnableExtension(const fs::path& root, std::string_view botID, std::string_view rawExtensionID) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  std::lock_guard lk(extensionsMu);
  std::string ext = trim(rawExtensionID);
  if (!checkID(botID) || !checkID(ext)) return fail(kBadIDText, base::ErrorKind::Invalid);
  auto list = ReadExtensions(root);
  if (!list) return Fail(list.error());
  // Checked under extensionsMu, which RemoveExtension takes too, so the extension cannot be
  // removed between this check and the change of the bot.
  if (std::none_of(list->begin(), list->end(), [&](const Extension& e) { return e.ID == ext; }))
    return fail(kNotInstalledText, base::ErrorKind::NotFound);
  // The bot's record changes under its own lock, as every other writer's change does.
  bool read = false, already = false;
  // Both flags are set inside the callback. If read is still false afterwards, the callback never
  // ran and the bot could not be read; if it is true, the failure came later, while saving.
  auto saved = BotWriter::Update(root, botID, [&](Bot& b) -> base::Status {
    read = true;
    already = std::find(b.Extensions.begin(), b.Extensions.end(), ext) != b.Extensions.end();
    if (already) return fail("", base::ErrorKind::Exists);  // nothing to write
    b.Extensions.push_back(ext);
    return base::Ok();
  });
  // Has to be tested before saved, because the callback returns an error on purpose when there is
  // nothing to write.
  if (already) return true;
  if (!saved) return fail(read ? kBotUnsavedText : kBotUnreadText);
  return false;
}

// Goes through all bot folders and stops at the first real failure. Bots handled before it keep
// their change, and a second run finds nothing to erase in them.
base::Status dropExtensionFromBots(const fs::path& root, std::string_view id) {
  auto names = listDirs(root / "bots");
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    bool holds = false;
    auto saved = BotWriter::Update(root, name, [&](Bot& b) -> base::Status {
      holds = std::erase(b.Extensions, id) > 0;
      if (!holds) return fail("", base::ErrorKind::Exists);  // nothing to write
      return base::Ok();
    });
    // An Exists error counts as "nothing to write" only when the bot did not hold the id. If it
    // did, the callback succeeded and the error came from saving, whatever its kind.
    if (!saved && (holds || saved.error().kind != base::ErrorKind::Exists)) return Fail(saved.error());
  }
  return base::Ok();
}

// Deletes the files, then the record, then the id in each bot. None of the steps minds finding its
// work already done, so a removal that failed halfway can be repeated, and an id that is not
// installed is no error.
base::Status RemoveExtension(const fs::path& root, std::string_view rawID) {
  if (auto s = checkRoot(root); !s) return s;
  std::lock_guard lk(extensionsMu);
  std::string id = trim(rawID);
  if (auto s = checkID(id); !s) return s;
  auto list = ReadExtensions(root);
  if (!list) return Fail(list.error());
  if (auto s = removeTree(extensionsDir(root) / id); !s) return s;
  auto it = std::remove_if(list->begin(), list->end(), [&](const Extension& e) { return e.ID == id; });
  if (it != list->end()) {
    list->erase(it, list->end());
    if (auto s = writeExtensions(root, *list); !s) return s;
  }
  return dropExtensionFromBots(root, id);
}

// Lists the skill folders of one extension, read from the disk and not from its record. An
// extension without a skills folder has no skills, which is not an error. Folders that are hidden,
// lack SKILL.md or have a name checkID refuses are passed over.
base::Result<std::vector<ExtensionSkill>> ExtensionSkills(const fs::path& root, std::string_view id) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(id); !s) return Fail(s.error());
  fs::path skills = extensionsDir(root) / id / "skills";
  std::vector<ExtensionSkill> out;
  std::error_code ec;
  fs::directory_iterator it(skills, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(base::ErrnoError("open", skills.string(), ec.value()));
  }
  // When increment fails, the iterator becomes the end iterator and the loop simply stops; ec is
  // therefore looked at after the loop. The checks on a single entry use their own code so that
  // they cannot overwrite it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !checkID(name)) continue;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    // Looks at the entry itself without following a link, so a link counts even when its target is
    // gone.
    if (!fs::exists(fs::symlink_status(it->path() / "SKILL.md", e2))) continue;
    std::string model = ModelSkillName(id, name);
    // Checked once more because the joined name is longer than either of its parts.
    if (!checkID(model)) continue;
    out.push_back({std::string(id), name, it->path().string(), model});
  }
  if (ec) return Fail(base::ErrnoError("read", skills.string(), ec.value()));
  // Directory order is unspecified; sorting gives the same list on each call.
  std::sort(out.begin(), out.end(), [](const ExtensionSkill& a, const ExtensionSkill& b) { return a.Model < b.Model; });
  return out;
}

// Reads both forms into one list with unique ids, in which an entry of "servers" wins over one of
// the same id in "mcpServers". Entries with an unusable id or with neither URL nor command are
// skipped, but an entry of the wrong shape fails the whole text.
base::Result<std::vector<MCPServer>> parsePluginMCP(std::string_view text) {
  auto j = base::ParseJSON(text);
  pluginMCPFile f;
  if (!j || !j->is_object() || !FromJSON(*j, f)) return fail(kPluginMCPBrokenText, base::ErrorKind::Invalid);
  if (!f.mcpServers.is_null() && !f.mcpServers.is_object()) return fail(kPluginMCPBrokenText, base::ErrorKind::Invalid);
  std::vector<MCPServer> out;
  std::set<std::string> seen;
  for (auto& s : f.servers) {
    s.ID = trim(s.ID);
    if (s.ID.empty() || seen.count(s.ID) || !checkID(s.ID)) continue;
    // Skipped before its id is marked as seen, so a later entry with the same id can still supply
    // the server.
    if (trim(s.URL).empty() && trim(s.Command).empty()) continue;
    seen.insert(s.ID);
    s.FromPlugin = true;
    out.push_back(std::move(s));
  }
  if (f.mcpServers.is_object()) {
    for (auto it = f.mcpServers.begin(); it != f.mcpServers.end(); ++it) {
      std::string id = trim(it.key());
      // Comes before the shape check, so a malformed entry under a refused or repeated id is
      // skipped and does not fail the text.
      if (id.empty() || seen.count(id) || !checkID(id)) continue;
      pluginMCPServer p;
      // A null entry leaves p at its defaults and is then dropped below for having neither URL nor
      // command.
      if (!it.value().is_null()) {
        if (!it.value().is_object() || !FromJSON(it.value(), p)) return fail(kPluginMCPBrokenText, base::ErrorKind::Invalid);
      }
      MCPServer s;
      s.ID = id;
      s.URL = trim(p.URL);
      s.Command = trim(p.Command);
      s.Transport = trim(p.Transport);
      s.Args = p.Args;
      s.Env = p.Env;
      s.Auth = mcpAuth(p.Auth);
      s.Headers = headerCopy(p.Headers);
      s.FromPlugin = true;
      // Only the type "sse" is carried over, and it overrides "transport". Any other type, such as
      // the "http" that chatMCPDocument writes, leaves the transport as given.
      if (base::utf8::ToLower(trim(p.Type)) == "sse") s.Transport = "sse";
      if (s.URL.empty() && s.Command.empty()) continue;
      seen.insert(id);
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MCPServer& a, const MCPServer& b) { return a.ID < b.ID; });
  return out;
}

// An extension without a server file has no servers. Any other read error, like a broken file,
// goes to the caller.
base::Result<std::vector<MCPServer>> ExtensionServers(const fs::path& root, std::string_view id) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(id); !s) return Fail(s.error());
  fs::path path = extensionsDir(root) / id / kMCPFile;
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::NotFound)) return std::vector<MCPServer>{};
    return Fail(text.error());
  }
  return parsePluginMCP(*text);
}

// Takes what it can get: an unreadable list gives no servers, and an extension whose file fails is
// left out while the others still count. Ids may repeat across extensions; MergeServers sorts that
// out.
std::vector<MCPServer> AllExtensionServers(const fs::path& root) {
  std::vector<MCPServer> out;
  auto list = ReadExtensions(root);
  if (!list) return out;
  for (const auto& e : *list) {
    auto servers = ExtensionServers(root, e.ID);
    if (!servers) continue;
    for (auto& s : *servers) out.push_back(std::move(s));
  }
  return out;
}

// Returns the servers known to a bot and the ids of those it uses. Global servers need to be
// selected, extension servers are in use by being there. With global a and b, selected "b" and
// "z", and extension b and c, the servers are a, b, c and the ids b, c.
std::pair<std::vector<MCPServer>, std::vector<std::string>> MergeServers(const std::vector<MCPServer>& global,
                                                                         const std::vector<std::string>& selected,
                                                                         const std::vector<MCPServer>& extension) {
  std::vector<MCPServer> servers;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& g : global) {
    std::string id = trim(g.ID);
    if (id.empty() || seen.count(id)) continue;
    seen.insert(id);
    servers.push_back(g);
    servers.back().ID = id;
  }
  // Runs before the extension servers are added, so a selection can only match a global server;
  // unknown ids are dropped, and one selected twice is returned twice.
  for (const auto& raw : selected) {
    std::string id = trim(raw);
    if (!id.empty() && seen.count(id)) ids.push_back(id);
  }
  for (const auto& x : extension) {
    std::string id = trim(x.ID);
    // A global server keeps its id even when it is not selected; the extension's server is then
    // left out of both lists.
    if (id.empty() || seen.count(id)) continue;
    seen.insert(id);
    servers.push_back(x);
    servers.back().ID = id;
    ids.push_back(id);
  }
  return {std::move(servers), std::move(ids)};
}

std::string SkillFront(std::string_view text) { return agentkit::SkillFront(text); }

}  // namespace connectors
