// The model-list fetch against the fake provider: what each form does with a listing, the
// failures that change nothing on disk, results dropped for a form that closed, and the small
// rules (search, typed ids, capabilities) the provider page builds on.
#include "workbench/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/providers.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "workbench/lanes.h"
#include "workbench/providers.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;

// A model list entry: id, output modalities (none: not reported), context length.
std::string entry(const std::string& id, const std::vector<std::string>& outputs = {}, int64_t context = 0,
                  bool images = false) {
  base::Json e = {{"id", id}};
  if (!outputs.empty()) e["architecture"]["output_modalities"] = outputs;
  if (images) e["architecture"]["input_modalities"] = {"text", "image"};
  // A context of 0 is left out of the entry, not sent as a zero.
  if (context) e["context_length"] = context;
  return base::MarshalUTF8(e);
}

// Joins entries as raw JSON text, so a test can mix in a handwritten one, such as an entry with an
// empty id.
std::string listOf(const std::vector<std::string>& entries) {
  std::string body = R"({"data":[)";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

// Gives each test a standard folder and an app that is not open yet. Tests store their providers
// first and then call Open, so the app loads them at the start.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::MakeStandardFolder(h.root());
    // The list timeout is a global that one test shortens; TearDown puts it back so later tests
    // keep the usual limit.
    savedList = model::listTimeout;
  }
  void TearDown() override { model::listTimeout = savedList; }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
  }
  App& app() { return h.app(); }
  // Takes results frame by frame until the job is over.
  bool WaitFetch(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      takeModelFetch(app());
      if (!app().fetching) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string Providers() {
    auto p = h.root() / "providers.json";
    return std::filesystem::exists(p) ? ts::ReadFile(p) : std::string("<none>");
  }
  // A stored custom provider on the fake with a key and models.
  void Custom(const std::string& id, FakeProvider& fake, const std::vector<std::string>& models) {
    ASSERT_TRUE(store::InsertProvider(h.root(), id, "供应商" + id, fake.BaseURL(), "byok"));
    ASSERT_TRUE(store::SetProviderKey(h.root(), id, "sk-" + id));
    for (const auto& m : models) ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), id, m, m, {"chat"}, "", 0));
  }

  ts::WorkbenchHarness h;
  net::Duration savedList;
};

TEST_F(Fetch, CustomFormFillsTheOnlyModelAndCountsSeveral) {
  FakeProvider fake;
  // The two replies are used in order: one model for the first fetch, three for the second.
  fake.Push("/models", FakeReply::JSON(listOf({entry("solo-1")})));
  fake.Push("/models", FakeReply::JSON(listOf({entry("a-1"), entry("b-2"), entry("c-3")})));
  Open();
  // Opens the add form, so the target comes from the newProvider fields under the tag "add".
  beginCustomProvider(app());
  app().newProviderURL = fake.BaseURL();
  app().newProviderKey = "sk-typed";
  startModelFetch(app());
  // Not a race with the task: the flag is set before the start returns and stays set until a
  // result is taken on this thread.
  EXPECT_TRUE(app().fetching);
  ASSERT_TRUE(WaitFetch());
  EXPECT_EQ(app().newModelID, "solo-1");
  EXPECT_EQ(app().fetchNotice, "已填入 solo-1。");
  // The sole model is kept in the list as well as filled into the field.
  ASSERT_EQ(app().fetchedModels.size(), 1u);

  // A second listing with a typed id keeps the field and counts the models.
  app().newModelID = "mine";
  startModelFetch(app());
  ASSERT_TRUE(WaitFetch());
  EXPECT_EQ(app().newModelID, "mine");
  EXPECT_EQ(app().fetchNotice, "拉到 3 个模型，点一个填入。");
  EXPECT_EQ(app().fetchedModels.size(), 3u);
  EXPECT_EQ(Providers(), "<none>");  // fetching saves nothing

  // The request carried the typed key.
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs.front().Header("Authorization") == "Bearer sk-typed");
}

