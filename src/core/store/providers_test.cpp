/*
 * Exercises the provider store through its public functions against real files in a temporary
 * folder. The first tests cover the pure helpers for context labels and input checks with tables
 * of input and expected result. The later ones plant or build a providers.json, run operations and
 * compare both the returned views and the exact bytes on disk. The last one runs editors and a
 * folding reader on separate threads to check the locking.
 */
#include "store/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Success maps to the empty string, so a table can list "" for accepted input next to the exact
// message for rejected input.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().message; }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message;
}

// 8 % of 131072 is 10485.76, so the 128K band runs from 120587 to 141557 and the neighbours on
// both sides get no label. INT64_MAX checks that the scaled distance is computed without overflow.
TEST(ContextLabels, Boundaries) {
  struct Case {
    int64_t tokens;
    std::string want;
  } cases[] = {
      {120587, "128K"}, {141557, "128K"}, {120586, ""}, {141558, ""}, {131072, "128K"},
      {200000, "200K"}, {262144, "256K"}, {512000, "500K"}, {1000000, "1M"}, {1048576, "1M"},
      {100000, ""},     {0, ""},          {-131072, ""},  {INT64_MAX, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contextLabel(c.tokens), c.want) << c.tokens;
}

TEST(ContextLabels, CleanResolveAndWindow) {
  EXPECT_EQ(cleanContext(" 200K "), "200K");
  // Labels are case-sensitive.
  EXPECT_EQ(cleanContext("128k"), "");
  EXPECT_EQ(resolveContext("1M", 200000), "200K");  // a count wins over the label
  EXPECT_EQ(resolveContext(" 256K", 0), "256K");
  EXPECT_EQ(resolveContext(" +131072 ", 0), "128K");
  EXPECT_EQ(resolveContext("-131072", 0), "");
  // The digits must reach to the end of the text; a numeric prefix isn't enough.
  EXPECT_EQ(resolveContext("131072x", 0), "");
  EXPECT_EQ(resolveContext("", 0), "");
  EXPECT_EQ(ContextWindow(" 1M "), 1048576);
  EXPECT_EQ(ContextWindow("500K"), 512000);
  EXPECT_EQ(ContextWindow("2M"), 0);
}

// The input is raw text, not necessarily valid JSON, so cut-off documents are included. An
// unclosed string counts as an older form, while a document that ends right after the colon
// doesn't. The nested case checks that the search goes on after a good label.
TEST(ContextLabels, NeedsFold) {
  struct Case {
    std::string_view raw;
    bool want;
  } cases[] = {
      {R"({"context": "128K"})", false},
      {R"({"context" :  " 200K "})", false},
      {R"({"context": 131072})", true},
      {R"({"context":"131072"})", true},
      {R"({"context": "128k"})", true},
      {R"({"context": null, "x": 1})", false},
      {R"({"context": -5})", false},
      {R"({"contextTokens": 0})", true},
      {R"({"name": "context", "context": "1M"})", false},
      {R"({"context": "1M", "b": {"context": 7}})", true},
      {R"({"context": "unterminated)", true},
      {R"({"context":   )", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contextNeedsFold(c.raw), c.want) << c.raw;
}

TEST(ProviderChecks, Messages) {
  std::string name80, name81;
  // Each of these characters takes three bytes, so name80 is 240 bytes long and passes only if the
  // limit counts characters.
  for (int i = 0; i < 80; ++i) name80 += "名";
  name81 = name80 + "名";
  struct Case {
    std::string got, want;
  } cases[] = {
      {errorOf(cleanProviderName("  ")), "请填写服务商名称。"},
      {errorOf(cleanProviderName(" 甲")), "名称不能以空格开头或结尾。"},
      {errorOf(cleanProviderName("甲\u3000")), "名称不能以空格开头或结尾。"},
      {errorOf(cleanProviderName("甲\n乙")), "名称最多 80 个字符，不能换行。"},
      {errorOf(cleanProviderName(name80)), ""},
      {errorOf(cleanProviderName(name81)), "名称最多 80 个字符，不能换行。"},
      {errorOf(cleanBaseURL("")), "请填写接口地址。"},
      {errorOf(cleanBaseURL(" https://a.com")), "接口地址不能以空格开头或结尾。"},
      {errorOf(cleanBaseURL("HTTPS://a.com/v1")), ""},
      {errorOf(cleanBaseURL("https://user:pw@a.com")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("ftp://a.com")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("https:///v1")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("https:a.com")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("a.com/v1")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("http://a.com:8x")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanBaseURL("http://a b.com")), "接口地址需要以 http:// 或 https:// 开头。"},
      {errorOf(cleanModelID("")), "请填写模型 id。"},
      {errorOf(cleanModelID("gpt 4")), "模型 id 不能包含空格或换行。"},
      {errorOf(cleanModelID("gpt\t4")), "模型 id 不能包含空格或换行。"},
      {errorOf(cleanModelID(" gpt")), "模型 id 不能包含空格或换行。"},
      {errorOf(cleanModelID(std::string(200, 'm'))), ""},
      {errorOf(cleanModelID(std::string(201, 'm'))), "模型 id 太长。"},
      {errorOf(cleanModelName(" 名", "m")), "显示名不能以空格开头或结尾。"},
      {errorOf(cleanModelName("名\n字", "m")), "显示名最多 80 个字符，不能换行。"},
      {errorOf(cleanModelName(name81, "m")), "显示名最多 80 个字符，不能换行。"},
  };
  // Cases compare whole messages, which also fixes the order of the checks: "  " must ask for a
  // name, not complain about spaces.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Trailing slashes are cut from the raw text, even when they belong to the fragment.
  EXPECT_EQ(*cleanBaseURL("https://a.com/v1?x=1#f///"), "https://a.com/v1?x=1#f");
  // The stored URL keeps its brackets and port; only the parsed host is without them.
  EXPECT_EQ(*cleanBaseURL("http://[::1]:8080/"), "http://[::1]:8080");
  EXPECT_EQ(*cleanModelName("  ", "gpt-4"), "gpt-4");
  // " Vision " and "VISION" become the same entry after trimming and lower-casing, so one remains,
  // in first-seen order.
  auto m = cleanProviderModel("", "gpt-4", "", {" Vision ", "VISION", "image"}, " 128K ", false, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "gpt-4");
  EXPECT_EQ(m->UpstreamID, "gpt-4");
  EXPECT_EQ(m->Capabilities, (std::vector<std::string>{"vision", "image"}));
  EXPECT_EQ(m->Context, "128K");
  EXPECT_TRUE(m->Video);
  // The id is checked before the name.
  EXPECT_EQ(errorOf(cleanProviderModel(" x", "", "", {}, "", false, false)), "请填写模型 id。");
}

// With no file, listing succeeds with an empty result, while each operation on a provider reports
// it as unknown.
TEST(Providers, MissingFile) {
  TempDir dir;
  auto list = ListProviders(dir.path());
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->Exists);
  EXPECT_TRUE(list->Providers.empty());
  EXPECT_EQ(errorOf(ProviderKey(dir.path(), "p")), "没有这个供应商。");
  EXPECT_EQ(errorOf(SetProviderKey(dir.path(), "p", "k")), "没有这个供应商。");
  EXPECT_EQ(errorOf(UpdateProvider(dir.path(), "p", "名", "https://a.com")), "没有这个供应商。");
  EXPECT_EQ(errorOf(DeleteProvider(dir.path(), "p")), "没有这个供应商。");
  EXPECT_EQ(errorOf(SetModelThinking(dir.path(), "p", "m", true)), "没有这个供应商。");
  // An empty folder path is refused before any file is looked for.
  EXPECT_EQ(errorOf(ListProviders("")), "还没有配置目录。");
  // Neither the listing nor the failed edits may create the file.
  EXPECT_FALSE(base::FileExists(dir / "providers.json"));
  // A label that resolves to nothing returns before reading, even for unknown providers.
  EXPECT_TRUE(SetModelWindow(dir.path(), "p", "m", "", 0));
}

// A "contextTokens" given as text is a type error, unlike "context", which may hold digits as
// text. One such model makes the whole file unreadable.
TEST(Providers, UnreadableFile) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({"providers": [{"id": "p", "models": [{"id": "m", "contextTokens": "9"}]}]})");
  EXPECT_EQ(errorOf(ListProviders(dir.path())), "providers.json 无法读取。");
  WriteFile(dir / "providers.json", "{");
  EXPECT_EQ(errorOf(SetProviderKey(dir.path(), "p", "k")), "providers.json 无法读取。");
  // The edit gave up before saving, so the broken file is still there for the user to repair.
  EXPECT_EQ(ReadFile(dir / "providers.json"), "{");
}

