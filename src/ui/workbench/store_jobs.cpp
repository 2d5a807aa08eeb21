/*
 * Runs the extension store's slow operations on background tasks and brings their results into the
 * App. A start function checks its guards, marks the work as running, raises a generation number
 * under the lock and hands a task copies of all it needs. The task stores its result only if that
 * number is still current, and takeStoreFetch later moves it into the App and clears the running
 * mark. Tasks touch only the shared box, never the App, so App fields need no lock. If a task
 * can't be started, its mark is undone at once.
 */
#include "workbench/store_jobs.h"

#include <algorithm>

#include "base/utf8.h"
#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "connect/mcp_policy.h"
#include "connect/mcp_settings.h"
#include "store/bots.h"

namespace workbench {

// Each start function copies its limit, so a change affects only jobs started afterwards.
storeLimits storeTimeouts;

catalogFetcherFunc catalogFetcher = [](const base::Context& ctx) {
  return connectors::FetchCatalog(ctx, nullptr, connectors::StoreSources());
};

pluginDownloaderFunc pluginDownloader =
    [](const base::Context& ctx,
       const connectors::CatalogPlugin& p) -> base::Result<std::map<std::string, std::string>> {
  auto got = connectors::DownloadPlugin(ctx, nullptr, p);
  if (!got) return base::Fail(got.error());
  return std::move(got->Files);
};

// LoadPluginDetail fills its argument in place, so it works on a copy. If it fails, the partly
// filled copy is dropped and the caller's plugin is unchanged.
pluginDetailLoaderFunc pluginDetailLoader =
    [](const base::Context& ctx, const connectors::CatalogPlugin& p) -> base::Result<connectors::CatalogPlugin> {
  connectors::CatalogPlugin out = p;
  if (auto st = connectors::LoadPluginDetail(ctx, nullptr, out); !st) return base::Fail(st.error());
  return out;
};

linkOpenerFunc linkOpener = openLinkOS;

remoteLoginFunc remoteLogin = [](const base::Context& ctx, const std::filesystem::path& root,
                                 const linkOpenerFunc& open, const connectors::MCPServer& server) {
  return connectors::LoginRemote(&ctx, root, open, server);
};

bool openableAddress(std::string_view url) {
  // An address that starts with a blank or a dash could be read as something else by the opener.
  if (url.empty() || url.front() != 'h') return false;
  // Blanks, control characters and backslashes are refused anywhere in the address. The bytes are
  // read as unsigned because a signed char would make UTF-8 bytes negative and so count them as
  // control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  return connectors::httpsServer(url) || connectors::allowedAuthURL(url);
}

base::Status openLinkOS(const std::string& url) {
  if (!openableAddress(url)) return base::Fail(std::string(kOpenRefusedText), base::ErrorKind::Invalid);
  return connectors::OpenInSystemBrowser(url);
}

// The check and the creation take no lock, so the first use must not happen on two threads at
// once.
storeShared& storeBox(App& app) {
  if (!app.storeBox) app.storeBox = std::make_shared<storeShared>();
  return *app.storeBox;
}

namespace {
// Tasks capture this shared pointer rather than a reference, so the box lives as long as the last
// task that may write to it.
std::shared_ptr<storeShared> sharedBox(App& app) {
  storeBox(app);
  return app.storeBox;
}
}  // namespace

// Catalog and detail loading don't count as busy. The sign-in name is read without the lock, so
// this belongs on the interface thread.
bool storeBusy(App& app) { return !app.storeJob.empty() || !storeBox(app).storeAuth.empty(); }

bool extensionOn(const App& app, std::string_view id) {
  return std::any_of(app.installedExts.begin(), app.installedExts.end(),
                     [&](const connectors::Extension& e) { return e.ID == id; });
}

// Decides whether the catalog entry lacks details that a further load could supply: a skill whose
// description is blank after trimming, or a listed mcp.json with no servers read from it. A plugin
// with neither skills nor mcp.json is complete as it stands.
bool detailPending(const connectors::CatalogPlugin& plugin) {
  for (const auto& s : plugin.Skills)
    if (base::utf8::TrimSpace(s.Description).empty()) return true;
  bool listsMCP = std::find(plugin.Files.begin(), plugin.Files.end(), "mcp.json") != plugin.Files.end();
  return listsMCP && plugin.Servers.empty();
}

void openExtensionStore(App& app) {
  app.settingsOpen = false;
  app.providerMenuOpen = false;
  app.storeDetail.clear();
  app.storeOpen = true;
  reloadInstalledExts(app);
  // Does nothing once the catalog has been read. After a failed read the ready flag is still
  // false, so reopening the store tries again.
  startStoreCatalog(app);
}

void reloadInstalledExts(App& app) {
  if (app.root.empty()) {
    app.installedExts.clear();
    return;
  }
  auto list = connectors::ReadExtensions(app.root);
  if (!list) {
    // A failed read keeps the previous list and only shows a notice, whereas having no folder
    // empties the list.
    app.storeNotice = std::string(kInstalledUnreadText);
    return;
  }
  app.installedExts = std::move(*list);
}

void pullExtensionChecks(App& app) {
  if (app.root.empty()) return;
  for (auto& [id, cfg] : app.configs) {
    auto bot = store::ReadBot(app.root, id);
    if (!bot) continue;
    cfg.Extensions = bot->Extensions;
    // Only the extension list is copied into the draft, so other unsaved edits survive. A bot
    // whose record can't be read keeps its old values.
    if (auto d = app.configDrafts.find(id); d != app.configDrafts.end()) d->second.Extensions = bot->Extensions;
  }
}

namespace {

// A job's own context: the task's (cancelled when the state closes) bounded by the job's limit.
base::Context jobContext(const base::Context& task, std::chrono::milliseconds limit) {
  // A limit of zero or less means no time limit; the job then ends early only through
  // cancellation.
  return limit.count() > 0 ? task.WithTimeout(limit) : task.WithCancel();
}

}  // namespace

void startStoreCatalog(App& app) {
  if (app.storeCatalogReady || app.storeFetching) return;
  app.storeFetching = true;
  auto box = sharedBox(app);
  int64_t g;
  {
    std::lock_guard lk(box->storeMu);
    // A task that started with 4 finds 5 here after a newer start and drops its result.
    g = ++box->storeGen;
  }
  // The function and the limit are copied here, on the calling thread, so the task never reads the
  // replaceable globals.
  auto fetch = catalogFetcher;
  auto limit = storeTimeouts.catalog;
  bool started = app.tasks.Start([box, g, fetch, limit](const base::Context& task) {
    base::Context ctx = jobContext(task, limit);
    storeFetch out;
    // Set for failures too. Otherwise takeStoreFetch would never clear the fetching flag, and no
    // later fetch could start.
    out.ready = true;
    // Calling an empty std::function throws, so a missing fetcher is turned into an ordinary
    // failure.
    auto got = fetch ? fetch(ctx) : base::Result<std::vector<connectors::CatalogPlugin>>(base::Fail("no fetcher"));
    if (got) out.plugins = std::move(*got);
    else out.err = std::string(kCatalogFailedText);
    ctx.Cancel();
    std::lock_guard lk(box->storeMu);
    if (box->storeGen == g) box->storeResult = std::move(out);
  });
  // Start refuses once the task group is closed. No result will arrive then, so the flag has to be
  // reset here.
  if (!started) app.storeFetching = false;
}

void openStoreDetail(App& app, const connectors::CatalogPlugin& plugin) {
  // Kept values belong to the page they were typed on, also after the store was closed and
  // reopened (which clears storeDetail); any other page starts without them.
  if (app.storeTokens && app.storeTokensFor != plugin.ID) app.storeTokens.reset();
  app.storeDetail = plugin.ID;
  startStoreDetail(app, plugin);
}

void startStoreDetail(App& app, const connectors::CatalogPlugin& plugin) {
  // One detail load runs at a time; a call made during it returns without queueing.
  if (!detailPending(plugin) || app.detailFetching) return;
  app.detailFetching = true;
  auto box = sharedBox(app);
  int64_t g;
  {
    std::lock_guard lk(box->storeMu);
    g = ++box->storeDetailGen;
  }
  auto load = pluginDetailLoader;
  auto limit = storeTimeouts.detail;
  // The plugin is captured by value because the caller's reference may point into the catalog,
  // which can be replaced while the task runs.
  bool started = app.tasks.Start([box, g, load, limit, plugin](const base::Context& task) {
    base::Context ctx = jobContext(task, limit);
    storeDetailFetch out;
    out.ready = true;
    auto got = load ? load(ctx, plugin) : base::Result<connectors::CatalogPlugin>(base::Fail("no loader"));
    if (got) out.plugin = std::move(*got);
    else out.err = std::string(kDetailFailedText);
    ctx.Cancel();
    std::lock_guard lk(box->storeMu);
    if (box->storeDetailGen == g) box->storeDetailResult = std::move(out);
  });
  if (!started) app.detailFetching = false;
}

namespace {

// Starts an add or remove job whose work returns the notice text.
void runStoreJob(App& app, const std::string& id, std::string_view kind, std::string_view progress,
                 std::function<std::string(const base::Context&)> work) {
  // Set before the task starts, so storeBusy turns away a second click immediately.
  app.storeJob = id;
  app.storeNotice = std::string(progress);
  auto box = sharedBox(app);
  int64_t g;
  {
    std::lock_guard lk(box->storeMu);
    g = ++box->storeJobGen;
  }
  // The task may outlive the text behind the view, so it gets its own string.
  std::string k(kind);
  bool started = app.tasks.Start([box, g, id, k, work = std::move(work)](const base::Context& task) {
    // The work runs before the lock is taken, so a long download never blocks the interface
    // thread. An empty text from it means success.
    storeJobFetch out{true, id, k, work(task)};
    std::lock_guard lk(box->storeMu);
    if (box->storeJobGen == g) box->storeJobResult = std::move(out);
  });
  if (!started) {
    app.storeJob.clear();
    app.storeNotice.clear();
  }
}

}  // namespace

void startInstall(App& app, const connectors::CatalogPlugin& plugin) {
  // Installing needs a folder, an idle store and an extension that isn't on the installed list
  // yet.
  if (app.root.empty() || storeBusy(app) || extensionOn(app, plugin.ID)) return;
  auto download = pluginDownloader;
  auto limit = storeTimeouts.add;
  auto root = app.root;
  runStoreJob(app, plugin.ID, "add", kAdding, [download, limit, root, plugin](const base::Context& task) {
    base::Context ctx = jobContext(task, limit);
    auto files = download ? download(ctx, plugin)
                          : base::Result<std::map<std::string, std::string>>(base::Fail("no downloader"));
    // The limit covers only the download. Writing the files afterwards gets no context, so a
    // timeout can't interrupt it halfway.
    ctx.Cancel();
    if (!files) return files.error().message;
    auto st = connectors::InstallExtension(root, plugin.ID, plugin.Name, plugin.Repo, plugin.Path, plugin.Commit,
                                           plugin.Version, *files);
    return st ? std::string() : st.error().message;
  });
}

void startRemove(App& app, const std::string& id) {
  if (app.root.empty() || storeBusy(app) || !extensionOn(app, id)) return;
  auto root = app.root;
  // The context is ignored: a removal that has begun runs to its end, and closing the state waits
  // for it.
  runStoreJob(app, id, "remove", kRemoving, [root, id](const base::Context&) {
    auto st = connectors::RemoveExtension(root, id);
    return st ? std::string() : st.error().message;
  });
}

bool holdLogin(storeShared& box) {
  std::lock_guard lk(box.storeMu);
  // Both conditions are tested under one lock together with the claim, so two threads can't both
  // succeed. storeAuth stays set after the task has released its hold, until takeStoreFetch
  // applies the result, and blocks a new sign-in for that time too.
  if (box.loginHeld || !box.storeAuth.empty()) return false;
  box.loginHeld = true;
  return true;
}

void releaseLogin(storeShared& box) {
  std::lock_guard lk(box.storeMu);
  box.loginHeld = false;
}

void startLogin(App& app, const connectors::MCPServer& server) {
  if (app.root.empty() || storeBusy(app) || !connectors::OffersLogin(server)) return;
  // Done before the hold is taken, so this early return has nothing to release.
  auto resolved = connectors::PrepareLogin(app.root, server);
  if (!resolved) {
    app.storeNotice = resolved.error().message;
    return;
  }
  auto box = sharedBox(app);
  // Fails when a sign-in begun elsewhere has the hold; nothing has been changed yet at this point.
  if (!holdLogin(*box)) return;
  int64_t g;
  {
    std::lock_guard lk(box->storeMu);
    box->storeAuth = server.ID;
    g = ++box->storeAuthGen;
  }
  app.storeNotice = std::string(kSigningIn);
  auto login = remoteLogin;
  auto open = linkOpener;
  auto limit = storeTimeouts.login;
  auto root = app.root;
  std::string id = server.ID;
  connectors::MCPServer target = *resolved;
  bool started = app.tasks.Start([box, g, login, open, limit, root, id, target](const base::Context& task) {
    struct release {
      storeShared* b;
      // Gives the hold back however the task ends, also by an exception. It runs after the block
      // that locks storeMu has closed, which matters because releaseLogin locks the same
      // non-recursive mutex.
      ~release() { releaseLogin(*b); }
    } rel{box.get()};
    base::Context ctx = jobContext(task, limit);
    auto st = login ? login(ctx, root, open, target) : base::Status(base::Fail("no sign-in"));
    std::string text = st ? std::string(kSignedIn) : st.error().message;
    {
      std::lock_guard lk(box->storeMu);
      if (box->storeAuthGen == g) box->storeAuthResult = storeJobFetch{true, id, "login", text};
    }
    ctx.Cancel();
  });
  if (!started) {
    {
      // This lock must end before releaseLogin below, which would otherwise wait for it forever.
      std::lock_guard lk(box->storeMu);
      box->storeAuth.clear();
    }
    releaseLogin(*box);
    app.storeNotice.clear();
  }
}

connectors::MCPServer loginServer(const App& app, const connectors::MCPServer& server) {
  if (app.root.empty()) return server;
  auto resolved = connectors::PrepareLogin(app.root, server);
  // If the server can't be resolved, the given one is used unchanged.
  return resolved ? *resolved : server;
}

void logoutRemote(App& app, const connectors::MCPServer& server) {
  if (app.root.empty() || storeBusy(app)) return;
  // startLogin signs in with the resolved server, so the sign-in is forgotten under the resolved
  // address too. This runs directly on the calling thread, not as a job.
  auto st = connectors::ForgetRemote(app.root, loginServer(app, server).URL);
  if (!st) app.storeNotice = std::string(kLogoutFailedText);
  else app.storeNotice.clear();
}

void takeStoreFetch(App& app, FrameServices& frame) {
  storeFetch cat;
  storeDetailFetch det;
  storeJobFetch job, auth;
  bool reload = false;
  // Results are moved to locals under the lock and applied after it is released. Tasks therefore
  // don't wait for the file reads below, and storeMu can be locked again for the sign-in.
  if (app.storeBox) {
    auto& box = *app.storeBox;
    std::lock_guard lk(box.storeMu);
    // The exchange leaves an empty slot with ready false, so a result is applied exactly once.
    if (box.storeResult.ready) cat = std::exchange(box.storeResult, {});
    if (box.storeDetailResult.ready) det = std::exchange(box.storeDetailResult, {});
    if (box.storeJobResult.ready) job = std::exchange(box.storeJobResult, {});
    if (box.storeAuthResult.ready) auth = std::exchange(box.storeAuthResult, {});
    reload = std::exchange(box.extReload, false);
  }
  if (cat.ready) {
    app.storeFetching = false;
    if (!cat.err.empty()) {
      app.storeCatalogErr = cat.err;
      // The old catalog entries stay, but the cleared flag lets the next startStoreCatalog call
      // try again.
      app.storeCatalogReady = false;
    } else {
      app.storeCatalogErr.clear();
      app.storeCatalog = std::move(cat.plugins);
      app.storeCatalogReady = true;
    }
  }
  if (job.ready) {
    app.storeJob.clear();
    app.storeNotice = job.err;
    // Comes after the job's notice is set, so if the list can't be read, that message replaces it.
    reloadInstalledExts(app);
    if (job.kind == "remove" && job.err.empty()) pullExtensionChecks(app);
  }
  // Handled after the catalog: when both arrive in one frame, the detail goes into the new list
  // instead of being overwritten by it.
  if (det.ready) {
    app.detailFetching = false;
    if (!det.err.empty()) {
      app.storeNotice = det.err;
    } else {
      // Matched by id, since positions may have changed; a plugin no longer in the catalog is
      // dropped.
      for (auto& p : app.storeCatalog)
        if (p.ID == det.plugin.ID) {
          p = std::move(det.plugin);
          break;
        }
    }
  }
  if (auth.ready) {
    {
      std::lock_guard lk(app.storeBox->storeMu);
      app.storeBox->storeAuth.clear();
    }
    app.storeNotice = auth.err;
  }
  // Several requests made before one frame collapse into a single reload.
  if (reload) {
    reloadInstalledExts(app);
    pullExtensionChecks(app);
  }
  // Tasks only fill the box and don't wake the interface, so it looks again every 100 ms while
  // work runs. Checked last, once finished work has cleared its marks, so the polling stops by
  // itself.
  if (app.storeFetching || app.detailFetching || storeBusy(app)) frame.RequestFrame(std::chrono::milliseconds(100));
}

}  // namespace workbench
