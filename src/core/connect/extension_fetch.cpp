/*
 * Builds a catalog of plugins from Git repositories over HTTP and downloads the files of a chosen
 * plugin. FetchCatalog takes each source through fetchSource, which reads the marketplace index,
 * then the file tree of the commit, then the plugin manifests in parallel. The CatalogPlugin that
 * results carries the repository, commit, path, file list and blob hashes. LoadPluginDetail and
 * DownloadPlugin work from those fields, so the catalog has to be fetched first. Requests go
 * through the caller's CatalogClient, or through netGet when that is empty.
 */
#include "connect/extension_fetch.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "agentkit/skill_front.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "connect/extensions.h"
#include "net/http.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

using base::Fail;
using base::Json;

namespace {

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

tl::unexpected<base::Error> fail(std::string_view text, base::ErrorKind kind = base::ErrorKind::Other) {
  return Fail(std::string(text), kind);
}

// Only the outer slashes go: "/a//b/" becomes "a//b", and a string of slashes alone becomes empty.
std::string trimSlashes(std::string s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of('/') - a + 1);
}

// One client for every catalog request: manifests share its connections.
base::Result<CatalogReply> netGet(const base::Context& ctx, const std::string& url, const CatalogHeaders& headers,
                                  size_t cap) {
  // Initialising a local static is thread-safe, so several manifest workers may make the first
  // call at once.
  static const net::Client* client = new net::Client();  // never destroyed: tasks may outlive main
  net::Request req;
  req.url = url;
  req.headers = headers;
  req.maxBody = cap;
  auto res = client->Do(ctx, req);
  if (!res) return Fail(res.error());
  CatalogReply r;
  r.status = res->head.status;
  r.body = std::move(res->body);
  return r;
}

// ---- Requests of the catalog ----

base::Result<std::string> getBytes(const base::Context& ctx, const CatalogClient& client, const std::string& url) {
  CatalogHeaders headers{{"User-Agent", std::string(kCatalogUserAgent)}, {"Accept", std::string(kCatalogAccept)}};
  auto reply = client ? client(ctx, url, headers, kMaxCatalogBody) : netGet(ctx, url, headers, kMaxCatalogBody);
  if (!reply) return Fail(reply.error());
  // Only 200 counts as success. The status is also handed to the error as a number, so a caller
  // need not parse the text.
  if (reply->status != 200)
    return Fail("status " + std::to_string(reply->status), base::ErrorKind::Other, static_cast<int>(reply->status));
  // A client passed in by the caller may not keep to the cap it was given, so the limit is applied
  // again here. The body is cut, not refused.
  if (reply->body.size() > kMaxCatalogBody) reply->body.resize(kMaxCatalogBody);
  return std::move(reply->body);
}

// Each segment percent-encoded, "/" kept: repository paths may hold spaces and other bytes.
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: 0xE5 then indexes hex with 14 and 5 and gives "%E5", where a
  // signed char could give a negative index. A blank becomes "%20".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Gives base/repo/commit/file. Only the file is escaped; repo and commit go in as they are, which
// is why fetchSource runs them through cleanRepo and cleanCommit first. One leading slash of the
// file is dropped so that none is doubled.
base::Result<std::string> rawURL(const std::string& repo, const std::string& commit, std::string_view file) {
  auto base = catalogBase(kCatalogRawBaseEnv, kDefaultCatalogRawBase);
  if (!base) return base;
  if (!file.empty() && file[0] == '/') file.remove_prefix(1);
  return *base + "/" + repo + "/" + commit + "/" + escapePath(file);
}

base::Result<std::string> treeURL(const std::string& repo, const std::string& commit) {
  auto base = catalogBase(kCatalogAPIBaseEnv, kDefaultCatalogAPIBase);
  if (!base) return base;
  // The recursive form lists the files of all folders in one reply. The server may shorten a very
  // large one, which parseGitTree checks for.
  return *base + "/repos/" + repo + "/git/trees/" + commit + "?recursive=1";
}