// One read must convert each older form and rewrite the file. m1 holds a number, m2 digits as
// text, m3 both keys, m4 a count near no size, m5 null and m6 a label in the wrong case.
TEST(Providers, FoldRewritesOlderContextForms) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({"providers":[
 {"id":"p1","name":"甲 <a&b>","mode":"byok","baseUrl":"https://api.example.com/v1","apiKey":"sk-1","unknown":{"x":1},
  "models":[
   {"id":"m1","name":"模型一","upstreamId":"up-1","capabilities":["chat","vision"],"context":131072,"thinking":true},
   {"id":"m2","context":"131072","video":false},
   {"id":"m3","context":"1M","contextTokens":200000},
   {"id":"m4","context":100000},
   {"id":"m5","context":null},
   {"id":"m6","context":"128k"}]},
 {"id":"acct","mode":"account","apiKey":""}]}
)");
  // Starts with wider permissions, so the mode check at the end proves that the rewrite sets 0600
  // itself.
  chmod((dir / "providers.json").c_str(), 0644);
  auto list = ListProviders(dir.path());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->Providers.size(), 2u);
  const auto& ms = list->Providers[0].Models;
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_EQ(ms[0].Context, "128K");
  EXPECT_EQ(ms[1].Context, "128K");
  // The count 200000 wins over the label "1M".
  EXPECT_EQ(ms[2].Context, "200K");
  // 100000 is 31072 below 128K, far more than the 10485 allowed, so the model ends up without a
  // label.
  EXPECT_EQ(ms[3].Context, "");
  EXPECT_EQ(ms[4].Context, "");
  EXPECT_EQ(ms[5].Context, "");
  // Comparing the full text pins down key order, indentation and final newline. It also shows that
  // "<a&b>" and Chinese text are written unescaped, that the "unknown" key and the false "video"
  // are gone, and that an empty "apiKey" stays.
  EXPECT_EQ(ReadFile(dir / "providers.json"), R"({
  "providers": [
    {
      "id": "p1",
      "name": "甲 <a&b>",
      "mode": "byok",
      "baseUrl": "https://api.example.com/v1",
      "apiKey": "sk-1",
      "models": [
        {
          "id": "m1",
          "name": "模型一",
          "upstreamId": "up-1",
          "capabilities": [
            "chat",
            "vision"
          ],
          "context": "128K",
          "thinking": true
        },
        {
          "id": "m2",
          "context": "128K"
        },
        {
          "id": "m3",
          "context": "200K"
        },
        {
          "id": "m4"
        },
        {
          "id": "m5"
        },
        {
          "id": "m6"
        }
      ]
    },
    {
      "id": "acct",
      "mode": "account",
      "apiKey": ""
    }
  ]
}
)");
  EXPECT_EQ(Mode(dir / "providers.json"), 0600u);
}

