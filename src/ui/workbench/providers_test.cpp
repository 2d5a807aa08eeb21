// The provider page's operations on fixture folders and against the fake provider: which
// providers get a card, the page's states, every save with what it writes, and the deletions.
#include "workbench/providers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "re2/re2.h"
#include "store/providers.h"
#include "store/settings.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "workbench/fetch.h"
#include "workbench/lanes.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;
using Refs = std::vector<store::ModelRef>;

// Gives each test its own standard folder and harness, and puts the process-wide preset list back
// afterwards, because PointPreset edits that list in place and a later test would otherwise
// inherit a local server's address. A test writes its providers into the folder first and calls
// Open() after that, so the app starts from them. The page's operations then run on app(), and the
// checks compare the app's own state with what reached the disk, read through File(), Stored() or
// the store's functions.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::MakeStandardFolder(h.root());
    saved = providerPresets();
  }
  void TearDown() override { providerPresets() = saved; }
  // ASSERT_TRUE needs a function returning void and leaves only this helper, so a failed open is
  // recorded while the calling test still goes on to its next line.
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
  }
  App& app() { return h.app(); }
  // Does the pump's part for a model fetch: takeModelFetch is called until the app no longer
  // counts as fetching. True means the fetch ended, not that it found models, so callers check
  // modelPicks themselves. The steady clock keeps the ten-second limit free of wall-clock changes.
  bool WaitFetch() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      takeModelFetch(app());
      if (!app().fetching) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string File(const char* name) {
    auto p = h.root() / name;
    return std::filesystem::exists(p) ? ts::ReadFile(p) : std::string("<none>");
  }
  // Reads the lanes back from the settings on disk instead of app().lanes, so a save that changed
  // only memory would fail the test. Settings that cannot be read give default lanes.
  store::Lanes Stored() {
    auto s = store::readSettings(h.root());
    return s ? s->Lanes : store::Lanes{};
  }
  // Changes the shared preset in place; TearDown undoes it. An unknown id changes nothing.
  void PointPreset(const std::string& id, const std::string& url) {
    for (auto& p : providerPresets())
      if (p.id == id) p.baseURL = url;
  }

  ts::WorkbenchHarness h;
  std::vector<providerPreset> saved;
};