TEST_F(Fetch, PresetListingBecomesUntickedPicksWithoutEmptyIDs) {
  FakeProvider fake;
  auto& presets = providerPresets();
  // The preset table is shared by the whole process, so it is copied before one address is pointed
  // at the fake.
  auto saved = presets;
  for (auto& p : presets)
    if (p.id == "deepseek") p.baseURL = fake.BaseURL();
  fake.Push("/models", FakeReply::JSON(listOf({entry("chat-1", {"text"}, 131072, true), R"({"id":""})",
                                               entry("draw-1", {"image"})})));
  Open();
  beginPresetSetup(app(), "deepseek");
  startModelFetch(app());  // no key yet
  EXPECT_EQ(app().providerNotice, kNeedKeyText);
  EXPECT_FALSE(app().fetching);
  app().editProviderKey = "  sk-preset  ";
  startModelFetch(app());
  ASSERT_TRUE(WaitFetch());
  // Restored only after the wait, because applying the result looks the preset up again for its
  // tag and its mode.
  presets = saved;
  // Three entries were sent; the one with the empty id makes no pick.
  ASSERT_EQ(app().modelPicks.size(), 2u);
  EXPECT_EQ(app().fetchNotice, "拉到 2 个模型，勾选要加入的。");
  EXPECT_EQ(app().modelPicks[0].ID, "chat-1");
  EXPECT_FALSE(app().modelPicks[0].On);
  EXPECT_TRUE(app().modelPicks[0].Vision);
  // 131072 / 1024 = 128, shown as "128K".
  EXPECT_EQ(app().modelPicks[0].Context, "128K");
  // A preset's listing goes to modelPicks, and fetchedModels belongs to the custom forms.
  EXPECT_TRUE(app().fetchedModels.empty());
  EXPECT_TRUE(fake.Requests().front().Header("Authorization") == "Bearer sk-preset");  // trimmed
}

TEST_F(Fetch, FailuresShowTheListingErrorAndChangeNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // empty: any text
  } cases[] = {
      {"unauthorised", FakeReply::Error(401, "密钥不对"), "密钥不对"},
      {"malformed", FakeReply::JSON(R"({"data": "models"})"), model::kUnreadableListText},
      {"silent", FakeReply::Stall("application/json"), ""},
  };
  // Short enough for the stalled reply to fail well within the 10 s loop below.
  model::listTimeout = 300ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    // Each case has its own folder and app, so a notice or file from one case cannot satisfy the
    // next.
    ts::WorkbenchHarness local;
    ts::MakeStandardFolder(local.root());
    ASSERT_TRUE(store::InsertProvider(local.root(), "pa", "供应商pa", fake.BaseURL(), "byok"));
    ASSERT_TRUE(store::SetProviderKey(local.root(), "pa", "sk-pa"));
    ASSERT_TRUE(local.Open());
    App& a = local.app();
    const std::string before = ts::ReadFile(local.root() / "providers.json");
    const std::string settingsBefore = ts::ReadFile(local.root() / "settings.json");
    fake.Push("/models", std::move(c.reply));
    openProviderEditor(a, "pa");
    // Loads the stored URL and key into the edit fields, which is where an editor fetch reads
    // them.
    syncProviderEdit(a);
    // Planted so that the later check for an empty notice proves it was cleared, not merely never
    // set.
    a.fetchNotice = "拉到 1 个模型，点一个加入当前顺序。";
    startModelFetch(a);
    auto end = std::chrono::steady_clock::now() + 10s;
    // WaitFetch pumps the fixture's own app, so this local one needs a loop of its own.
    while (a.fetching && std::chrono::steady_clock::now() < end) {
      takeModelFetch(a);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(a.fetching);
    EXPECT_FALSE(a.providerNotice.empty());
    if (!c.want.empty()) EXPECT_EQ(a.providerNotice, c.want);
    // Holds for every case, including the one with no fixed text.
    EXPECT_EQ(a.providerNotice.find("sk-pa"), std::string::npos);
    EXPECT_TRUE(a.fetchNotice.empty());
    EXPECT_TRUE(a.fetchedModels.empty());
    // Both files are compared as text, so a rewrite with different content would show even if the
    // records still parsed.
    EXPECT_EQ(ts::ReadFile(local.root() / "providers.json"), before);
    EXPECT_EQ(ts::ReadFile(local.root() / "settings.json"), settingsBefore);
  }
}