// The planted "x" key and the compact layout would both be lost in a rewrite, so identical bytes
// mean that none took place.
TEST(Providers, NullContextCausesNoRewrite) {
  TempDir dir;
  const std::string raw = R"({"providers":[{"id":"p","apiKey":"k","models":[{"id":"m","context":null,"x":1}]}]})";
  WriteFile(dir / "providers.json", raw);
  ASSERT_TRUE(ListProviders(dir.path()));
  EXPECT_EQ(ReadFile(dir / "providers.json"), raw);
}

// The stored values are padded or blank on purpose: the view trims them or falls back to the id,
// while Mode is handed out as it is.
TEST(Providers, Views) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({"providers":[
    {"id":"p","name":"  ","mode":" byok ","baseUrl":" https://a.com/v1// ","apiKey":"  ",
     "models":[{"id":"m","name":" 名 ","upstreamId":" ","capabilities":[],"context":" 200K "}]}]})");
  auto list = ListProviders(dir.path());
  ASSERT_TRUE(list);
  const auto& p = list->Providers.at(0);
  EXPECT_EQ(p.Name, "p");
  EXPECT_EQ(p.Mode, " byok ");
  // Needs the outer spaces removed before the slashes.
  EXPECT_EQ(p.BaseURL, "https://a.com/v1");
  EXPECT_FALSE(p.HasKey);
  const auto& m = p.Models.at(0);
  EXPECT_EQ(m.Name, "名");
  EXPECT_EQ(m.UpstreamID, "m");
  // An empty list is shown as "chat".
  EXPECT_EQ(m.Capabilities, std::vector<std::string>{"chat"});
  EXPECT_EQ(m.Context, "200K");
  // Getting the key at all shows that the padded mode " byok " still counts as a provider keyed by
  // the user.
  auto key = ProviderKey(dir.path(), "p");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "  ");  // as stored
}