base::Result<std::string> getFile(const base::Context& ctx, const CatalogClient& client, const std::string& repo,
                                  const std::string& commit, const std::string& file) {
  auto url = rawURL(repo, commit, file);
  if (!url) return Fail(url.error());
  return getBytes(ctx, client, *url);
}

struct marketIndex {
  // Kept as raw JSON so that parseMarketplace can skip one malformed entry; typed elements would
  // make a single bad one fail the whole index.
  std::vector<Json> plugins;
};
base::Status FromJSON(const Json& j, marketIndex& m) { return base::ObjectReader(j).Get("plugins", m.plugins); }

struct treeEntry {
  std::string path, type, sha;
};
base::Status FromJSON(const Json& j, treeEntry& t) {
  base::ObjectReader r(j);
  if (auto s = r.Get("path", t.path); !s) return s;
  if (auto s = r.Get("type", t.type); !s) return s;
  return r.Get("sha", t.sha);
}
struct gitTree {
  bool truncated = false;
  std::vector<treeEntry> tree;
};
base::Status FromJSON(const Json& j, gitTree& t) {
  base::ObjectReader r(j);
  if (auto s = r.Get("truncated", t.truncated); !s) return s;
  return r.Get("tree", t.tree);
}

base::Status FromJSON(const Json& j, pluginManifest& m) {
  base::ObjectReader r(j);
  if (auto s = r.Get("name", m.Name); !s) return s;
  if (auto s = r.Get("displayName", m.DisplayName); !s) return s;
  if (auto s = r.Get("description", m.Description); !s) return s;
  if (auto s = r.Get("category", m.Category); !s) return s;
  if (auto s = r.Get("version", m.Version); !s) return s;
  return r.Get("license", m.License);
}

// The source is either the path itself or an object holding "path". Anything else, and a path that
// cleanPluginPath rejects, gives nullopt, and parseMarketplace then leaves the entry out.
std::optional<std::string> pluginSourcePath(const Json* source) {
  if (!source || source->is_null()) return std::nullopt;
  if (source->is_string()) return cleanPluginPath(source->get<std::string>());
  if (source->is_object()) {
    std::string path;
    if (!base::ObjectReader(*source).Get("path", path)) return std::nullopt;
    return cleanPluginPath(path);
  }
  return std::nullopt;
}

// One task per plugin in spirit; at most kManifestSlots fetch at once. A worker stops taking
// plugins once the context ends, so the plugins it never reached stay untouched.
std::vector<CatalogPlugin> fillManifests(const base::Context& ctx, const CatalogClient& client,
                                         std::vector<CatalogPlugin> plugins) {
  // Must not become vector<bool>: that packs flags into shared bytes, and two workers marking
  // neighbouring plugins would race. With char each flag is its own memory location.
  std::vector<char> dropped(plugins.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      // fetch_add hands each index to exactly one worker, so a plugin can be changed without a
      // lock. This relies on the vector not being resized while workers run.
      size_t i = next.fetch_add(1);
      if (i >= plugins.size()) return;
      CatalogPlugin& p = plugins[i];
      auto text = getFile(ctx, client, p.Repo, p.Commit, p.Path + "/.cursor-plugin/plugin.json");
      if (!text) text = getFile(ctx, client, p.Repo, p.Commit, p.Path + "/plugin.json");
      // With neither manifest readable the plugin stays in the catalog with what the index said
      // about it. Only a manifest that was read and then fails to parse, or names another licence,
      // drops it.
      if (!text) continue;
      auto m = parsePluginManifest(*text);
      if (!m || !permissiveLicense(m->License)) {
        dropped[i] = 1;
        continue;
      }
      std::string name = trim(m->DisplayName);
      if (name.empty()) name = trim(m->Name);
      if (!name.empty()) p.Name = name;
      if (std::string d = trim(m->Description); !d.empty()) p.Description = d;
      // Name and description fall back to the index when the manifest leaves them blank. Category
      // and version have no earlier value from pluginFromTree, so they are simply assigned.
      p.Category = trim(m->Category);
      p.Version = trim(m->Version);
    }
  };
  size_t n = std::min<size_t>(kManifestSlots, plugins.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < n; i++) {
    // The exception must not leave this function: destroying the threads already started, while
    // still joinable, would call std::terminate.
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling task does the work when none started
    }
  }
  if (workers.empty()) work();
  // All workers must have ended before dropped and plugins are read below; the joins also make
  // their writes visible here. The order of the index is kept in the result.
  for (auto& t : workers) t.join();
  std::vector<CatalogPlugin> out;
  for (size_t i = 0; i < plugins.size(); i++)
    if (!dropped[i]) out.push_back(std::move(plugins[i]));
  return out;
}

