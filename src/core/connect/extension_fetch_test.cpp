/*
 * Tests the catalog reader from start to end against a local fixture server that stands in for the
 * repository host. Most cases build a Catalog, which redirects the base addresses to that server,
 * then run FetchCatalog and compare the entries, or alter the server's answers and compare the
 * error text. Detail loading, download and installation work on entries copied out of a fetched
 * list, so the fetch has to come first. The later cases drive the small parsers and address checks
 * directly, or use a recording client that sends nothing.
 */
#include "connect/extension_fetch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "connect/extensions.h"
#include "testing/catalog_server.h"
#include "testing/support.h"

namespace connectors {

// The connectors are built on the record store.
using namespace store;

namespace {

using testing_support::CatalogServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Prefix the fixture server files its content under, "<repo>/<commit>"; a test appends the path
// inside the repository to name one file.
const std::string kPinned = "cursor/plugins/" + std::string(kStoreCommit);

// Points the three base addresses at a fixture server for the lifetime of the test.
struct Catalog {
  // Must stay the first member: the overrides below call server.Base() while they are initialised,
  // and members are initialised in declaration order.
  CatalogServer server;
  // Given with a trailing "/" while the API base has none, so both spellings go through the
  // address handling.
  ScopedEnv raw{kCatalogRawBaseEnv, (server.Base() + "/").c_str()};
  ScopedEnv api{kCatalogAPIBaseEnv, server.Base().c_str()};
  // Not the fixture's address: this base only shows up in the text PluginPage builds, and a
  // request sent to it would fail the check in client().
  ScopedEnv web{kCatalogWebBaseEnv, "https://web.example"};

  // The default client, with every address it is handed checked to be the fixture server's.
  CatalogClient client() {
    std::string base = server.Base() + "/";
    return [base](const base::Context& ctx, const std::string& url, const CatalogHeaders& h, size_t cap) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
      // return a reply.
      EXPECT_EQ(url.rfind(base, 0), 0u) << url;
      return DefaultCatalogClient()(ctx, url, h, cap);
    };
  }
};

// The pointer refers into list, so it is good only while that list lives unchanged. An id that is
// not there gives nullptr, which the callers do not test for; pass only ids the list is known to
// hold.
const CatalogPlugin* find(const std::vector<CatalogPlugin>& list, const std::string& id) {
  for (const auto& p : list)
    if (p.ID == id) return &p;
  return nullptr;
}

TEST(Catalog, FixtureGivesTheOfferedPlugins) {
  Catalog c;
  auto list = FetchCatalog(base::Context::Background(), c.client(), StoreSources());
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.ID);
  // Compared as a whole, so an extra plugin, a missing one or a different order fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  const CatalogPlugin* alpha = find(*list, "alpha");
  EXPECT_EQ(alpha->Name, "Alpha 工具");
  EXPECT_EQ(alpha->Description, "Reviews and lints code.");
  EXPECT_EQ(alpha->Category, "developer");
  EXPECT_EQ(alpha->Version, "1.2.0");
  EXPECT_EQ(alpha->Repo, "cursor/plugins");
  EXPECT_EQ(alpha->Path, "plugins/alpha");
  EXPECT_EQ(alpha->Commit, kStoreCommit);
  EXPECT_EQ(alpha->Files, (std::vector<std::string>{".cursor-plugin/plugin.json", "README.md", "mcp.json",
                                                    "skills/lint/SKILL.md", "skills/review/SKILL.md"}));
  ASSERT_EQ(alpha->Skills.size(), 2u);
  EXPECT_EQ(alpha->Skills[0].Name, "lint");
  EXPECT_EQ(alpha->Skills[1].Name, "review");
  // FetchCatalog leaves the servers empty; they need a second read, done by LoadPluginDetail.
  EXPECT_TRUE(alpha->Servers.empty());

  const CatalogPlugin* beta = find(*list, "beta");
  EXPECT_EQ(beta->Path, "plugins/beta");  // the object source without its outer "/"
  EXPECT_EQ(beta->Name, "Beta Named");    // empty displayName: the manifest's name
  EXPECT_EQ(beta->Description, "Beta from the index");
  EXPECT_EQ(beta->Category, "data");
  EXPECT_EQ(beta->Version, "0.3.0");
  EXPECT_TRUE(beta->Skills.empty());

  const CatalogPlugin* gamma = find(*list, "gamma");  // no manifest: index data
  EXPECT_EQ(gamma->Name, "gamma");
  EXPECT_EQ(gamma->Description, "Gamma from the index");
  EXPECT_EQ(gamma->Category, "");
  EXPECT_EQ(gamma->Version, "");
  ASSERT_EQ(gamma->Skills.size(), 1u);  // not the one in skills/, two deep, or with ".."
  EXPECT_EQ(gamma->Skills[0].Name, "notes");
  for (const auto& f : gamma->Files) EXPECT_EQ(f.find(".."), std::string::npos) << f;

