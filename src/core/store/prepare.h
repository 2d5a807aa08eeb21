#pragma once
// Makes a data folder ready at start-up: the folder structure, the conversion of the older files
// at the top of the folder (provider catalog and keys, skill catalog, MCP catalog), the default
// settings.json and providers.json, and the links to the user's skill folders. Every step is a
// no-op on a folder already in the current layout, so it runs on every start-up.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/providers.h"

namespace store {

namespace fs = std::filesystem;

// Exactly what a missing settings.json becomes.
inline constexpr std::string_view kDefaultSettings = "{\n  \"preventSleep\": false\n}\n";
// The built-in providers document: what a missing providers.json becomes, and the base list of
// the conversion of older provider files.
extern const std::string_view kBuiltinProvidersDoc;

inline constexpr std::string_view kProviderCatalogBrokenText = "providers/catalog.json 无法读取。";
inline constexpr std::string_view kProviderSecretsBrokenText = "providers/secrets.json 无法读取。";
inline constexpr std::string_view kSkillsCatalogBrokenText = "skills/catalog.json 无法读取。";
inline constexpr std::string_view kSkillsCatalogInUseText =
    "skills/catalog.json 里还有技能链接，先改成 skills/ 下的文件夹。";
inline constexpr std::string_view kMCPCatalogBrokenText = "mcp/catalog.json 无法读取。";
inline constexpr std::string_view kMCPBrokenText = "mcp.json 无法读取。";

base::Status Prepare(const fs::path& root);

inline constexpr std::string_view kFolderInUseText = "另一个 Kolvane 正在用这个数据文件夹：";

// Holds the data folder for this process until it ends (an exclusive lock on the folder itself):
// a second program on the same folder, one the single-instance check did not see (started from
// another session), is refused instead of writing the same files and line ids. The folder is made
// when missing; one that cannot be opened is left to Prepare to report.
base::Status HoldFolder(const fs::path& root);

// The seven built-in providers as read-only views, in order, without keys or models.
base::Result<std::vector<ProviderInfo>> BuiltinProviders();

// Creates path with text only when nothing of that name exists, atomically (never a partial file
// under that name).
base::Status writeNew(const fs::path& path, std::string_view text, mode_t mode);
// Removes the folder with everything in it when it holds nothing but hidden entries.
base::Status removeDirIfOnlyHidden(const fs::path& dir);

// ---- Conversions of older files ----------------------------------------------------------------

base::Status migrateProviders(const fs::path& root);
// The providers.json list after folding in the older catalog and keys.
std::vector<providerEntry> mergeProviders(bool haveCurrent, const std::vector<providerEntry>& current,
                                          bool haveCatalog, const std::vector<providerEntry>& catalog,
                                          const std::map<std::string, std::string>& keys);
base::Status migrateSkillsCatalog(const fs::path& root);
base::Status migrateMCP(const fs::path& root);
base::Status dropEmptyDashscope(const fs::path& root);

}  // namespace store