// A request the caller cancelled ends with the context's error, not as an unreachable catalog.
tl::unexpected<base::Error> unreachable(const base::Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return fail(kCatalogUnreachableText);
}

// The steps depend on each other: the index supplies names and paths, the tree tells which files
// each path holds, and only plugins found there have their manifests fetched. A failed index or
// tree request fails the source, while a missing manifest does not.
base::Result<std::vector<CatalogPlugin>> fetchSource(const base::Context& ctx, const CatalogClient& client,
                                                     const CatalogSource& src) {
  auto repo = cleanRepo(src.Repo);
  if (!repo) return Fail(repo.error());
  auto commit = cleanCommit(src.Commit);
  if (!commit) return Fail(commit.error());
  auto indexURL = rawURL(*repo, *commit, ".cursor-plugin/marketplace.json");
  if (!indexURL) return Fail(indexURL.error());
  auto index = getBytes(ctx, client, *indexURL);
  if (!index) return unreachable(ctx);
  auto entries = parseMarketplace(*index);
  if (!entries) return fail(kCatalogBrokenText, base::ErrorKind::Invalid);
  auto tURL = treeURL(*repo, *commit);
  if (!tURL) return Fail(tURL.error());
  auto treeText = getBytes(ctx, client, *tURL);
  if (!treeText) return unreachable(ctx);
  auto tree = parseGitTree(*treeText);
  if (!tree) return Fail(tree.error());
  std::vector<CatalogPlugin> plugins;
  // Entries that are hidden, or whose folder holds neither a skill nor an mcp.json, give nullopt
  // and fall out here, before a manifest request is spent on them.
  for (const auto& e : *entries)
    if (auto p = pluginFromTree(*repo, *commit, e, *tree)) plugins.push_back(std::move(*p));
  plugins = fillManifests(ctx, client, std::move(plugins));
  // A cancelled fetch is not a catalog: some manifests were never read.
  if (auto e = ctx.Err()) return Fail(*e);
  return plugins;
}

}  // namespace

base::Json ToJSON(const CatalogSkill& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  if (!s.Description.empty()) j["description"] = s.Description;
  return j;
}

// The same function getBytes falls back to, so passing this client and passing an empty one behave
// alike.
CatalogClient DefaultCatalogClient() { return netGet; }

std::vector<CatalogSource> StoreSources() { return {{std::string(kStoreRepo), std::string(kStoreCommit)}}; }