// The fetch code passes the listing's error message to the notice as it is, so this pins that
// model::ListUpstream has already taken the key out of the provider's text.
TEST_F(Fetch, AKeyEchoedByTheProviderNeverReachesTheNotice) {
  FakeProvider fake;
  Custom("pa", fake, {});
  fake.Push("/models", FakeReply::Error(401, "Incorrect API key provided: sk-pa"));
  Open();
  openProviderEditor(app(), "pa");
  syncProviderEdit(app());
  startModelFetch(app());
  ASSERT_TRUE(WaitFetch());
  // The notice must still say something: dropping the whole message would hide the failure.
  ASSERT_FALSE(app().providerNotice.empty());
  EXPECT_EQ(app().providerNotice.find("sk-pa"), std::string::npos);
}

TEST_F(Fetch, ALateResultForAnotherProviderIsDropped) {
  FakeProvider slow, other;
  Custom("pa", slow, {});
  Custom("pb", other, {});
  FakeReply late = FakeReply::JSON(listOf({entry("late-1")}));
  // The reply is held for 400 ms, so the switch to "pb" happens while the request is open; the 700
  // ms sleep then passes the moment it would have arrived.
  late.delayHeaders = 400ms;
  slow.Push("/models", late);
  Open();
  openProviderEditor(app(), "pa");
  syncProviderEdit(app());
  startModelFetch(app());
  ASSERT_TRUE(app().fetching);
  openProviderEditor(app(), "pb");  // another provider: the job is abandoned
  EXPECT_FALSE(app().fetching);
  std::this_thread::sleep_for(700ms);
  // Pumps once after that moment: the slot must hold nothing to take.
  takeModelFetch(app());
  EXPECT_TRUE(app().fetchedModels.empty());
  EXPECT_TRUE(app().fetchNotice.empty());
  // Cancelling the job must not surface as an error on the newly opened provider either.
  EXPECT_TRUE(app().providerNotice.empty());

  // A result whose form changed between start and take is dropped as well.
  modelFetch stale;
  // Calls applyModelFetch directly, past the slot and its generation, to test the second guard
  // alone: the result is tagged "pa" while the open editor gives "pb".
  stale.ready = true;
  stale.target = "pa";
  stale.models.resize(1);
  stale.models[0].ID = "x";
  applyModelFetch(app(), stale);
  EXPECT_TRUE(app().fetchedModels.empty());
}

TEST_F(Fetch, EditorFetchUsesTheTypedURLAndKeyAndSavesNothing) {
  // Two servers tell the addresses apart: a fetch that used the saved URL would show up as a
  // request on stored.
  FakeProvider stored, typed;
  Custom("pa", stored, {});
  typed.Push("/models", FakeReply::JSON(listOf({entry("t-1"), entry("t-2")})));
  Open();
  openProviderEditor(app(), "pa");
  syncProviderEdit(app());
  // Taken after the editor opened, so the comparison covers the fetch alone.
  const std::string before = Providers();
  app().editProviderURL = typed.BaseURL();
  app().editProviderKey = "sk-other";
  startModelFetch(app());
  ASSERT_TRUE(WaitFetch());
  EXPECT_EQ(stored.Requests().size(), 0u);
  ASSERT_FALSE(typed.Requests().empty());
  EXPECT_TRUE(typed.Requests().front().Header("Authorization") == "Bearer sk-other");
  // The editor's notice offers adding to the current order, while the add form's offers filling
  // the field.
  EXPECT_EQ(app().fetchNotice, "拉到 2 个模型，点一个加入当前顺序。");
  EXPECT_EQ(Providers(), before);

  // A blank address is refused before anything runs.
  app().editProviderURL = "  ";
  // The URL is trimmed before the check, so two spaces count as blank.
  startModelFetch(app());
  EXPECT_EQ(app().providerNotice, kNeedURLText);
  EXPECT_FALSE(app().fetching);
}