TEST_F(Providers, CardsAndTheAddMenu) {
  // A preset stored without a key has no card and is offered again; a custom one always has one.
  ASSERT_TRUE(store::InsertProvider(h.root(), "openai", "ChatGPT", "https://api.openai.com/v1", "byok"));
  ASSERT_TRUE(store::InsertProvider(h.root(), "mine", "我的", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::InsertProvider(h.root(), "deepseek", "DeepSeek", "https://api.deepseek.com/v1", "byok"));
  ASSERT_TRUE(store::SetProviderKey(h.root(), "deepseek", "sk-ds"));
  // A keyless "dashscope" is the exception among stored providers: it gets no card, and the menu
  // list below shows that it is not offered as a preset either.
  ASSERT_TRUE(store::InsertProvider(h.root(), "dashscope", "百炼", "http://127.0.0.1:9/v1", "byok"));
  Open();
  std::vector<std::string> cards;
  for (const auto& r : providerRows(app())) cards.push_back(r.id + (r.hasKey ? "+key" : ""));
  EXPECT_EQ(cards, (std::vector<std::string>{"mine", "deepseek+key"}));
  std::vector<std::string> menu;
  for (const auto* p : menuPresets(app())) menu.push_back(p->name);
  // DeepSeek is absent because its stored key gives it a card, while ChatGPT is stored without a
  // key and so stays on offer.
  EXPECT_EQ(menu, (std::vector<std::string>{"Anthropic", "ChatGPT", "Grok 订阅", "GLM", "MiniMax", "Kimi", "OpenRouter"}));

  // The keyless preset's setup card starts from the preset, not the stored record.
  app().editProviderKey = "left over";
  beginPresetSetup(app(), "openai");
  EXPECT_TRUE(app().providerAdding);
  EXPECT_EQ(app().providerEditor, "openai");
  EXPECT_EQ(app().editProviderName, "ChatGPT");
  EXPECT_EQ(app().editProviderURL, "https://api.openai.com/v1");
  // The key typed for some earlier provider must not carry over into this preset's setup, where a
  // save would store it under the wrong provider.
  EXPECT_TRUE(app().editProviderKey.empty());
  beginPresetSetup(app(), "openai");  // the same row again closes it
  EXPECT_FALSE(app().providerAdding);
  EXPECT_TRUE(app().providerEditor.empty());

  // A preset stored with a key opens its card instead.
  beginPresetSetup(app(), "deepseek");
  EXPECT_FALSE(app().providerAdding);
  EXPECT_EQ(app().providerEditor, "deepseek");
  // The edit fields follow the opened card only after this sync, so the stored key can be checked
  // from here on.
  syncProviderEdit(app());
  EXPECT_TRUE(app().editProviderKey == "sk-ds");
}

TEST_F(Providers, CustomFormSavesAPrivateFileAndOpensTheNewCard) {
  Open();
  beginCustomProvider(app());
  app().newProviderName = "本地";
  app().newProviderURL = "http://127.0.0.1:9/v1";
  app().newProviderKey = "sk-local";
  app().newModelID = "my model";
  saveAddedModel(app());
  EXPECT_EQ(app().providerNotice, "模型 id 不能包含空格或换行。");
  // The model id has to be checked before the provider is stored: a failing step does not undo
  // earlier writes, so a late check would leave a provider behind without its model.
  EXPECT_EQ(File("providers.json"), "<none>");

  app().newModelID = "local-1";
  saveAddedModel(app());
  ASSERT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  const auto path = h.root() / "providers.json";
  // The file holds the API key in it, so only its owner may read or write it; the mask drops the
  // file-type bits before the comparison.
  EXPECT_EQ(ts::Mode(path) & 0777, 0600u);
  auto j = base::ParseJSON(ts::ReadFile(path));
  ASSERT_TRUE(j);
  const auto& p = (*j)["providers"][0];
  // The id is generated, not taken from the typed name: "provider-" and 16 lowercase hex digits.
  // The test reads it back because it cannot know it beforehand.
  EXPECT_TRUE(RE2::FullMatch(p["id"].get<std::string>(), "provider-[0-9a-f]{16}"));
  EXPECT_EQ(p["name"], "本地");
  EXPECT_EQ(p["baseUrl"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(p["models"][0]["id"], "local-1");
  const std::string id = p["id"];
  // Saving the form also puts the new model into the text lane, under the generated provider id.
  EXPECT_EQ(Stored().Text, (Refs{{id, "local-1"}}));
  EXPECT_TRUE(Stored().Set);
  // The new card is open; the form is gone and empty.
  EXPECT_FALSE(app().providerAdding);
  EXPECT_EQ(app().providerEditor, id);
  EXPECT_EQ(app().providerPick, id);
  EXPECT_TRUE(app().newProviderKey.empty() && app().newModelID.empty());
  ASSERT_EQ(providerRows(app()).size(), 1u);

  // Choosing the custom row twice closes the form; opened again it is empty.
  beginCustomProvider(app());
  // A half-typed name is left in the form so that the empty field after reopening proves the form
  // was cleared, not merely hidden.
  app().newProviderName = "半途";
  beginCustomProvider(app());
  EXPECT_FALSE(app().providerAdding);
  EXPECT_TRUE(app().providerEditor.empty());
  beginCustomProvider(app());
  EXPECT_TRUE(app().newProviderName.empty());
  EXPECT_EQ(app().addChoice, kCustomChoice);
}

TEST_F(Providers, PresetSetupSavesTheKeyAndTickedPicks) {
  FakeProvider fake;
  PointPreset("moonshot", fake.BaseURL());
  fake.Push("/models", FakeReply::JSON(
                           R"({"data":[{"id":"kimi-a","context_length":131072},{"id":"kimi-b"},{"id":"kimi-c"}]})"));
  Open();
  beginPresetSetup(app(), "moonshot");
  // A key of spaces counts as missing, so the save stops with the notice before anything is
  // written.
  app().editProviderKey = "   ";
  savePresetConnection(app(), "moonshot", "Kimi", fake.BaseURL(), "byok");
  EXPECT_EQ(app().providerNotice, kNeedKeyText);
  EXPECT_EQ(File("providers.json"), "<none>");

  app().editProviderKey = "sk-moon";
  startModelFetch(app());
  // The picks exist only once the fetch result has been taken, so ticking them before this wait
  // would index an empty list.
  ASSERT_TRUE(WaitFetch());
  ASSERT_EQ(app().modelPicks.size(), 3u);
  app().modelPicks[0].On = true;
  app().modelPicks[2].On = true;
  savePresetConnection(app(), "moonshot", "Kimi", fake.BaseURL(), "byok");
  ASSERT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  auto listed = store::ListProviders(h.root());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Providers.size(), 1u);
  const auto& p = listed->Providers[0];
  EXPECT_EQ(p.ID, "moonshot");
  EXPECT_TRUE(p.HasKey);
  // Three models were fetched but kimi-b was left unticked, so two are stored, in the order the
  // server listed them.
  ASSERT_EQ(p.Models.size(), 2u);
  EXPECT_EQ(p.Models[0].ID, "kimi-a");
  // The label comes from the fetched context_length: 131072 / 1024 = 128, shown as "128K".
  EXPECT_EQ(p.Models[0].Context, "128K");
  EXPECT_EQ(p.Models[1].ID, "kimi-c");
  EXPECT_EQ(Stored().Text, (Refs{{"moonshot", "kimi-a"}, {"moonshot", "kimi-c"}}));
  EXPECT_TRUE(app().modelPicks.empty());
  EXPECT_FALSE(app().providerAdding);
  EXPECT_EQ(app().providerEditor, "moonshot");
  ASSERT_EQ(providerRows(app()).size(), 1u);
}

TEST_F(Providers, EditorSavesFieldsAndAddsTypedModels) {
  ASSERT_TRUE(store::InsertProvider(h.root(), "mine", "我的", "http://127.0.0.1:9/v1", "byok"));
  Open();
  ASSERT_EQ(providerRows(app()).size(), 1u);
  EXPECT_FALSE(providerRows(app())[0].hasKey);
  openProviderEditor(app(), "mine");
  syncProviderEdit(app());
  EXPECT_EQ(app().editProviderName, "我的");
  app().editProviderName = "改名";
  app().editProviderKey = "sk-new";
  // Opened beforehand so that the later check shows the save itself closing the key field.
  app().providerKeyOpen = true;
  saveOpenProvider(app());
  ASSERT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  EXPECT_FALSE(app().providerKeyOpen);
  auto [p, found] = providerByID(app(), "mine");
  ASSERT_TRUE(found);
  EXPECT_EQ(p.Name, "改名");
  EXPECT_TRUE(p.HasKey);

  app().newModelID = "";
  addModelToOpenProvider(app());
  EXPECT_EQ(app().providerNotice, "请填写模型 id。");
  app().newModelID = "typed-1";
  addModelToOpenProvider(app());
  ASSERT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  EXPECT_NE(storedModel(app(), "mine", "typed-1"), nullptr);
  // A typed model joins the text lane at its end, so it does not displace the model already in
  // front.
  EXPECT_EQ(app().lanes.Text.back(), (store::ModelRef{"mine", "typed-1"}));
  EXPECT_TRUE(app().newModelID.empty());

  // Without a stored provider chosen.
  app().providerPick = "gone";
  app().newModelID = "x";
  addModelToOpenProvider(app());
  EXPECT_EQ(app().providerNotice, kSaveProviderFirstText);
}

TEST_F(Providers, RemovingModelsAndDeletingTheOnlyProvider) {
  ASSERT_TRUE(store::InsertProvider(h.root(), "mine", "我的", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::SetProviderKey(h.root(), "mine", "sk-mine"));
  for (const char* m : {"first", "second", "third"})
    ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "mine", m, m, {"chat"}, "", 0));
  Open();
  // The first model added heads the text lane, so the removal below takes away the lane's head and
  // the second model has to move up.
  ASSERT_EQ(app().lanes.Text.front(), (store::ModelRef{"mine", "first"}));
  openProviderEditor(app(), "mine");

  removeProviderModel(app(), "mine", "first");
  EXPECT_TRUE(app().providerNotice.empty());
  EXPECT_EQ(Stored().Text, (Refs{{"mine", "second"}, {"mine", "third"}}));
  EXPECT_EQ(storedModel(app(), "mine", "first"), nullptr);

  // Set by hand in place of the confirmation dialog. deleteProvider works on providerPick, which
  // openProviderEditor set above.
  app().dialog = "delete-provider";
  deleteProvider(app());
  EXPECT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  EXPECT_TRUE(app().dialog.empty());
  EXPECT_TRUE(app().providerPick.empty());
  EXPECT_TRUE(app().providerEditor.empty());
  EXPECT_TRUE(providerRows(app()).empty());
  EXPECT_TRUE(Stored().Text.empty());
  // Deleting the last provider empties the text lane but leaves the lanes marked as set.
  EXPECT_TRUE(Stored().Set);
  auto listed = store::ListProviders(h.root());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Providers.empty());
}

TEST_F(Providers, SwitchingProvidersClearsTheNoticeAndAbandonsTheFetch) {
  ASSERT_TRUE(store::InsertProvider(h.root(), "pa", "A", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::InsertProvider(h.root(), "pb", "B", "http://127.0.0.1:9/v1", "byok"));
  Open();
  openProviderEditor(app(), "pa");
  app().providerNotice = "旧的";
  app().fetchedModels.resize(2);
  app().providerKeyOpen = true;
  // Taken before the switch: a higher generation afterwards is the sign that a fetch started for
  // "pa" no longer belongs to the open card.
  const int64_t gen = app().fetchJob->fetchGen;
  openProviderEditor(app(), "pb");
  EXPECT_EQ(app().providerPick, "pb");
  EXPECT_TRUE(app().providerNotice.empty());
  EXPECT_TRUE(app().fetchedModels.empty());
  EXPECT_FALSE(app().providerKeyOpen);
  EXPECT_GT(app().fetchJob->fetchGen, gen);
  openProviderEditor(app(), "pb");  // its own button again closes it
  EXPECT_TRUE(app().providerEditor.empty());
}

}  // namespace
}  // namespace workbench