// A non-empty environment variable replaces the fallback, and both go through the same checks. A
// variable of blanks alone does not bring the fallback back: it trims to an empty address, which
// is refused. Trailing slashes go because callers append "/" themselves.
base::Result<std::string> catalogBase(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  std::string base = v && *v ? trim(v) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // curl would stop reading at a NUL and judge a shorter string than the one returned, so a NUL is
  // refused first.
  if (!u || base.find('\0') != std::string::npos || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return fail(kCatalogAddressText, base::ErrorKind::Invalid);
  auto part = [&](CURLUPart p) {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, 0) != CURLUE_OK || !out) return std::string();
    std::string s(out);
    // The string belongs to curl and has to be released with curl_free, after the copy is made.
    curl_free(out);
    return s;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string host = base::utf8::ToLower(part(CURLUPART_HOST));
  // An IPv6 host comes in brackets: "[::1]" turns into "::1", which the loopback test below
  // compares with.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  // Plain http is accepted for a loopback host only; every other host needs https. A query is
  // refused because the path that callers append would end up inside it.
  if (host.empty() || !part(CURLUPART_USER).empty() || !part(CURLUPART_QUERY).empty() ||
      !(scheme == "https" || (scheme == "http" && loopback)))
    return fail(kCatalogAddressText, base::ErrorKind::Invalid);
  return base;
}

// Accepts exactly two parts around one slash. "/owner/name/" gives "owner/name", while "a/b/c"
// fails because the second part would be "b/c" and a slash is not among the allowed characters.
base::Result<std::string> cleanRepo(std::string_view raw) {
  std::string repo = trimSlashes(trim(raw));
  size_t slash = repo.find('/');
  auto good = [](std::string_view part) {
    if (part.empty()) return false;
    for (unsigned char c : part)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return false;
    return true;
  };
  if (slash == std::string::npos || !good(std::string_view(repo).substr(0, slash)) ||
      !good(std::string_view(repo).substr(slash + 1)))
    return fail(kBadRepoText, base::ErrorKind::Invalid);
  return repo;
}

// Takes 7 to 40 lowercase hex digits, so a shortened hash passes and a branch name such as "main"
// does not. Uppercase digits are refused, not converted.
base::Result<std::string> cleanCommit(std::string_view raw) {
  std::string c = trim(raw);
  if (c.size() < 7 || c.size() > 40) return fail(kBadCommitText, base::ErrorKind::Invalid);
  for (char ch : c)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return fail(kBadCommitText, base::ErrorKind::Invalid);
  return c;
}

std::optional<std::string> cleanPluginPath(std::string_view raw) {
  std::string p = trimSlashes(trim(raw));
  // The test looks for ".." anywhere, so a harmless name like "a..b" is refused along with a real
  // step upwards.
  if (p.empty() || p.find('\\') != std::string::npos || p.find("..") != std::string::npos ||
      p.find('\0') != std::string::npos)
    return std::nullopt;
  return p;
}

// Text that is not a JSON object, or a "plugins" value that cannot be read, fails the whole call.
// A single unusable entry is skipped, so the result may be empty without being an error.
base::Result<std::vector<marketEntry>> parseMarketplace(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return fail(kCatalogBrokenText, base::ErrorKind::Invalid);
  marketIndex m;
  if (auto s = FromJSON(*j, m); !s) return Fail(s.error());
  std::vector<marketEntry> out;
  for (const auto& e : m.plugins) {
    if (!e.is_object()) continue;
    base::ObjectReader r(e);
    std::string name, desc;
    if (!r.Get("name", name) || !r.Get("description", desc)) continue;
    name = trim(name);
    if (name.empty()) continue;
    auto path = pluginSourcePath(r.Find("source"));
    // The name later becomes the plugin's ID, so it has to pass checkID here.
    if (!path || !checkID(name)) continue;
    out.push_back({name, trim(desc), *path});
  }
  return out;
}

// Maps each file path to its hash. Folders are left out, and hashes are lowercased to compare
// equal with the output of gitBlobSHA1.
base::Result<std::map<std::string, std::string>> parseGitTree(std::string_view text) {
  auto j = base::ParseJSON(text);
  gitTree t;
  if (!j || !j->is_object() || !FromJSON(*j, t)) return fail(kCatalogBrokenText, base::ErrorKind::Invalid);
  // A shortened listing would make plugins lose files or vanish unnoticed, so it is an error.
  if (t.truncated) return fail(kCatalogTruncatedText, base::ErrorKind::Invalid);
  std::map<std::string, std::string> out;
  for (const auto& e : t.tree)
    if (e.type == "blob" && !e.path.empty()) out[e.path] = base::utf8::ToLower(trim(e.sha));
  return out;
}

