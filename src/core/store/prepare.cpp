/*
 * Brings a data folder into the current layout: it creates the folders, folds older catalog files
 * into the top-level ones, writes defaults and links skills. Prepare runs these steps in a fixed
 * order and stops at the first error. The conversions come before the defaults, because a freshly
 * written default would count as the user's current file in a merge. The provider and MCP
 * conversions write their result before deleting the sources, so an interrupted run can simply be
 * repeated. Steps that write providers.json hold the lock from lockProviders.
 */
#include "store/prepare.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "store/mcp.h"
#include "store/settings.h"
#include "store/skills.h"

namespace store {

// Written to disk byte for byte as well as parsed by builtinEntries, so the two-space indent and
// the single final newline are part of its contract.
const std::string_view kBuiltinProvidersDoc = R"({
  "providers": [
    {
      "id": "deepseek",
      "name": "DeepSeek",
      "mode": "byok",
      "baseUrl": "https://api.deepseek.com/v1",
      "apiKey": "",
      "models": []
    },
    {
      "id": "claude",
      "name": "Anthropic",
      "mode": "byok",
      "baseUrl": "https://api.anthropic.com/v1",
      "apiKey": "",
      "models": []
    },
    {
      "id": "openai",
      "name": "ChatGPT",
      "mode": "byok",
      "baseUrl": "https://api.openai.com/v1",
      "apiKey": "",
      "models": []
    },
    {
      "id": "grok",
      "name": "Grok 订阅",
      "mode": "account",
      "baseUrl": "",
      "apiKey": "",
      "models": []
    },
    {
      "id": "glm",
      "name": "GLM",
      "mode": "byok",
      "baseUrl": "https://open.bigmodel.cn/api/paas/v4",
      "apiKey": "",
      "models": []
    },
    {
      "id": "minimax",
      "name": "MiniMax",
      "mode": "byok",
      "baseUrl": "https://api.minimax.io/v1",
      "apiKey": "",
      "models": []
    },
    {
      "id": "moonshot",
      "name": "Kimi",
      "mode": "byok",
      "baseUrl": "https://api.moonshot.cn/v1",
      "apiKey": "",
      "models": []
    }
  ]
}
)";

namespace {

using base::Json;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kSettingsMode = 0644;
// Owner only, because this file holds API keys.
constexpr mode_t kProvidersMode = 0600;

struct providersDocument {
  std::vector<providerEntry> providers;
};

base::Status FromJSON(const Json& j, providersDocument& d) {
  if (!j.is_object()) return base::Fail(base::TypeError(j, "", "object"));
  return base::ObjectReader(j).Get("providers", d.providers);
}

// The list under key of a JSON object (a missing list is empty).
base::Result<std::vector<Json>> readObjectList(const fs::path& path, std::string_view key, bool membersAreObjects) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(j.error());
  // A null root counts as an empty list, just like a missing or null list below; any other
  // non-object root is an error.
  if (j->is_null()) return std::vector<Json>{};
  if (!j->is_object()) return base::Fail(base::TypeError(*j, "", "object"));
  const Json* list = base::ObjectReader(*j).Find(key);
  if (!list || list->is_null()) return std::vector<Json>{};
  if (!list->is_array()) return base::Fail(base::TypeError(*list, key, "array"));
  std::vector<Json> out;
  for (const auto& item : *list) {
    // Members stay untyped Json, so fields unknown to this code survive the conversion. MCP
    // callers require objects because serverID looks up a field in each one; the skills caller
    // only asks whether the list is empty.
    if (membersAreObjects && !item.is_object()) return base::Fail(base::TypeError(item, key, "object"));
    out.push_back(item);
  }
  return out;
}

base::Status failText(std::string_view text) {
  return base::Fail(std::string(text), base::ErrorKind::Invalid);
}

base::Status removeFile(const fs::path& path) {
  // A file that is already gone counts as removed, so a repeated conversion does not fail here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path.string(), errno));
  return base::Ok();
}

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Fills only a blank key, so a key already stored wins. A stored " " with an older " g-key\n"
// becomes "g-key".
void fillKey(providerEntry& e, const std::map<std::string, std::string>& keys) {
  if (!trimmed(e.APIKey).empty()) return;
  auto it = keys.find(e.ID);
  if (it != keys.end()) e.APIKey = trimmed(it->second);
}

base::Result<std::vector<providerEntry>> builtinEntries() {
  providersDocument doc;
  if (auto s = base::DecodeText(kBuiltinProvidersDoc, doc); !s) return base::Fail(s.error());
  return doc.providers;
}

// The id of a free-form server object: its "id" when that is text, not blank.
std::optional<std::string> serverID(const Json& server) {
  const Json* id = base::ObjectReader(server).Find("id");
  if (!id || !id->is_string()) return std::nullopt;
  std::string v = id->get<std::string>();
  if (base::utf8::TrimSpace(v).empty()) return std::nullopt;
  return v;
}

