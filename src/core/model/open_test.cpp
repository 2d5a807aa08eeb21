/*
 * Checks how a provider catalog is read from disk and how it answers questions about keys,
 * addresses and models. The file-based cases put a providers.json into a fresh temporary folder,
 * call Open on it and query the result, so no test sees another's data. The last case builds its
 * catalog through Override and needs no folder.
 */
#include "model/open.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace model {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Catalog, MissingFileAndBadContent) {
  TempDir dir;
  auto c = Open(dir.path().string());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Root, dir.path().string());
  EXPECT_FALSE(std::get<2>(c->FirstLive()));
  EXPECT_FALSE(c->AnyLive());
  auto e = c->Endpoint("deepseek");
  // An empty catalog still hands out its Root, even for a provider it does not hold.
  EXPECT_EQ(e.Root, dir.path().string());
  EXPECT_TRUE(e.BaseURL.empty() && e.APIKey.empty());
  EXPECT_EQ(c->SecretsPath(), (dir.path() / "providers.json").string());

  // In turn: cut-off JSON, a providers value that is no array, an id that is no string, and a top
  // level that is no object. All must give the same message.
  for (std::string bad : {"{", R"({"providers":{}})", R"({"providers":[{"id":7}]})", "[]"}) {
    WriteFile(dir / "providers.json", bad);
    auto r = Open(dir.path().string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "providers.json 无法读取。");
  }
}

TEST(Catalog, ProvidersAsTheProviderListWritesThem) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({
  "providers": [
    {"id": "deepseek", "name": "DeepSeek", "apiKey": " sk-ds ", "models": [{"id": "chat", "upstreamId": " deepseek-chat "}]},
    {"id": "keyless", "mode": "byok", "baseUrl": "https://k.test/v1", "apiKey": ""},
    {"id": "nomodels", "mode": "byok ", "baseUrl": "https://n.test/v1///", "apiKey": "k1"},
    {"id": "capital", "mode": "Byok", "baseUrl": "https://c.test/v1", "apiKey": "k2", "models": [{"id": "x"}]},
    {"id": "nobase", "apiKey": "k3", "models": [{"id": "y"}]},
    {"id": "twice", "mode": "account", "baseUrl": "https://a.test", "apiKey": "ka", "models": [{"id": "m", "upstreamId": "from-account"}]},
    {"id": "twice", "baseUrl": "https://b.test/v1/", "apiKey": "kb", "models": [{"id": "m", "upstreamId": " "}], "extra": true}
  ]
}
)");
  auto c = Open(dir.path().string());
  ASSERT_TRUE(c) << c.error().message;
  // Rows that cannot be called stay in the list, and so do both rows named "twice".
  ASSERT_EQ(c->items().size(), 7u);

  auto ds = c->Endpoint("deepseek");
  EXPECT_EQ(ds.BaseURL, defaultBaseURL);
  EXPECT_EQ(ds.APIKey, "sk-ds");
  EXPECT_TRUE(c->Live("deepseek"));

  auto nm = c->Endpoint("nomodels");
  EXPECT_EQ(nm.BaseURL, "https://n.test/v1");  // "byok " counts as keyed; slashes dropped
  EXPECT_EQ(nm.APIKey, "k1");

  EXPECT_FALSE(c->Live("keyless"));
  EXPECT_FALSE(c->Live("capital"));  // "Byok" is not the keyed mode
  EXPECT_FALSE(c->Live("nobase"));   // a key without an address binds the preview model
  EXPECT_TRUE(c->Endpoint("nobase").APIKey.empty());
  EXPECT_FALSE(c->Live("unknown"));

  // The first "twice" row is in account mode and is passed over, so address and key come together
  // from the second.
  auto tw = c->Endpoint("twice");
  EXPECT_EQ(tw.BaseURL, "https://b.test/v1");
  EXPECT_EQ(tw.APIKey, "kb");

  EXPECT_EQ(c->FirstLive(), std::make_tuple(std::string("deepseek"), std::string("chat"), true));
  EXPECT_EQ(c->Upstream("deepseek", "chat"), "deepseek-chat");
  EXPECT_EQ(c->Upstream("deepseek", "other"), "other");
  EXPECT_EQ(c->Upstream("twice", "m"), "from-account");  // any mode, first row first
  EXPECT_EQ(c->Upstream("nobase", "y"), "y");
}

// Provider a has a key and an address but no model to offer, so the choice falls to b and the
// first of its two models.
TEST(Catalog, FirstLiveSkipsKeyedProvidersWithoutModels) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({"providers":[
    {"id":"a","baseUrl":"https://a.test","apiKey":"ka"},
    {"id":"b","baseUrl":"https://b.test","apiKey":"kb","models":[{"id":"b1"},{"id":"b2"}]}]})");
  auto c = Open(dir.path().string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->FirstLive(), std::make_tuple(std::string("b"), std::string("b1"), true));
  EXPECT_TRUE(c->AnyLive());
}

// An overriding endpoint is answered as given: the blanks around the key stay, though a key of
// blanks alone does not count as live.
TEST(Catalog, Override) {
  auto c = Override(Endpoint{"https://o.test/v1", " ko ", ""});
  auto e = c.Endpoint("anything");
  EXPECT_EQ(e.BaseURL, "https://o.test/v1");
  EXPECT_EQ(e.APIKey, " ko ");
  EXPECT_EQ(c.FirstLive(), std::make_tuple(std::string(), std::string(), true));
  EXPECT_EQ(c.Upstream("p", "m"), "m");
  EXPECT_EQ(c.SecretsPath(), "providers.json");
  EXPECT_EQ(Override(Endpoint{"", "", "/data"}).SecretsPath(), "/data/providers.json");
  EXPECT_FALSE(Override(Endpoint{"u", " ", ""}).AnyLive());
}

}  // namespace
}  // namespace model