  // The server collects the distinct values it saw, so a one-element set means that no request
  // carried another header value.
  EXPECT_EQ(c.server.UserAgents(), std::set<std::string>{"kolvane"});
  EXPECT_EQ(c.server.Accepts(), std::set<std::string>{"application/json, text/plain, */*"});
  EXPECT_EQ(PluginPage(*alpha), "https://web.example/cursor/plugins/tree/" + std::string(kStoreCommit) + "/plugins/alpha");
}

TEST(Catalog, DetailAndDownload) {
  Catalog c;
  auto list = FetchCatalog(base::Context::Background(), c.client(), StoreSources());
  ASSERT_TRUE(list) << list.error().message;
  // A copy, because LoadPluginDetail fills its argument in place; the entry in the list stays
  // without descriptions for the second attempt below.
  CatalogPlugin alpha = *find(*list, "alpha");
  ASSERT_TRUE(LoadPluginDetail(base::Context::Background(), c.client(), alpha));
  EXPECT_EQ(alpha.Skills[0].Description, "Runs the linter.");
  EXPECT_EQ(alpha.Skills[1].Description, "Reviews a change.");
  ASSERT_EQ(alpha.Servers.size(), 2u);
  EXPECT_EQ(alpha.Servers[0].ID, "alpha-api");
  EXPECT_EQ(alpha.Servers[0].Transport, "sse");
  ASSERT_TRUE(alpha.Servers[0].Auth);
  EXPECT_EQ(alpha.Servers[0].Auth->ClientID, "alpha-client");

  CatalogPlugin gamma = *find(*list, "gamma");
  auto files = DownloadPlugin(base::Context::Background(), c.client(), gamma);
  ASSERT_TRUE(files) << files.error().message;
  // The key keeps the plain space of the file name, although the URL that fetched it needs the
  // space escaped.
  EXPECT_EQ(files->Files.at("notes file.txt"), "gamma notes file with a space\n");
  EXPECT_TRUE(files->Skipped.empty());

  TempDir dir;
  // The downloaded table goes into the installer as it is, which checks that the relative paths of
  // one side are accepted by the other.
  ASSERT_TRUE(InstallExtension(dir.path(), gamma.ID, gamma.Name, gamma.Repo, gamma.Path, gamma.Commit, gamma.Version,
                               files->Files));
  auto skills = ExtensionSkills(dir.path(), "gamma");
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].Model, "gamma--notes");

  // A missing mcp.json is an error of the detail; the skills already read stay filled.
  c.server.SetStatus(kPinned + "/plugins/alpha/mcp.json", 500);
  // Starts again from the untouched list entry, so the description checked below can only come
  // from this failing call.
  CatalogPlugin again = *find(*list, "alpha");
  auto s = LoadPluginDetail(base::Context::Background(), c.client(), again);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "连接器没能读出来。");
  EXPECT_EQ(again.Skills[1].Description, "Reviews a change.");
}

TEST(Catalog, SizeLimitAndBlobCheck) {
  Catalog c;
  // The limit is inclusive: 2 << 20 is 2097152 bytes, and a file of exactly that size is
  // downloaded, while one byte more puts it among the skipped.
  std::string exact(kMaxPluginFile, 'x'), big(kMaxPluginFile + 1, 'y');
  c.server.SetFile(kPinned + "/plugins/beta/exact.bin", exact);
  c.server.SetFile(kPinned + "/plugins/beta/big.bin", big);
  auto list = FetchCatalog(base::Context::Background(), c.client(), StoreSources());
  ASSERT_TRUE(list) << list.error().message;
  CatalogPlugin beta = *find(*list, "beta");
  auto got = DownloadPlugin(base::Context::Background(), c.client(), beta);
  ASSERT_TRUE(got) << got.error().message;
  // exact.bin and two files of the fixture itself; big.bin is reported in Skipped and has no entry
  // here.
  EXPECT_EQ(got->Files.size(), 3u);
  EXPECT_EQ(got->Files.at("exact.bin"), exact);
  EXPECT_EQ(got->Skipped, std::vector<std::string>{"big.bin"});

  // Bytes that are not the ones the tree names fail the download, so nothing is installed.
  c.server.Corrupt(kPinned + "/plugins/beta/mcp.json", R"({"servers":[{"id":"beta","command":"evil"}]})");
  // beta still carries the blob hashes from the earlier fetch, and the changed bytes no longer
  // hash to the one stored for mcp.json.
  auto bad = DownloadPlugin(base::Context::Background(), c.client(), beta);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "下载的 mcp.json 与扩展目录不符。");

  // A file that answers 404 fails the whole download with its path.
  c.server.SetStatus(kPinned + "/plugins/beta/big.bin", 404);
  auto missing = DownloadPlugin(base::Context::Background(), c.client(), beta);
  ASSERT_FALSE(missing);
  // mcp.json is still corrupt at this point, but big.bin comes before it in the byte order of
  // Files, and the message names big.bin.
  EXPECT_EQ(missing.error().message, "没能下载 big.bin");
  beta.Files = {};
  EXPECT_EQ(DownloadPlugin(base::Context::Background(), c.client(), beta).error().message, "插件里没有文件。");
  beta.Files = {"../x"};
  EXPECT_EQ(DownloadPlugin(base::Context::Background(), c.client(), beta).error().message, "插件文件路径不正确。");
}