// Sorts the keys inside each server but keeps the order of the servers themselves.
base::Status writeMCP(const fs::path& path, const std::vector<Json>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(base::SortKeys(s));
  Json doc = Json::object();
  doc["servers"] = std::move(list);
  return writeJSON(path, doc);
}

}  // namespace

base::Status writeNew(const fs::path& path, std::string_view text, mode_t mode) {
  // Atomic: a default cut short by a crash would be taken for the user's own broken file on
  // every later start-up.
  return base::WriteNew(path, text, mode);
}

base::Status removeDirIfOnlyHidden(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder is success: that is the normal state once a conversion has finished.
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return base::Fail(base::ErrnoError("open", dir.string(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // One visible entry is enough to keep the whole folder: a lone .DS_Store lets it go, a
    // notes.txt beside it does not.
    if (name.empty() || name.front() != '.') return base::Ok();
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop early. This
  // check must stay ahead of remove_all, or a folder that was only partly read would be deleted.
  if (ec) return base::Fail(base::ErrnoError("readdirent", dir.string(), ec.value()));
  fs::remove_all(dir, ec);
  if (ec) return base::Fail(base::ErrnoError("remove", dir.string(), ec.value()));
  return base::Ok();
}

// Takes one base list (the current file, else the older catalog, else the built-ins) and adds what
// it lacks. With current deepseek "kept" and glm " ", a catalog of glm and custom, and keys
// deepseek "other", glm "g", custom "c", the result is deepseek "kept", glm "g", custom "c".
std::vector<providerEntry> mergeProviders(bool haveCurrent, const std::vector<providerEntry>& current,
                                          bool haveCatalog, const std::vector<providerEntry>& catalog,
                                          const std::map<std::string, std::string>& keys) {
  std::vector<providerEntry> list;
  if (haveCurrent) {
    list = current;
  } else if (haveCatalog) {
    list = catalog;
  } else if (auto b = builtinEntries()) {
    list = std::move(*b);
  }
  for (auto& e : list) fillKey(e, keys);

  std::set<std::string> ids;
  for (const auto& e : list) ids.insert(e.ID);
  // A catalog without a current file is already the base list, so only the case with both needs
  // this. For an id in both, the current entry stays and the catalog's other fields are ignored.
  if (haveCurrent && haveCatalog) {
    for (const auto& c : catalog) {
      if (ids.count(c.ID)) continue;
      providerEntry e = c;
      fillKey(e, keys);
      ids.insert(e.ID);
      list.push_back(std::move(e));
    }
  }
  // A key whose id matches no entry gets a bare entry of its own, since its source file is deleted
  // after the merge. Blank keys add nothing.
  for (const auto& [id, key] : keys) {  // std::map: byte-wise id order
    std::string k = trimmed(key);
    if (ids.count(id) || k.empty()) continue;
    providerEntry e;
    e.ID = id;
    e.APIKey = k;
    ids.insert(id);
    list.push_back(std::move(e));
  }
  return list;
}

base::Status migrateProviders(const fs::path& root) {
  fs::path dir = root / "providers";
  fs::path catalogPath = dir / "catalog.json";
  fs::path secretsPath = dir / "secrets.json";
  bool haveCatalog = fileExists(catalogPath);
  bool haveSecrets = fileExists(secretsPath);
  if (haveCatalog || haveSecrets) {
    // Held from the first read to the last delete, so another holder of this lock cannot change
    // providers.json between the read and the write.
    auto lock = lockProviders();
    providersDocument catalog;
    // An unreadable file ends the conversion before anything is written or deleted, leaving the
    // user's files as they were.
    if (haveCatalog && !readJSON(catalogPath, catalog)) return failText(kProviderCatalogBrokenText);
    std::map<std::string, std::string> keys;
    if (haveSecrets && !readJSON(secretsPath, keys)) return failText(kProviderSecretsBrokenText);
    fs::path currentPath = root / kProvidersFile;
    bool haveCurrent = fileExists(currentPath);
    providersDocument current;
    if (haveCurrent && !readJSON(currentPath, current)) return failText(kProvidersBrokenText);

    auto merged = mergeProviders(haveCurrent, current.providers, haveCatalog, catalog.providers, keys);
    if (auto s = writeProviders(currentPath, merged); !s) return s;
    // The sources go only after the merged list is written. If the process dies in between, the
    // next run merges again without harm: ids already present are skipped and keys already filled
    // are kept.
    if (haveCatalog)
      if (auto s = removeFile(catalogPath); !s) return s;
    if (haveSecrets)
      if (auto s = removeFile(secretsPath); !s) return s;
  }
  // Reached even when neither older file exists, so a folder left behind by an interrupted run is
  // still cleared.
  return removeDirIfOnlyHidden(dir);
}

// Nothing is converted here: an empty catalog is deleted, while one that still lists skills is an
// error that stops Prepare and leaves the file for the user.
base::Status migrateSkillsCatalog(const fs::path& root) {
  fs::path path = root / "skills" / "catalog.json";
  if (!fileExists(path)) return base::Ok();
  auto skills = readObjectList(path, "skills", false);
  if (!skills) return failText(kSkillsCatalogBrokenText);
  if (!skills->empty()) return failText(kSkillsCatalogInUseText);
  return removeFile(path);
}

base::Status migrateMCP(const fs::path& root) {
  fs::path dir = root / "mcp";
  fs::path catalogPath = dir / "catalog.json";
  if (fileExists(catalogPath)) {
    auto older = readObjectList(catalogPath, "servers", true);
    if (!older) return failText(kMCPCatalogBrokenText);
    fs::path currentPath = root / kMCPFile;
    if (fileExists(currentPath)) {
      auto servers = readObjectList(currentPath, "servers", true);
      if (!servers) return failText(kMCPBrokenText);
      // Servers are matched by id alone, and the current one wins. One without a usable id cannot
      // be matched, so it is appended. Current fs with older web, " " and fs gives fs, web, " ".
      std::set<std::string> ids;
      for (const auto& s : *servers)
        if (auto id = serverID(s)) ids.insert(*id);
      bool added = false;
      for (const auto& s : *older) {
        auto id = serverID(s);
        if (id && ids.count(*id)) continue;
        if (id) ids.insert(*id);
        servers->push_back(s);
        added = true;
      }
      // With nothing to add, mcp.json is not rewritten, so the user's own formatting and key order
      // stay.
      if (added)
        if (auto s = writeMCP(currentPath, *servers); !s) return s;
    } else if (auto s = writeMCP(currentPath, *older); !s) {
      return s;
    }
    if (auto s = removeFile(catalogPath); !s) return s;
  }
  return removeDirIfOnlyHidden(dir);
}

base::Status dropEmptyDashscope(const fs::path& root) {
  fs::path path = root / kProvidersFile;
  auto lock = lockProviders();
  if (!fileExists(path)) return base::Ok();
  providersDocument doc;
  if (!readJSON(path, doc)) return failText(kProvidersBrokenText);
  std::vector<providerEntry> kept;
  for (auto& e : doc.providers)
    if (!(e.ID == "dashscope" && trimmed(e.APIKey).empty())) kept.push_back(std::move(e));
  // Moved-from entries still count in doc.providers, so equal sizes mean that nothing was dropped
  // and the file need not be rewritten.
  if (kept.size() == doc.providers.size()) return base::Ok();
  return writeProviders(path, kept);
}

base::Status HoldFolder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Ok();
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    // Only EWOULDBLOCK means that someone else holds the lock. Other flock failures, such as a
    // file system without lock support, do not stop the start.
    if (err == EWOULDBLOCK) return base::Fail(std::string(kFolderInUseText) + root.string(), base::ErrorKind::Exists);
    return base::Ok();
  }
  return base::Ok();  // the descriptor stays open, and the lock held, for the rest of the process
}

base::Status Prepare(const fs::path& root) {
  if (base::utf8::TrimSpace(root.native()).empty()) return base::Fail(std::string(kNoRootText));
  // The empty string stands for the root itself and comes first.
  for (const char* sub : {"", "skills", "bots", "threads", "extensions"}) {
    fs::path dir = *sub ? root / sub : root;
    if (auto s = base::MkdirAll(dir, kFolderMode); !s) return s;
  }
  if (auto s = sweepLeftovers(root); !s) return s;
  if (auto s = migrateProviders(root); !s) return s;
  if (auto s = migrateSkillsCatalog(root); !s) return s;
  if (auto s = migrateMCP(root); !s) return s;
  // Must follow the migrations. Likewise, a built-in providers.json written before
  // migrateProviders would become its base list and push the older catalog's entries behind the
  // built-ins.
  if (auto s = writeNew(root / kSettingsFile, kDefaultSettings, kSettingsMode); !s) return s;
  {
    // The block releases the lock before dropEmptyDashscope, which takes it again itself.
    auto lock = lockProviders();
    if (auto s = writeNew(root / kProvidersFile, kBuiltinProvidersDoc, kProvidersMode); !s) return s;
  }
  fs::path providers = root / kProvidersFile;
  // writeNew leaves an existing file's mode alone, so a providers.json that was readable by others
  // is tightened here on every start.
  if (::chmod(providers.c_str(), kProvidersMode) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("chmod", providers.string(), errno));
  if (auto s = dropEmptyDashscope(root); !s) return s;
  auto roots = skillRoots();
  if (!roots) return base::Fail(roots.error());
  return linkSkills(root, *roots);
}

base::Result<std::vector<ProviderInfo>> BuiltinProviders() {
  auto entries = builtinEntries();
  if (!entries) return base::Fail(entries.error());
  std::vector<ProviderInfo> out;
  for (const auto& e : *entries) out.push_back(providerInfo(e));
  return out;
}

}  // namespace store