TEST(Providers, InsertProvider) {
  TempDir dir;
  // Trimming the id doesn't help here, since the slash is inside it.
  EXPECT_EQ(errorOf(InsertProvider(dir.path(), " a/b ", "名", "https://a.com", "")), "供应商 id 不正确。");
  EXPECT_EQ(errorOf(InsertProvider(dir.path(), "  ", "名", "https://a.com", "")), "供应商 id 不正确。");
  EXPECT_EQ(errorOf(InsertProvider(dir.path(), "x", "名", "ftp://a.com", "byok")),
            "接口地址需要以 http:// 或 https:// 开头。");
  // An empty mode is stored as "byok", and the id is trimmed before it is stored.
  auto a = InsertProvider(dir.path(), " openai ", "甲", "https://a.com/v1///", "");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->ID, "openai");
  EXPECT_EQ(a->Mode, "byok");
  EXPECT_EQ(a->BaseURL, "https://a.com/v1");
  // An existing id returns its view unchanged and writes nothing.
  std::string before = ReadFile(dir / "providers.json");
  // Name, URL and mode all differ from the stored ones, so any overwrite would show up in the
  // comparisons below.
  auto again = InsertProvider(dir.path(), "openai", "乙", "https://b.com", "account");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "甲");
  EXPECT_EQ(ReadFile(dir / "providers.json"), before);
  // An account provider's URL is only trimmed; not a URL and empty both pass.
  auto acct = InsertProvider(dir.path(), "acct", "丙", " not a url/ ", " account ");
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->Mode, "account");
  EXPECT_EQ(acct->BaseURL, "not a url");
  // A mode that isn't recognised is stored as "account", and an empty URL is then left out of the
  // file.
  ASSERT_TRUE(InsertProvider(dir.path(), "acct2", "丁", "", "other"));
  EXPECT_EQ(ReadFile(dir / "providers.json"), R"({
  "providers": [
    {
      "id": "openai",
      "name": "甲",
      "mode": "byok",
      "baseUrl": "https://a.com/v1",
      "apiKey": ""
    },
    {
      "id": "acct",
      "name": "丙",
      "mode": "account",
      "baseUrl": "not a url",
      "apiKey": ""
    },
    {
      "id": "acct2",
      "name": "丁",
      "mode": "account",
      "apiKey": ""
    }
  ]
}
)");
  // Setting or reading the key, renaming and adding a model are all refused for an account
  // provider, each with the same message.
  EXPECT_EQ(errorOf(SetProviderKey(dir.path(), "acct", "k")), "这个供应商要等账号服务接上。");
  EXPECT_EQ(errorOf(ProviderKey(dir.path(), "acct")), "这个供应商要等账号服务接上。");
  EXPECT_EQ(errorOf(UpdateProvider(dir.path(), "acct", "名", "https://a.com")), "这个供应商要等账号服务接上。");
  EXPECT_EQ(errorOf(AddProviderModelWithWindow(dir.path(), "acct", "m", "", {}, "", 0)),
            "这个供应商要等账号服务接上。");
}

