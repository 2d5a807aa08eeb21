#pragma once
// The public plugin catalog, read at one pinned commit: the marketplace index, the repository's
// file tree and each plugin's manifest become catalog entries; a plugin's detail (skill
// descriptions, MCP servers) and its files are fetched on request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "connect/mcp_server.h"

namespace connectors {

struct CatalogSource {
  std::string Repo;    // "<owner>/<name>"
  std::string Commit;  // 7 to 40 lower-case hexadecimal digits
};

struct CatalogSkill {
  std::string Name;         // "name"
  std::string Description;  // "description", left out when empty
};
base::Json ToJSON(const CatalogSkill& s);

struct CatalogPlugin {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Repo;
  std::string Path;
  std::string Commit;
  std::string Version;
  std::vector<CatalogSkill> Skills;  // by name
  std::vector<MCPServer> Servers;    // filled by LoadPluginDetail
  std::vector<std::string> Files;    // relative to Path, byte order
  // The git blob SHA-1 (lower-case hex) of each file, from the file tree; downloads are checked
  // against it.
  std::map<std::string, std::string> Blobs;
};

// ---- HTTP ----

struct CatalogReply {
  long status = 0;
  std::string body;  // at most the cap asked for
};
using CatalogHeaders = std::vector<std::pair<std::string, std::string>>;
// One GET. Reads at most cap bytes of the body (the rest is left unread, not an error).
using CatalogClient =
    std::function<base::Result<CatalogReply>(const base::Context&, const std::string& url, const CatalogHeaders&, size_t cap)>;
// The net client; no time-out of its own: the context bounds the work.
CatalogClient DefaultCatalogClient();

inline constexpr std::string_view kCatalogUserAgent = "kolvane";
inline constexpr std::string_view kCatalogAccept = "application/json, text/plain, */*";
inline constexpr size_t kMaxCatalogBody = 8 << 20;
inline constexpr size_t kMaxPluginFile = 2 << 20;
inline constexpr int kManifestSlots = 8;

inline constexpr std::string_view kStoreRepo = "cursor/plugins";
inline constexpr std::string_view kStoreCommit = "101b274dd991f694e1f7024be2157e5f3adf07de";

// The repository host's addresses; each can be replaced through its environment variable (plain
// http only for a loopback host).
inline constexpr std::string_view kDefaultCatalogRawBase = "https://raw.githubusercontent.com";
inline constexpr std::string_view kDefaultCatalogAPIBase = "https://api.github.com";
inline constexpr std::string_view kDefaultCatalogWebBase = "https://github.com";
inline constexpr const char* kCatalogRawBaseEnv = "KOLVANE_CATALOG_RAW_BASE";
inline constexpr const char* kCatalogAPIBaseEnv = "KOLVANE_CATALOG_API_BASE";
inline constexpr const char* kCatalogWebBaseEnv = "KOLVANE_CATALOG_WEB_BASE";

inline constexpr std::string_view kCatalogUnreachableText = "扩展目录没能读出来。";
inline constexpr std::string_view kCatalogBrokenText = "扩展目录无法读取。";
inline constexpr std::string_view kCatalogTruncatedText = "扩展目录不完整。";
inline constexpr std::string_view kCatalogAddressText = "扩展目录的地址不正确。";
inline constexpr std::string_view kPluginMCPUnreadText = "连接器没能读出来。";
inline constexpr std::string_view kBadRepoText = "插件仓库不正确。";
inline constexpr std::string_view kBadCommitText = "插件版本不正确。";

// ---- Interfaces ----

std::vector<CatalogSource> StoreSources();

// An empty client means DefaultCatalogClient().
base::Result<std::vector<CatalogPlugin>> FetchCatalog(const base::Context& ctx, const CatalogClient& client,
                                                      const std::vector<CatalogSource>& sources);
// Completes plugin in place with its skill descriptions and MCP servers; on an error it stays
// as far as it was completed.
base::Status LoadPluginDetail(const base::Context& ctx, const CatalogClient& client, CatalogPlugin& plugin);

struct PluginDownload {
  std::map<std::string, std::string> Files;  // relative path to bytes
  std::vector<std::string> Skipped;          // left out: larger than kMaxPluginFile
};
base::Result<PluginDownload> DownloadPlugin(const base::Context& ctx, const CatalogClient& client,
                                            const CatalogPlugin& plugin);

std::optional<std::string> PluginPage(const CatalogPlugin& plugin);

// ---- Internal, exposed for tests ----

struct marketEntry {
  std::string Name;
  std::string Description;
  std::string Path;
};
struct pluginManifest {
  std::string Name, DisplayName, Description, Category, Version, License;
};

base::Result<std::string> cleanRepo(std::string_view repo);
base::Result<std::string> cleanCommit(std::string_view commit);
std::optional<std::string> cleanPluginPath(std::string_view path);
base::Result<std::vector<marketEntry>> parseMarketplace(std::string_view text);
// Path to blob SHA-1 of every file.
base::Result<std::map<std::string, std::string>> parseGitTree(std::string_view text);
std::optional<CatalogPlugin> pluginFromTree(const std::string& repo, const std::string& commit, const marketEntry& entry,
                                            const std::map<std::string, std::string>& tree);
bool catalogHidden(std::string_view name, std::string_view path);
std::optional<std::string> skillFolder(std::string_view rel);
base::Result<pluginManifest> parsePluginManifest(std::string_view text);
bool permissiveLicense(std::string_view license);
// "blob <length>\0<bytes>" hashed with SHA-1, lower-case hex.
std::string gitBlobSHA1(std::string_view bytes);
base::Result<std::string> catalogBase(const char* env, std::string_view fallback);

}  // namespace connectors