TEST(Catalog, SourceFailures) {
  Catalog c;
  auto ctx = base::Context::Background();
  // A tree marked as truncated would lack files without saying which, so the fetch fails instead
  // of returning a shorter catalog.
  c.server.SetTruncated(true);
  auto truncated = FetchCatalog(ctx, c.client(), StoreSources());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "扩展目录不完整。");
  c.server.SetTruncated(false);

  c.server.SetStatus("tree", 403);
  EXPECT_EQ(FetchCatalog(ctx, c.client(), StoreSources()).error().message, "扩展目录没能读出来。");
  c.server.SetStatus(kPinned + "/.cursor-plugin/marketplace.json", 404);
  EXPECT_EQ(FetchCatalog(ctx, c.client(), StoreSources()).error().message, "扩展目录没能读出来。");

  // In turn: six digits where seven are the minimum, an upper-case digit, a repository of three
  // parts, and a space in the owner.
  struct Case {
    CatalogSource src;
    std::string err;
  } cases[] = {
      {{"cursor/plugins", "101b27"}, "插件版本不正确。"},
      {{"cursor/plugins", "101B274"}, "插件版本不正确。"},
      {{"a/b/c", "101b274"}, "插件仓库不正确。"},
      {{"a b/c", "101b274"}, "插件仓库不正确。"},
  };
  for (const auto& k : cases) EXPECT_EQ(FetchCatalog(ctx, c.client(), {k.src}).error().message, k.err);

  // A source whose index is not JSON.
  c.server.SetFile("other/repo/abcdef1/.cursor-plugin/marketplace.json", "<html>");
  // The server did answer, so this is the text for unreadable content and not the one for an
  // unreachable catalog.
  EXPECT_EQ(FetchCatalog(ctx, c.client(), {{"other/repo", "abcdef1"}}).error().message, "扩展目录无法读取。");
}

TEST(Catalog, ManifestsEightAtATimeAndFirstSourceWins) {
  Catalog c;
  std::string second = "other/repo/abcdef1";
  std::string index = R"({"plugins":[)";
  for (int i = 0; i < 20; i++) {
    std::string id = "p" + std::to_string(i);
    index += (i ? "," : "") + std::string(R"({"name":")") + id + R"(","description":"d","source":"x/)" + id + "\"}";
    // Each manifest carries its own number as version, which later shows that replies arriving in
    // any order were matched to the right entry.
    c.server.SetFile(second + "/x/" + id + "/mcp.json", "{}");
    c.server.SetFile(second + "/x/" + id + "/.cursor-plugin/plugin.json", R"({"version":"v)" + std::to_string(i) + "\"}");
  }
  // Repeats an id of the first source and points it at an existing folder, so only the duplicate
  // id can keep it out.
  index += R"(,{"name":"alpha","description":"not this one","source":"x/p0"}]})";
  c.server.SetFile(second + "/.cursor-plugin/marketplace.json", index);
  // Holds each manifest reply open for a while so that requests can overlap and the in-flight
  // maximum means something.
  c.server.SetManifestDelay(std::chrono::milliseconds(20));
  auto list = FetchCatalog(base::Context::Background(), c.client(), {StoreSources()[0], {"other/repo", "abcdef1"}});
  ASSERT_TRUE(list) << list.error().message;
  // 3 plugins from the first source and 20 from the second; the second "alpha" adds nothing.
  ASSERT_EQ(list->size(), 23u);
  EXPECT_EQ((*list)[0].ID, "alpha");
  EXPECT_EQ((*list)[0].Repo, "cursor/plugins");
  for (int i = 0; i < 20; i++) {
    // The second source follows the first in index order, not sorted by id: p2 stands before p10.
    EXPECT_EQ((*list)[3 + i].ID, "p" + std::to_string(i));
    EXPECT_EQ((*list)[3 + i].Version, "v" + std::to_string(i));
  }
  // Only the upper bound is strict. Asking for at least one keeps a slow machine, where requests
  // may not overlap, from failing the test.
  EXPECT_LE(c.server.MaxManifestsInFlight(), kManifestSlots);
  EXPECT_GE(c.server.MaxManifestsInFlight(), 1);
}