// Follows one custom provider through creation, model edits, a key reset and a rename, with the
// file checked on the way.
TEST(Providers, CustomProviderAndModels) {
  TempDir dir;
  EXPECT_EQ(errorOf(AddProviderWithModel(dir.path(), "名", "https://a.com", "k", "bad id", "", {})),
            "模型 id 不能包含空格或换行。");
  auto p = AddProviderWithModel(dir.path(), "自建", "https://a.com/v1/", "  sk-secret  ", "gpt-x", "", {"IMAGE"});
  ASSERT_TRUE(p) << p.error().message;
  // The prefix has 9 characters and 8 random bytes give 16 hex digits, 25 in all.
  EXPECT_EQ(p->ID.size(), std::string("provider-").size() + 16);
  EXPECT_EQ(p->ID.rfind("provider-", 0), 0u);
  // The search starts at position 9, behind the prefix, whose letters aren't all hex digits.
  EXPECT_EQ(p->ID.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_TRUE(p->HasKey);
  // The key was given with spaces around it; they are trimmed before storing.
  EXPECT_EQ(*ProviderKey(dir.path(), p->ID), "sk-secret");
  EXPECT_EQ(Mode(dir / "providers.json"), 0600u);

  const auto& id = p->ID;
  ASSERT_TRUE(AddProviderModelWithWindow(dir.path(), id, "m2", "二号", {"chat"}, "", 131072));
  // The same model id within one provider is refused, although name and capabilities differ.
  EXPECT_EQ(errorOf(AddProviderModelWithWindow(dir.path(), id, "m2", "", {}, "", 0)), "这个供应商里已经有这个模型。");
  EXPECT_EQ(errorOf(AddProviderModelWithWindow(dir.path(), "nope", "m3", "", {}, "", 0)), "没有这个供应商。");
  EXPECT_EQ(errorOf(SetModelVideo(dir.path(), id, "nope", true)), "没有这个模型。");

  // Reads the file anew at each call, so it shows what is on disk at that moment.
  auto stamp = [&] { return ReadFile(dir / "providers.json"); };
  ASSERT_TRUE(SetModelThinking(dir.path(), id, "m2", true));
  // Writing nothing is visible as an unchanged file after a planted marker key.
  std::string planted = stamp();
  planted.insert(planted.find("\"providers\""), "\"marker\": 1, ");
  WriteFile(dir / "providers.json", planted);
  // The flag is already on and the window already "128K", so neither call may write, and the
  // marker survives both.
  ASSERT_TRUE(SetModelThinking(dir.path(), id, "m2", true));
  ASSERT_TRUE(SetModelWindow(dir.path(), id, "m2", "128K", 0));
  EXPECT_EQ(stamp(), planted);
  // 1000000 lies within 8 % of 1048576 and changes the label to "1M". This real change rewrites
  // the file, which drops the marker.
  ASSERT_TRUE(SetModelWindow(dir.path(), id, "m2", "", 1000000));
  EXPECT_EQ(stamp().find("marker"), std::string::npos);
  ASSERT_TRUE(SetModelCapabilities(dir.path(), id, "m2", {"video", " Chat "}));
  // A blank key stands for removing the stored one.
  ASSERT_TRUE(SetProviderKey(dir.path(), id, "  "));
  ASSERT_TRUE(UpdateProvider(dir.path(), id, "新名", "http://b.com//"));
  auto list = ListProviders(dir.path());
  ASSERT_TRUE(list);
  const auto& v = list->Providers.at(0);
  EXPECT_EQ(v.Name, "新名");
  EXPECT_EQ(v.BaseURL, "http://b.com");
  EXPECT_FALSE(v.HasKey);
  ASSERT_EQ(v.Models.size(), 2u);
  EXPECT_EQ(v.Models[0].Capabilities, std::vector<std::string>{"image"});
  EXPECT_EQ(v.Models[1].Name, "二号");
  EXPECT_EQ(v.Models[1].Context, "1M");
  EXPECT_TRUE(v.Models[1].Thinking);
  EXPECT_EQ(v.Models[1].Capabilities, (std::vector<std::string>{"video", "chat"}));
  // After the reset the old key must be gone from the file itself, not just from the view.
  EXPECT_EQ(stamp().find("sk-secret"), std::string::npos);
}

// Ids may repeat in a file edited by hand. Deleting a model clears all its duplicates within the
// first matching provider; deleting a provider clears all entries with that id.
TEST(Providers, DeletionsRemoveEveryMatch) {
  TempDir dir;
  WriteFile(dir / "providers.json", R"({"providers":[
    {"id":"p","apiKey":"","models":[{"id":"m"},{"id":"n"},{"id":"m"}]},
    {"id":"q","apiKey":""},
    {"id":"p","apiKey":"","models":[{"id":"m"}]}]})");
  ASSERT_TRUE(DeleteProviderModel(dir.path(), "p", "m"));
  auto list = ListProviders(dir.path());
  ASSERT_EQ(list->Providers.size(), 3u);
  ASSERT_EQ(list->Providers[0].Models.size(), 1u);
  EXPECT_EQ(list->Providers[0].Models[0].ID, "n");
  EXPECT_EQ(list->Providers[2].Models.size(), 1u);  // only the first matching provider
  // The later "p" still has an "m", but the lookup stops at the first "p", which now holds only
  // "n".
  EXPECT_EQ(errorOf(DeleteProviderModel(dir.path(), "p", "m")), "没有这个模型。");
  ASSERT_TRUE(DeleteProvider(dir.path(), "p"));
  list = ListProviders(dir.path());
  ASSERT_EQ(list->Providers.size(), 1u);
  EXPECT_EQ(list->Providers[0].ID, "q");
}

