// The store's jobs against the fixture plugin host and the local authorisation server: catalog
// reads, details, adding and removing extensions, and the sign-in with its hold.
#include "workbench/store_jobs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <tuple>
#include <thread>

#include "connect/extensions.h"
#include "connect/mcp_auth.h"
#include "connect/mcp_login.h"
#include "connect/mcp_settings.h"
#include "store/bots.h"
#include "testing/catalog_server.h"
#include "testing/node_peer.h"
#include "testing/workbench_harness.h"

namespace workbench {
namespace {

using testing_support::CatalogServer;
using testing_support::WorkbenchHarness;

// Points the catalog at the fixture host for one test and puts the operations back afterwards.
class StoreJobs : public ::testing::Test {
 protected:
  // The addresses and the copies of the operations are in place before the workbench opens, so a
  // test body may replace any of these globals and TearDown still has the originals.
  void SetUp() override {
    setenv(connectors::kCatalogRawBaseEnv, catalog.Base().c_str(), 1);
    setenv(connectors::kCatalogAPIBaseEnv, (catalog.Base() + "/").c_str(), 1);
    setenv(connectors::kCatalogWebBaseEnv, "https://example.org", 1);
    // The order here has to match std::tie in TearDown and the declaration of saved.
    saved = {catalogFetcher, pluginDownloader, pluginDetailLoader, linkOpener, remoteLogin};
    limits = storeTimeouts;
    testing_support::MakeStandardFolder(h.root());
    ASSERT_TRUE(h.Open());
  }
  // The workbench closes first, while the operations the test installed are still in place;
  // restoring them earlier would change globals under an open workbench.
  void TearDown() override {
    h.Close();
    std::tie(catalogFetcher, pluginDownloader, pluginDetailLoader, linkOpener, remoteLogin) = saved;
    storeTimeouts = limits;
    unsetenv(connectors::kCatalogRawBaseEnv);
    unsetenv(connectors::kCatalogAPIBaseEnv);
    unsetenv(connectors::kCatalogWebBaseEnv);
  }
  // Frames until nothing of the store runs (or a minute passed).
  void settle() {
    // 6000 rounds of 10 ms make the minute. Results reach the state through takeStoreFetch on this
    // thread, so waiting without calling it would not do. Tests install lambdas that capture their
    // locals by reference, and those locals are gone before TearDown runs, so a test has to settle
    // its jobs before it returns. FAIL leaves only this function; the test body goes on.
    for (int i = 0; i < 6000; ++i) {
      takeStoreFetch(h.app(), *h.frame);
      App& a = h.app();
      // Four kinds of work can be open: the catalog read, a detail load, an add or remove job, and
      // a sign-in, whose mark lives in the shared box and not in App.
      if (!a.storeFetching && !a.detailFetching && a.storeJob.empty() && storeBox(a).storeAuth.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "store jobs did not finish";
  }
  // The pointer leads into storeCatalog, so look the entry up again after anything that may change
  // the catalog, or copy it. Null when the id is not listed.
  const connectors::CatalogPlugin* plugin(const std::string& id) {
    for (const auto& p : h->storeCatalog)
      if (p.ID == id) return &p;
    return nullptr;
  }
  int treeReads() {
    int n = 0;
    for (const auto& p : catalog.Paths()) n += p.find("/git/trees/") != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so the server declared before the harness outlives it.
  CatalogServer catalog;
  WorkbenchHarness h;
  std::tuple<catalogFetcherFunc, pluginDownloaderFunc, pluginDetailLoaderFunc, linkOpenerFunc, remoteLoginFunc> saved;
  storeLimits limits;
};

TEST_F(StoreJobs, CatalogIsReadOnceAndAFailureIsReadAgainOnTheNextOpening) {
  // Atomic because the fetcher runs away from the test's thread while the test goes on.
  std::atomic<int> calls{0};
  // A copy of the operation, so that the replacement can forward to it without calling itself.
  auto real = catalogFetcher;
  catalogFetcher = [&](const base::Context& ctx) -> base::Result<std::vector<connectors::CatalogPlugin>> {
    // Only the first read fails; the second goes through to the fixture host.
    if (calls++ == 0) return base::Fail("offline");
    return real(ctx);
  };
  openExtensionStore(h.app());
  EXPECT_TRUE(h->storeOpen);
  openExtensionStore(h.app());  // a read is running: no second one
  settle();
  EXPECT_EQ(calls, 1);
  // The notice is the store's own sentence; the cause "offline" does not reach the user.
  EXPECT_EQ(h->storeCatalogErr, "目录没能读出来。");
  // Staying not ready is what lets the next opening read again, while a ready catalog is kept.
  EXPECT_FALSE(h->storeCatalogReady);

  openExtensionStore(h.app());
  settle();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(h->storeCatalogReady);
  EXPECT_EQ(h->storeCatalogErr, "");
  ASSERT_NE(plugin("alpha"), nullptr);
  ASSERT_NE(plugin("beta"), nullptr);

  openExtensionStore(h.app());  // read already: nothing more
  settle();
  EXPECT_EQ(calls, 2);
}

TEST_F(StoreJobs, WhileAJobRunsTheFrameAsksForAnotherWithin100ms) {
  std::promise<void> gate;
  // A shared future can be copied along with the lambda that holds it, which a plain future
  // cannot. The fetcher calls wait and not get, so a promise destroyed by an early return of the
  // test also lets it go on.
  auto wait = gate.get_future().share();
  catalogFetcher = [wait](const base::Context&) -> base::Result<std::vector<connectors::CatalogPlugin>> {
    wait.wait();
    return std::vector<connectors::CatalogPlugin>{};
  };
  openExtensionStore(h.app());
  // Emptied first, so that the single request counted below comes from this one takeStoreFetch.
  h.frame->TakeRequests();
  takeStoreFetch(h.app(), *h.frame);
  auto asked = h.frame->TakeRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::chrono::milliseconds(100));
  gate.set_value();
  settle();
  // The calls inside settle may have asked for frames as well; they are cleared before the idle
  // call is checked.
  h.frame->TakeRequests();
  takeStoreFetch(h.app(), *h.frame);
  EXPECT_TRUE(h.frame->TakeRequests().empty());
}

TEST_F(StoreJobs, DetailsCompleteTheCatalogEntryAndAreSkippedWhenNothingIsMissing) {
  openExtensionStore(h.app());
  settle();
  const auto* alpha = plugin("alpha");
  ASSERT_NE(alpha, nullptr);
  // The catalog read alone leaves parts of the entry open, otherwise the load below would have
  // nothing to do.
  ASSERT_TRUE(detailPending(*alpha));
  openStoreDetail(h.app(), *alpha);
  EXPECT_EQ(h->storeDetail, "alpha");
  settle();
  // Looked up afresh, because the finished load has changed the catalog since the first look-up.
  alpha = plugin("alpha");
  EXPECT_FALSE(detailPending(*alpha));
  EXPECT_FALSE(alpha->Servers.empty());
  for (const auto& s : alpha->Skills) EXPECT_FALSE(s.Description.empty()) << s.Name;

  // Nothing missing: no load starts.
  int loads = 0;
  // Counts calls of the loader. The total of 1 checked further down belongs to the stray entry,
  // which shows that the complete alpha never reached it.
  pluginDetailLoader = [&](const base::Context&, const connectors::CatalogPlugin& p) {
    ++loads;
    return base::Result<connectors::CatalogPlugin>(p);
  };
  startStoreDetail(h.app(), *alpha);
  EXPECT_FALSE(h->detailFetching);

  // A completed entry the catalog lacks changes nothing but the running flag.
  connectors::CatalogPlugin stray;
  stray.ID = "stray";
  // One listed file is enough for a load to start, as the running flag shows below.
  stray.Files = {"mcp.json"};
  auto before = h->storeCatalog.size();
  startStoreDetail(h.app(), stray);
  EXPECT_TRUE(h->detailFetching);
  settle();
  EXPECT_EQ(loads, 1);
  // A result whose id is not in the catalog is dropped and not appended.
  EXPECT_EQ(h->storeCatalog.size(), before);
  EXPECT_EQ(plugin("stray"), nullptr);

  // The stray entry can be used once more because nothing of its first load was kept.
  pluginDetailLoader = [](const base::Context&, const connectors::CatalogPlugin&) {
    return base::Result<connectors::CatalogPlugin>(base::Fail("broken"));
  };
  startStoreDetail(h.app(), stray);
  settle();
  EXPECT_EQ(h->storeNotice, "详情没能读出来。");
}

TEST_F(StoreJobs, AddingWritesTheFilesByTheirHashesAndRemovingTakesThemAndTheBotsEntryAway) {
  openExtensionStore(h.app());
  settle();
  const auto* alpha = plugin("alpha");
  ASSERT_NE(alpha, nullptr);
  // A copy, since the checks further down need the file list and hashes whatever happens to the
  // catalog meanwhile.
  connectors::CatalogPlugin p = *alpha;

  startInstall(h.app(), p);
  // The job is marked before startInstall returns; that mark is what turns the remove below away.
  EXPECT_EQ(h->storeJob, "alpha");
  EXPECT_EQ(h->storeNotice, "正在添加…");
  startRemove(h.app(), "alpha");  // a job runs: ignored
  settle();
  EXPECT_EQ(h->storeNotice, "");
  // Still on after settling, so the ignored remove was not queued for later either.
  ASSERT_TRUE(extensionOn(h.app(), "alpha"));
  const auto dir = h.root() / "extensions" / "alpha";
  ASSERT_FALSE(p.Files.empty());
  for (const auto& rel : p.Files) {
    auto bytes = testing_support::ReadFile(dir / rel);
    // Compares the bytes on disk with the git blob hash the catalog gave for that path. A file
    // without a hash makes at() throw, which fails the test.
    EXPECT_EQ(testing_support::GitBlobSHA1(bytes), p.Blobs.at(rel)) << rel;
  }
  auto listed = connectors::ReadExtensions(h.root());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Source, "cursor/plugins");
  EXPECT_EQ((*listed)[0].Commit, std::string(connectors::kStoreCommit));

  // Installed already: a second add starts nothing.
  startInstall(h.app(), p);
  // Checked without settling: the refusal happens inside the call itself.
  EXPECT_EQ(h->storeJob, "");

  // Enabled for a bot through the bot editor's commit (the per-bot writer lock).
  h->draftConfig("bot-alpha").Extensions.push_back("alpha");
  ASSERT_TRUE(h->commitCatalog("bot-alpha"));
  auto bot = store::ReadBot(h.root(), "bot-alpha");
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->Extensions, std::vector<std::string>{"alpha"});