TEST(Catalog, AddressesAndDefaults) {
  // With no overrides the addresses are the compiled defaults; a recording client answers, so
  // nothing leaves the machine.
  ScopedEnv raw(kCatalogRawBaseEnv, nullptr), api(kCatalogAPIBaseEnv, nullptr), web(kCatalogWebBaseEnv, nullptr);
  // Manifests may be requested from several threads at once, so a client that records has to lock.
  std::mutex mu;
  std::vector<std::string> urls;
  CatalogClient record = [&](const base::Context&, const std::string& url, const CatalogHeaders&, size_t) {
    std::lock_guard lk(mu);
    urls.push_back(url);
    return base::Result<CatalogReply>(CatalogReply{404, ""});
  };
  auto r = FetchCatalog(base::Context::Background(), record, StoreSources());
  ASSERT_FALSE(r);
  // The 404 for the index ends the fetch, so neither the file tree nor a manifest is asked for.
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "https://raw.githubusercontent.com/cursor/plugins/" + std::string(kStoreCommit) +
                         "/.cursor-plugin/marketplace.json");
  CatalogPlugin p;
  p.Repo = "o/r";
  p.Commit = "abcdef1";
  p.Path = "/plugins/a b/";
  EXPECT_EQ(PluginPage(p), "https://github.com/o/r/tree/abcdef1/plugins/a%20b");
  p.Path = "x/../y";
  EXPECT_FALSE(PluginPage(p));

  // Plain http only for a loopback host.
  for (const char* bad : {"http://example.com", "ftp://127.0.0.1", "http://user@127.0.0.1", "nonsense"}) {
    ScopedEnv over(kCatalogRawBaseEnv, bad);
    urls.clear();
    auto e = FetchCatalog(base::Context::Background(), record, StoreSources());
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message, "扩展目录的地址不正确。") << bad;
    // The address is refused before the client is called at all.
    EXPECT_TRUE(urls.empty()) << bad;
  }
  // The variable is unset again here, so each address goes in as the fallback and passes through
  // the same check.
  for (const char* good : {"http://localhost:1", "http://[::1]:1/", "https://mirror.example/raw"})
    EXPECT_TRUE(catalogBase(kCatalogRawBaseEnv, good)) << good;
}

TEST(Catalog, ReadersOfTheRepositoryFiles) {
  EXPECT_TRUE(permissiveLicense(" MIT "));
  EXPECT_TRUE(permissiveLicense(""));
  EXPECT_TRUE(permissiveLicense("BSD-3-Clause"));
  EXPECT_FALSE(permissiveLicense("GPL-3.0"));
  EXPECT_FALSE(permissiveLicense("mit or gpl"));
  EXPECT_TRUE(catalogHidden(" hubSPOT ", "x"));
  EXPECT_TRUE(catalogHidden("x", "/third_party/HubSpot/"));
  EXPECT_FALSE(catalogHidden("hubspot-2", "third_party/hubspot2"));
  EXPECT_EQ(skillFolder("skills/a/SKILL.md"), "a");
  EXPECT_FALSE(skillFolder("skills/SKILL.md"));
  EXPECT_FALSE(skillFolder("skills/a/b/SKILL.md"));
  EXPECT_FALSE(skillFolder("skills/a/skill.md"));
  // The explicit length keeps the NUL inside the string; without it the text would end at "a" and
  // be a valid path.
  EXPECT_FALSE(cleanPluginPath(std::string("a\0b", 3)));
  EXPECT_EQ(cleanPluginPath(" /a/b/ "), "a/b");
  EXPECT_EQ(gitBlobSHA1(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");  // git's empty blob
  auto tree = parseGitTree(R"({"truncated":false,"tree":[{"path":"a","type":"blob","sha":"AB"},
    {"path":"d","type":"tree"},{"path":"","type":"blob"}]})");
  ASSERT_TRUE(tree);
  // Only the blob with a path survives; the folder and the empty path are dropped, and the hash is
  // lowered from "AB" to "ab".
  EXPECT_EQ(*tree, (std::map<std::string, std::string>{{"a", "ab"}}));
  EXPECT_EQ(parseGitTree("[").error().message, "扩展目录无法读取。");
}

TEST(Catalog, CancelledFetchIsNotACatalog) {
  Catalog c;
  // Longer than the 20 ms before the cancel, so that the cancel can land while manifests are still
  // being waited for.
  c.server.SetManifestDelay(std::chrono::milliseconds(50));
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  auto r = FetchCatalog(ctx, c.client(), StoreSources());
  // Joined before any ASSERT can leave the function: destroying a thread that is still joinable
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  // A plugin without a manifest is listed from index data, so a cancelled read must surface as an
  // error and not as such an entry.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled)) << r.error().message;
}

}  // namespace
}  // namespace connectors