TEST_F(Fetch, FetchRedrawsEveryHundredMillisecondsWhileItRuns) {
  FakeProvider fake;
  Custom("pa", fake, {});
  FakeReply slow = FakeReply::JSON(listOf({entry("m-1")}));
  // The 200 ms delay keeps the job running when the first tick looks at it.
  slow.delayHeaders = 200ms;
  fake.Push("/models", slow);
  Open();
  openProviderEditor(app(), "pa");
  syncProviderEdit(app());
  // Throws away requests made while opening, so that what is read next comes from the fetch.
  h.frame->TakeRequests();
  startModelFetch(app());
  app().tick();  // the take is among the frame's jobs
  auto asked = h.frame->TakeRequests();
  // Searches for the interval among the requests, since a tick may ask for other redraws too.
  EXPECT_NE(std::find(asked.begin(), asked.end(), fetchRedraw), asked.end());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (app().fetching && std::chrono::steady_clock::now() < end) {
    app().tick();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(app().fetchedModels.size(), 1u);
  h.frame->TakeRequests();
  // One more tick after the result was taken: with no job running, the fetch must no longer ask
  // for frames.
  app().tick();
  asked = h.frame->TakeRequests();
  EXPECT_EQ(std::find(asked.begin(), asked.end(), fetchRedraw), asked.end());
}

TEST_F(Fetch, AdoptingAListedModelSavesItOnItsLanes) {
  FakeProvider fake;
  Custom("pa", fake, {"chat-1"});
  Open();
  // The starting point: the stored chat model is already on the text lane, which the later lane
  // checks build on.
  ASSERT_EQ(app().lanes.Text, (std::vector<store::ModelRef>{{"pa", "chat-1"}}));
  openProviderEditor(app(), "pa");

  // A model known to output only video: "video" alone, on the video lane, not the text lane.
  model::UpstreamModel clip;
  clip.ID = "clip-1";
  clip.Video = true;
  // The flags are Known, Text, Image, Video, so this one is known to output video and nothing
  // else.
  clip.Output = model::ModelOutput{true, false, false, true};
  adoptFetched(app(), clip);
  EXPECT_TRUE(app().providerNotice.empty()) << app().providerNotice;
  EXPECT_EQ(app().fetchNotice, "已加入 clip-1。");
  const store::ProviderModelInfo* m = storedModel(app(), "pa", "clip-1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Capabilities, std::vector<std::string>{"video"});
  EXPECT_TRUE(m->Video);
  EXPECT_EQ(app().lanes.Video, (std::vector<store::ModelRef>{{"pa", "clip-1"}}));
  EXPECT_EQ(app().lanes.Text, (std::vector<store::ModelRef>{{"pa", "chat-1"}}));

  // A model the provider holds that is on every lane it belongs: only its label changes.
  model::UpstreamModel again;
  again.ID = "chat-1";
  again.Context = "200K";
  // 200 * 1024 = 204800, the token count that belongs to the label "200K".
  again.Tokens = 204800;
  const store::Lanes lanes = app().lanes;
  adoptFetched(app(), again);
  // The lane step refuses a model that is already placed, and adoptFetched stops there. The window
  // was written before it, which is why the new label is still found below.
  EXPECT_EQ(app().providerNotice, kAlreadyInLaneText);
  EXPECT_EQ(app().lanes, lanes);
  // Read from the store, because a run that stops at the lanes does not reload the app's own
  // records.
  auto listed = store::ListProviders(h.root());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Providers[0].Models[0].Context, "200K");
  EXPECT_EQ(listed->Providers[0].Models[0].Capabilities, std::vector<std::string>{"chat"});

  // Not possible without a keyed provider chosen.
  app().providerPick = "nobody";
  // An unknown pick is refused before any write.
  adoptFetched(app(), clip);
  EXPECT_EQ(app().providerNotice, "先选一个可以直接填写密钥的供应商。");
}

TEST(FetchRules, SearchTypedIDsAndCapabilities) {
  struct Hit {
    const char* id;
    const char* search;
    bool want;
  } hits[] = {{"gpt-4o", "", true},     {"gpt-4o", "GPT", true}, {"gpt-4o", "  4o ", true},
              {"gpt-4o", "claude", false}, {"Qwen-Max", "qwen", true}};
  // Covers a blank search, upper case on either side, outer spaces and a miss.
  for (const auto& c : hits) EXPECT_EQ(modelSearchHit(c.id, c.search), c.want) << c.id << " / " << c.search;

  struct Clean {
    const char* text;
    const char* message;
  } cleans[] = {{"", "请填写模型 id。"},
                {"   ", "请填写模型 id。"},
                {" gpt", "模型 id 不能包含空格或换行。"},
                {"gpt 4", "模型 id 不能包含空格或换行。"},
                {"a\tb", "模型 id 不能包含空格或换行。"},
                {"gpt-4o", ""}};
  // Blank text gets the message asking for an id, while a space or tab inside or before an id gets
  // the one about spaces.
  for (const auto& c : cleans) EXPECT_EQ(cleanEnteredModelID(c.text).second, c.message) << c.text;

  EXPECT_TRUE(offeredModelID("my-model").second);
  EXPECT_FALSE(offeredModelID("my model").second);
  EXPECT_FALSE(offeredModelID("").second);
  // The limit is inclusive: 200 characters pass and 201 do not.
  EXPECT_TRUE(offeredModelID(std::string(200, 'a')).second);
  EXPECT_FALSE(offeredModelID(std::string(201, 'a')).second);
  std::string wide;
  // Each of these characters takes 3 bytes in UTF-8, so the id has 600 bytes but counts as 200.
  for (int i = 0; i < 200; ++i) wide += "模";
  EXPECT_TRUE(offeredModelID(wide).second);  // code points, not bytes
}

TEST(FetchRules, CapabilitiesOfListedAndTypedModels) {
  // A bare App is enough, since these rules read only its records and need no folder or task.
  App app;
  store::ProviderInfo p;
  p.ID = "pa";
  p.Mode = "byok";
  store::ProviderModelInfo painter;
  painter.ID = "painter";
  painter.Capabilities = {"image"};
  store::ProviderModelInfo seer;
  seer.ID = "seer";
  seer.Capabilities = {"chat", "vision", "video"};
  p.Models = {painter, seer};
  app.providers = {p};
  // modelHasVision reads the flat app.models list, so it has to be derived from the providers for
  // "seer" to show its stored vision.
  app.models = modelsFromProviders(app.providers);

  using O = model::ModelOutput;
  // For "seer" (chat, vision, video), known text output gives chat and vision, dropping video;
  // unreported output keeps all three. "painter" has no stored chat and does not gain it, even
  // when vision is added.
  struct Case {
    const char* model;
    bool vision;
    O out;
    bool existing;
    std::vector<std::string> want;
  } cases[] = {
      {"new", false, O{true, true, false, false}, false, {"chat"}},
      {"new", true, O{true, true, true, false}, false, {"chat", "image", "vision"}},
      {"new", false, O{true, false, true, false}, false, {"image"}},
      {"new", false, O{true, false, false, false}, false, {"chat"}},  // outputs nothing known: still chats
      {"new", true, O{}, false, {"chat", "vision"}},
      {"new", false, O{}, false, {"chat"}},
      {"seer", false, O{true, true, false, false}, true, {"chat", "vision"}},  // stored vision stays
      {"seer", false, O{}, true, {"chat", "video", "vision"}},
      {"painter", false, O{}, true, {"image"}},
      {"painter", true, O{}, true, {"image", "vision"}},
  };
  for (const auto& c : cases) {
    auto got = capsForFetched(app, "pa", c.model, c.vision, c.out, c.existing);
    EXPECT_TRUE(capsEqual(got, c.want)) << c.model << " got " << base::MarshalUTF8(base::Json(got));
  }
}

}  // namespace
}  // namespace workbench
