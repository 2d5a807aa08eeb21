#pragma once
// The extension store's slow work: reading the catalog, completing one plugin, adding and removing
// an extension, signing in to a connector. Each runs on a task of its own and leaves its result in
// a one-slot box under storeMu; takeStoreFetch applies the slots on the interface thread at the
// start of every frame. The sign-in hold is shared with the chat's install tool, so at most one
// sign-in (one authorisation page, one loopback callback) runs at a time.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/extension_fetch.h"
#include "connect/mcp_server.h"
#include "workbench/app.h"
#include "workbench/frame.h"

namespace workbench {

inline constexpr std::string_view kAdding = "正在添加…";
inline constexpr std::string_view kRemoving = "正在移除…";
inline constexpr std::string_view kSigningIn = "正在登录…";
inline constexpr std::string_view kSignedIn = "已登录。";
inline constexpr std::string_view kCatalogFailedText = "目录没能读出来。";
inline constexpr std::string_view kDetailFailedText = "详情没能读出来。";
inline constexpr std::string_view kInstalledUnreadText = "已添加的扩展没能读出来。";
inline constexpr std::string_view kLogoutFailedText = "登录状态没能保存。";
inline constexpr std::string_view kOpenRefusedText = "只能打开 https 网址或本机的 http 网址。";

// Time limits of the jobs; tests shorten them.
struct storeLimits {
  std::chrono::milliseconds catalog{30'000};
  std::chrono::milliseconds detail{30'000};
  std::chrono::milliseconds add{120'000};
  std::chrono::milliseconds login{180'000};
};
extern storeLimits storeTimeouts;

struct storeFetch {
  bool ready = false;
  std::vector<connectors::CatalogPlugin> plugins;
  std::string err;
};
struct storeDetailFetch {
  bool ready = false;
  connectors::CatalogPlugin plugin;
  std::string err;
};
struct storeJobFetch {
  bool ready = false;
  std::string id;
  std::string kind;  // "add", "remove" or "login"
  std::string err;   // the notice to show afterwards
};

// Shared by the interface thread, the store's job tasks and the install tool's task.
struct storeShared {
  std::mutex storeMu;
  // Everything below is guarded by storeMu. storeAuth is written only under the lock; the
  // interface thread, its only writer, may read it without.
  std::string storeAuth;
  int64_t storeGen = 0, storeDetailGen = 0, storeJobGen = 0, storeAuthGen = 0;
  storeFetch storeResult;
  storeDetailFetch storeDetailResult;
  storeJobFetch storeJobResult;
  storeJobFetch storeAuthResult;
  bool extReload = false;
  bool loginHeld = false;
};

// The replaceable operations through which the jobs reach the network, the browser and the
// sign-in. Set before the store is used (tests replace them).
using catalogFetcherFunc = std::function<base::Result<std::vector<connectors::CatalogPlugin>>(const base::Context&)>;
using pluginDownloaderFunc = std::function<base::Result<std::map<std::string, std::string>>(
    const base::Context&, const connectors::CatalogPlugin&)>;
using pluginDetailLoaderFunc =
    std::function<base::Result<connectors::CatalogPlugin>(const base::Context&, const connectors::CatalogPlugin&)>;
using linkOpenerFunc = std::function<base::Status(const std::string& url)>;
using remoteLoginFunc = std::function<base::Status(const base::Context&, const std::filesystem::path& root,
                                                   const linkOpenerFunc& open, const connectors::MCPServer&)>;
extern catalogFetcherFunc catalogFetcher;
extern pluginDownloaderFunc pluginDownloader;
extern pluginDetailLoaderFunc pluginDetailLoader;
extern linkOpenerFunc linkOpener;
extern remoteLoginFunc remoteLogin;

// Whether an address may be handed to the desktop's opener: an absolute https address with a
// host, or http to a loopback host.
bool openableAddress(std::string_view url);
// The default opener: refuses any other address (nothing is started), else xdg-open by argv.
base::Status openLinkOS(const std::string& url);

// The store's shared box, made on first use.
storeShared& storeBox(App& app);

void openExtensionStore(App& app);
void takeStoreFetch(App& app, FrameServices& frame);
void reloadInstalledExts(App& app);
void pullExtensionChecks(App& app);
void startStoreCatalog(App& app);
void startStoreDetail(App& app, const connectors::CatalogPlugin& plugin);
void startInstall(App& app, const connectors::CatalogPlugin& plugin);
void startRemove(App& app, const std::string& id);
void startLogin(App& app, const connectors::MCPServer& server);
void logoutRemote(App& app, const connectors::MCPServer& server);
connectors::MCPServer loginServer(const App& app, const connectors::MCPServer& server);
// Safe from any thread.
bool holdLogin(storeShared& box);
void releaseLogin(storeShared& box);
bool extensionOn(const App& app, std::string_view id);
bool detailPending(const connectors::CatalogPlugin& plugin);
// A store job (add or remove) or a store sign-in runs: the store's buttons do nothing meanwhile.
bool storeBusy(App& app);
// Opens an extension's detail page (a catalog card or an installed row was clicked).
void openStoreDetail(App& app, const connectors::CatalogPlugin& plugin);

}  // namespace workbench