  startRemove(h.app(), "alpha");
  EXPECT_EQ(h->storeNotice, "正在移除…");
  settle();
  EXPECT_EQ(h->storeNotice, "");
  EXPECT_FALSE(extensionOn(h.app(), "alpha"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Read from disk again, as the earlier value is a copy made before the removal.
  bot = store::ReadBot(h.root(), "bot-alpha");
  ASSERT_TRUE(bot);
  EXPECT_TRUE(bot->Extensions.empty());
  // The committed configuration and the draft follow the file.
  EXPECT_TRUE(h->configs.at("bot-alpha").Extensions.empty());
  // A draft that still listed the extension could bring it back with the bot's next commit.
  EXPECT_TRUE(h->draftConfig("bot-alpha").Extensions.empty());
}

TEST_F(StoreJobs, AFileThatDoesNotMatchItsHashInstallsNothing) {
  openExtensionStore(h.app());
  settle();
  ASSERT_NE(plugin("alpha"), nullptr);
  connectors::CatalogPlugin p = *plugin("alpha");
  // Only mcp.json is altered, and only after the catalog was read, so p still carries the hash of
  // the original bytes.
  catalog.Corrupt(std::string("cursor/plugins/") + std::string(connectors::kStoreCommit) + "/plugins/alpha/mcp.json",
                  "{}");
  startInstall(h.app(), p);
  settle();
  EXPECT_NE(h->storeNotice, "");
  EXPECT_FALSE(extensionOn(h.app(), "alpha"));
  // One bad file is enough: no folder is left behind, even for files that did match.
  EXPECT_FALSE(std::filesystem::exists(h.root() / "extensions" / "alpha"));
}

TEST_F(StoreJobs, WithoutADataFolderNothingStartsAndTheInstalledListIsEmpty) {
  App& a = h.app();
  // Put in by hand so that the reload at the end has something to clear.
  a.installedExts.push_back({"x", "", "cursor/plugins", ".", "abc", ""});
  auto keep = a.root;
  a.root.clear();
  connectors::CatalogPlugin p;
  p.ID = "y";
  startInstall(a, p);
  startRemove(a, "x");
  connectors::MCPServer s;
  s.ID = "s";
  s.URL = "https://mcp.example.com/mcp";
  // A server with the same fields does start a sign-in in the next test, so here it is the empty
  // root that stops it.
  s.FromPlugin = true;
  startLogin(a, s);
  logoutRemote(a, s);
  EXPECT_EQ(a.storeJob, "");
  EXPECT_EQ(storeBox(a).storeAuth, "");
  EXPECT_EQ(a.storeNotice, "");
  reloadInstalledExts(a);
  EXPECT_TRUE(a.installedExts.empty());
  // The root goes back before TearDown closes the workbench.
  a.root = keep;
}

TEST_F(StoreJobs, OneSignInAtATimeAcrossTheStoreAndTheTool) {
  connectors::MCPServer s;
  s.ID = "remote";
  s.URL = "https://mcp.example.com/mcp";
  s.FromPlugin = true;
  int logins = 0;
  // Stands in for the whole sign-in and fails at once, so no link is opened.
  remoteLogin = [&](const base::Context&, const std::filesystem::path&, const linkOpenerFunc&,
                    const connectors::MCPServer&) {
    ++logins;
    return base::Status(base::Fail("没能开始登录。"));
  };
  auto& box = storeBox(h.app());
  // holdLogin answers true to the one who gets the hold and false to others until releaseLogin.
  ASSERT_TRUE(holdLogin(box));  // the tool's sign-in
  // A marker: a sign-in that is turned away must leave the notice untouched.
  h->storeNotice = "之前的";
  startLogin(h.app(), s);
  EXPECT_EQ(h->storeNotice, "之前的");
  EXPECT_EQ(box.storeAuth, "");
  releaseLogin(box);

  startLogin(h.app(), s);
  EXPECT_EQ(h->storeNotice, "正在登录…");
  EXPECT_FALSE(holdLogin(box));  // the store's sign-in holds
  settle();
  EXPECT_EQ(logins, 1);
  // Here the error's own message becomes the notice, unlike the fixed sentences for a failed
  // catalog or detail read.
  EXPECT_EQ(h->storeNotice, "没能开始登录。");
  // A failed sign-in gives the hold back too; otherwise no later one could start.
  EXPECT_TRUE(holdLogin(box));  // released
  releaseLogin(box);
}

TEST(StoreOpener, OnlyHttpsOrLoopbackHttpReachesTheDesktop) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://github.com/cursor/plugins/tree/abc/plugins/alpha", true},
      {"http://127.0.0.1:17321/callback", true},
      {"http://localhost/x", true},
      {"http://[::1]:8080/", true},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///nohost", false},
      {"--help", false},
      {" https://github.com/", false},
      {"https://github.com/a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openableAddress(c.url), c.ok) << c.url;
  // The same rule holds on the path to the desktop, and the refusal comes back as an error with
  // its fixed text.
  auto st = openLinkOS("file:///etc/passwd");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, std::string(kOpenRefusedText));
}

}  // namespace
}  // namespace workbench