bool catalogHidden(std::string_view name, std::string_view path) {
  return base::utf8::EqualFold(trim(name), "hubspot") || base::utf8::EqualFold(trimSlashes(std::string(path)), "third_party/hubspot");
}

std::optional<std::string> skillFolder(std::string_view rel) {
  constexpr std::string_view prefix = "skills/", suffix = "/SKILL.md";
  // The length test must come first. "skills/SKILL.md" has 15 characters and matches both prefix
  // and suffix by sharing a slash, but 15 - 7 - 9 would wrap around below. "skills/pdf/SKILL.md"
  // has 19 and leaves "pdf".
  if (rel.size() <= prefix.size() + suffix.size() || rel.substr(0, prefix.size()) != prefix ||
      rel.substr(rel.size() - suffix.size()) != suffix)
    return std::nullopt;
  std::string_view mid = rel.substr(prefix.size(), rel.size() - prefix.size() - suffix.size());
  if (mid.empty() || mid.find('/') != std::string_view::npos || !checkID(mid)) return std::nullopt;
  return std::string(mid);
}

std::optional<CatalogPlugin> pluginFromTree(const std::string& repo, const std::string& commit, const marketEntry& entry,
                                            const std::map<std::string, std::string>& tree) {
  if (catalogHidden(entry.Name, entry.Path)) return std::nullopt;
  std::string prefix = entry.Path + "/";
  CatalogPlugin p;
  bool mcp = false;
  std::set<std::string> skills;
  // The map is sorted, so all paths with this prefix lie next to each other and the scan can stop
  // at the first that differs. The slash at the end of the prefix keeps "a/bc" out of plugin
  // "a/b".
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string rel = it->first.substr(prefix.size());
    if (rel.empty() || rel.find("..") != std::string::npos) continue;
    if (rel == "mcp.json") mcp = true;
    if (auto s = skillFolder(rel)) skills.insert(*s);
    p.Files.push_back(rel);
    p.Blobs[rel] = it->second;
  }
  if (!mcp && skills.empty()) return std::nullopt;
  p.ID = p.Name = entry.Name;
  p.Description = entry.Description;
  p.Repo = repo;
  p.Path = entry.Path;
  p.Commit = commit;
  std::sort(p.Files.begin(), p.Files.end());
  // Descriptions stay empty until LoadPluginDetail reads each skill's file.
  for (const auto& s : skills) p.Skills.push_back({s, ""});
  return p;
}

base::Result<pluginManifest> parsePluginManifest(std::string_view text) {
  auto j = base::ParseJSON(text);
  pluginManifest m;
  if (!j || !j->is_object()) return fail(kCatalogBrokenText, base::ErrorKind::Invalid);
  if (auto s = FromJSON(*j, m); !s) return Fail(s.error());
  return m;
}

// A blank licence counts as permissive, so a manifest that names none keeps its plugin. Otherwise
// the whole text must equal one of the four names, ignoring case: "MIT" passes, "MIT OR
// Apache-2.0" does not.
bool permissiveLicense(std::string_view license) {
  std::string l = base::utf8::ToLower(trim(license));
  return l.empty() || l == "mit" || l == "apache-2.0" || l == "bsd-2-clause" || l == "bsd-3-clause";
}