// Two editors add models while a third keeps planting an older context form and reading it back
// (which folds and rewrites the file): every edit must survive.
TEST(Providers, ConcurrentEditsAndFoldsLoseNothing) {
  TempDir dir;
  ASSERT_TRUE(InsertProvider(dir.path(), "a", "甲", "https://a.com", ""));
  ASSERT_TRUE(InsertProvider(dir.path(), "b", "乙", "https://b.com", ""));
  constexpr int kModels = 25;
  std::atomic<bool> done{false};
  std::atomic<int> folds{0};
  // Model ids carry the provider id and a running number, "a-0" to "a-24", so an edit can't fail
  // as a duplicate and each lost one shows in the final count.
  auto editor = [&](std::string provider) {
    for (int i = 0; i < kModels; ++i) {
      auto s = AddProviderModelWithWindow(dir.path(), provider, provider + "-" + std::to_string(i), "", {}, "128K", 0);
      ASSERT_TRUE(s) << s.error().message;
    }
  };
  std::thread reader([&] {
    while (!done.load()) {
      {
        // The lock covers both reading and writing the planted text, as any outside writer has to
        // do. The inner block releases it before ListProviders, which takes the same non-recursive
        // mutex and would otherwise never get it.
        auto lock = lockProviders();
        std::string text = ReadFile(dir / "providers.json");
        // Matches the spacing that writeProviders produces. Until the first model has been saved
        // nothing is found, and the pass merely lists.
        size_t at = text.find("\"context\": \"128K\"");
        if (at != std::string::npos) {
          // 131072 folds back to "128K", so a planted number leaves no lasting trace if the fold
          // works.
          text.replace(at, std::string("\"context\": \"128K\"").size(), "\"context\": 131072");
          ASSERT_TRUE(base::WriteAtomic(dir / "providers.json", text, 0600));
        }
      }
      auto list = ListProviders(dir.path());
      ASSERT_TRUE(list) << list.error().message;
      // Counts completed passes, including those that had nothing to plant.
      folds++;
    }
  });
  std::thread ea(editor, "a"), eb(editor, "b");
  ea.join();
  eb.join();
  // Set only after both editors have finished, so the reader keeps folding for as long as edits
  // are coming in.
  done = true;
  reader.join();
  auto list = ListProviders(dir.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Providers.size(), 2u);
  // All 25 models per provider must be there; a fold saved from a stale read would have dropped
  // some.
  EXPECT_EQ(list->Providers[0].Models.size(), size_t(kModels));
  EXPECT_EQ(list->Providers[1].Models.size(), size_t(kModels));
  for (const auto& p : list->Providers)
    for (const auto& m : p.Models) EXPECT_EQ(m.Context, "128K");
  EXPECT_GT(folds.load(), 0);
  // The reader lists after each planting, so no number may be left in the file once it has
  // stopped.
  EXPECT_FALSE(contextNeedsFold(ReadFile(dir / "providers.json")));
}

}  // namespace
}  // namespace store