// Git hashes a header before the content: for 5 bytes it is "blob 5" followed by a NUL. Leaving it
// out would give a digest that matches no tree entry. A failure in the digest library returns an
// empty string, which DownloadPlugin treats as a mismatch.
std::string gitBlobSHA1(std::string_view bytes) {
  std::string header = "blob " + std::to_string(bytes.size());
  header.push_back('\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(c.get(), header.data(), header.size()) != 1 ||
      EVP_DigestUpdate(c.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(c.get(), md, &len) != 1)
    return std::string();
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// One failing source fails the whole catalog. When two plugins share an ID the one seen first
// wins, so the order of the sources decides.
base::Result<std::vector<CatalogPlugin>> FetchCatalog(const base::Context& ctx, const CatalogClient& client,
                                                      const std::vector<CatalogSource>& sources) {
  std::vector<CatalogPlugin> out;
  std::set<std::string> seen;
  for (const auto& src : sources) {
    auto plugins = fetchSource(ctx, client, src);
    if (!plugins) return Fail(plugins.error());
    for (auto& p : *plugins)
      if (seen.insert(p.ID).second) out.push_back(std::move(p));
  }
  return out;
}

// Changes the plugin in place. A skill file that can't be fetched just leaves that description as
// it was, but a listed mcp.json that can't be fetched or parsed is an error, and Servers is then
// unchanged.
base::Status LoadPluginDetail(const base::Context& ctx, const CatalogClient& client, CatalogPlugin& plugin) {
  for (auto& skill : plugin.Skills) {
    auto text = getFile(ctx, client, plugin.Repo, plugin.Commit, plugin.Path + "/skills/" + skill.Name + "/SKILL.md");
    if (text) skill.Description = agentkit::SkillFront(*text);
  }
  if (std::find(plugin.Files.begin(), plugin.Files.end(), "mcp.json") != plugin.Files.end()) {
    auto text = getFile(ctx, client, plugin.Repo, plugin.Commit, plugin.Path + "/mcp.json");
    if (!text) return fail(kPluginMCPUnreadText);
    auto servers = parsePluginMCP(*text);
    if (!servers) return Fail(servers.error());
    plugin.Servers = std::move(*servers);
  }
  return base::Ok();
}

// Returns all files or an error, except that oversized ones are listed in Skipped. One failed
// request or mismatching file discards what was already downloaded.
base::Result<PluginDownload> DownloadPlugin(const base::Context& ctx, const CatalogClient& client,
                                            const CatalogPlugin& plugin) {
  if (plugin.Files.empty()) return fail(kNoPluginFilesText);
  PluginDownload out;
  for (const auto& file : plugin.Files) {
    auto rel = safePluginRel(file);
    if (!rel) return Fail(rel.error());
    auto bytes = getFile(ctx, client, plugin.Repo, plugin.Commit, plugin.Path + "/" + *rel);
    if (!bytes) return Fail("没能下载 " + *rel);
    // Tested before the hash, so an oversized file is skipped and not reported as a mismatch.
    if (bytes->size() > kMaxPluginFile) {
      out.Skipped.push_back(*rel);
      continue;
    }
    // The tree names each file's content; bytes that differ are not the plugin that was offered.
    auto want = plugin.Blobs.find(file);
    if (want == plugin.Blobs.end() || want->second.empty() || gitBlobSHA1(*bytes) != want->second)
      return Fail("下载的 " + *rel + " 与扩展目录不符。", base::ErrorKind::Invalid);
    out.Files[*rel] = std::move(*bytes);
  }
  // Reached with an empty map when every file was over the limit; that is reported like a plugin
  // without files.
  if (out.Files.empty()) return fail(kNoPluginFilesText);
  return out;
}

// Only builds the address and sends no request. The parts are cleaned again because the plugin
// comes from the caller, and one that fails gives nullopt.
std::optional<std::string> PluginPage(const CatalogPlugin& plugin) {
  auto repo = cleanRepo(plugin.Repo);
  auto commit = cleanCommit(plugin.Commit);
  auto path = cleanPluginPath(plugin.Path);
  auto base = catalogBase(kCatalogWebBaseEnv, kDefaultCatalogWebBase);
  if (!repo || !commit || !path || !base) return std::nullopt;
  return *base + "/" + *repo + "/tree/" + *commit + "/" + escapePath(*path);
}

}  // namespace connectors
