// The model lanes: the lane writes, the rules that place a saved model by its outputs, the
// once-per-run refresh against the fake provider, and a turn that follows the new text order.
#include "workbench/lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/providers.h"
#include "store/settings.h"
#include "testing/fake_provider.h"
#include "testing/workbench_harness.h"
#include "workbench/fetch.h"

namespace workbench {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using ts::FakeProvider;
using ts::FakeReply;
using Refs = std::vector<store::ModelRef>;

store::Lanes arranged(Refs text = {}, Refs image = {}, Refs video = {}) {
  store::Lanes l;
  l.Set = true;
  l.Text = std::move(text);
  l.Image = std::move(image);
  l.Video = std::move(video);
  return l;
}

class Lanes : public ::testing::Test {
 protected:
  void SetUp() override { ts::MakeStandardFolder(h.root()); }
  void Open() {
    auto s = h.Open();
    ASSERT_TRUE(s) << s.error().message;
  }
  App& app() { return h.app(); }
  void Keyed(const std::string& id, const std::string& url, const std::vector<std::pair<std::string, std::vector<std::string>>>& models,
             bool key = true) {
    ASSERT_TRUE(store::InsertProvider(h.root(), id, "供应商" + id, url, "byok"));
    if (key) ASSERT_TRUE(store::SetProviderKey(h.root(), id, "sk-" + id));
    for (const auto& [m, caps] : models)
      ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), id, m, m, caps, "", 0));
  }
  // The lanes as settings.json holds them.
  store::Lanes Stored() {
    auto s = store::readSettings(h.root());
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? s->Lanes : store::Lanes{};
  }
  std::string SettingsBytes() { return ts::ReadFile(h.root() / "settings.json"); }

  ts::WorkbenchHarness h;
};

TEST_F(Lanes, WritesAppendsRemovesAndReorders) {
  Keyed("pa", "http://127.0.0.1:9/v1", {{"m1", {"chat"}}, {"m2", {"chat"}}, {"m3", {"chat"}}});
  Open();
  ASSERT_EQ(app().lanes.Text, (Refs{{"pa", "m1"}, {"pa", "m2"}, {"pa", "m3"}}));

  // Appending what the lane holds is refused without a write.
  const std::string before = SettingsBytes();
  auto s = appendToLane(app(), "text", "pa", "m2");
  ASSERT_FALSE(s);
  EXPECT_TRUE(isAlreadyInLane(s.error()));
  EXPECT_EQ(SettingsBytes(), before);
  auto [removed, rs] = removeFromLane(app(), "image", "pa", "m2");
  EXPECT_FALSE(removed);
  EXPECT_TRUE(rs);
  EXPECT_EQ(SettingsBytes(), before);

  // The third row dragged to the top.
  reorderLane(app(), "text", {2}, 0);
  EXPECT_EQ(Stored().Text, (Refs{{"pa", "m3"}, {"pa", "m1"}, {"pa", "m2"}}));
  // The first row dropped past the end.
  reorderLane(app(), "text", {0}, 3);
  EXPECT_EQ(Stored().Text, (Refs{{"pa", "m1"}, {"pa", "m2"}, {"pa", "m3"}}));

  // A drop that keeps the order still writes the lanes as arranged.
  app().lanes.Set = false;
  reorderLane(app(), "text", {1}, 2);
  EXPECT_TRUE(app().lanes.Set);
  EXPECT_TRUE(Stored().Set);
  EXPECT_EQ(Stored().Text, (Refs{{"pa", "m1"}, {"pa", "m2"}, {"pa", "m3"}}));

  ASSERT_TRUE(appendToLane(app(), "image", "pa", "m2"));
  EXPECT_EQ(Stored().Image, (Refs{{"pa", "m2"}}));
  auto [gone, gs] = removeFromLane(app(), "image", "pa", "m2");
  EXPECT_TRUE(gone);
  EXPECT_TRUE(gs);
  EXPECT_TRUE(Stored().Image.empty());
}

TEST_F(Lanes, AFailedReorderWriteIsTheWriteNotice) {
  Keyed("pa", "http://127.0.0.1:9/v1", {{"m1", {"chat"}}, {"m2", {"chat"}}});
  Open();
  // settings.json cannot be replaced while a folder stands in its place (root ignores modes).
  std::filesystem::remove(h.root() / "settings.json");
  std::filesystem::create_directory(h.root() / "settings.json");
  reorderLane(app(), "text", {1}, 0);
  EXPECT_EQ(app().providerNotice, kWriteFailedText);
  EXPECT_EQ(app().lanes.Text, (Refs{{"pa", "m2"}, {"pa", "m1"}}));  // memory holds the new order
}

TEST_F(Lanes, SavedModelsJoinTheLanesTheirOutputsCallFor) {
  Keyed("pa", "http://127.0.0.1:9/v1", {{"painter", {"image"}}, {"seer", {"chat", "video"}}});
  Open();
  app().lanes = arranged();
  using O = model::ModelOutput;
  struct Case {
    const char* name;
    const char* model;
    O out;
    Refs text, image, video;
    bool already;  // nothing changed
  } cases[] = {
      {"text only", "t", O{true, true, false, false}, {{"pa", "t"}}, {}, {}, false},
      {"chat that draws", "td", O{true, true, true, false}, {{"pa", "td"}}, {{"pa", "td"}}, {}, false},
      {"image only", "i", O{true, false, true, false}, {}, {{"pa", "i"}}, {}, false},
      {"video only", "v", O{true, false, false, true}, {}, {}, {{"pa", "v"}}, false},
      {"unknown, not stored", "u", O{}, {{"pa", "u"}}, {}, {}, false},
      {"unknown, stored image", "painter", O{}, {{"pa", "painter"}}, {{"pa", "painter"}}, {}, false},
      {"unknown, stored video", "seer", O{}, {{"pa", "seer"}}, {}, {{"pa", "seer"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().lanes = arranged();
    ASSERT_TRUE(appendModelLanes(app(), "pa", c.model, c.out));
    EXPECT_EQ(app().lanes.Text, c.text);
    EXPECT_EQ(app().lanes.Image, c.image);
    EXPECT_EQ(app().lanes.Video, c.video);
    EXPECT_EQ(Stored().Text, c.text);
    // The same again changes nothing.
    const std::string before = SettingsBytes();
    auto again = appendModelLanes(app(), "pa", c.model, c.out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kAlreadyInLaneText);
    EXPECT_EQ(SettingsBytes(), before);
  }

  // A chat model that now only draws leaves the text lane and joins the image lane at its end.
  app().lanes = arranged({{"pa", "x"}, {"pa", "y"}}, {{"pa", "painter"}});
  ASSERT_TRUE(appendModelLanes(app(), "pa", "x", O{true, false, true, false}));
  EXPECT_EQ(app().lanes.Text, (Refs{{"pa", "y"}}));
  EXPECT_EQ(app().lanes.Image, (Refs{{"pa", "painter"}, {"pa", "x"}}));
}

TEST(LaneRules, CapsEqualIgnoresOrderCaseAndRepeats) {
  struct Case {
    std::vector<std::string> a, b;
    bool want;
  } cases[] = {
      {{"chat", "vision"}, {"vision", "chat"}, true},
      {{"Chat", "chat"}, {"chat"}, true},
      {{}, {"chat"}, true},  // an empty list is chat alone
      {{"chat"}, {"chat", "image"}, false},
      {{"chat", "image"}, {"chat"}, false},
      {{"image"}, {"video"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capsEqual(c.a, c.b), c.want) << base::MarshalUTF8(base::Json(c.a)) << " ~ " << base::MarshalUTF8(base::Json(c.b));
}

// A model list entry with reported outputs (none: not reported) and a context length.
std::string entry(const std::string& id, const std::vector<std::string>& outputs, int64_t context = 0) {
  base::Json e = {{"id", id}};
  if (!outputs.empty()) e["output_modalities"] = outputs;
  if (context) e["context_length"] = context;
  return base::MarshalUTF8(e);
}

TEST_F(Lanes, TheRunsRefreshBringsSavedModelsUpToDate) {
  FakeProvider listed, keyless;
  Keyed("pa", listed.BaseURL(), {{"chat-now-draws", {"chat"}}, {"quiet", {"chat", "vision"}}, {"renamed", {"chat"}}, {"other", {"chat"}}});
  Keyed("pk", keyless.BaseURL(), {{"k1", {"chat"}}}, /*key=*/false);
  {
    // A keyed provider whose address is blank, as an older file may hold it.
    auto doc = base::ParseJSON(ts::ReadFile(h.root() / "providers.json"));
    ASSERT_TRUE(doc);
    (*doc)["providers"].push_back({{"id", "pu"}, {"name", "没有地址"}, {"mode", "byok"}, {"baseUrl", " "},
                                   {"apiKey", "sk-pu"}, {"models", {{{"id", "u1"}}}}});
    ts::WriteFile(h.root() / "providers.json", base::MarshalUTF8(*doc));
  }
  listed.SetDefault("/models", FakeReply::JSON(std::string(R"({"data":[)") +
                                              entry("chat-now-draws", {"image"}) + "," +
                                              entry("quiet", {}, 204800) + "," +
                                              entry("renamed-upstream", {"text", "image"}) + "," +
                                              entry("other", {"text"}) + "]}"));
  Open();
  const Refs textBefore = app().lanes.Text;
  ASSERT_NE(std::find(textBefore.begin(), textBefore.end(), store::ModelRef{"pa", "chat-now-draws"}), textBefore.end());

  h.frame->TakeRequests();
  syncSavedOutputs(app());
  EXPECT_TRUE(app().outputOnce);
  auto asked = h.frame->TakeRequests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), outputRedraw), asked.end());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    syncSavedOutputs(app());
    if (storedModel(app(), "pa", "quiet") && storedModel(app(), "pa", "quiet")->Context == "200K") break;
    std::this_thread::sleep_for(5ms);
  }
  const store::ProviderModelInfo* draws = storedModel(app(), "pa", "chat-now-draws");
  ASSERT_NE(draws, nullptr);
  EXPECT_EQ(draws->Capabilities, std::vector<std::string>{"image"});
  const Refs& text = app().lanes.Text;
  EXPECT_EQ(std::find(text.begin(), text.end(), store::ModelRef{"pa", "chat-now-draws"}), text.end());
  ASSERT_FALSE(app().lanes.Image.empty());
  EXPECT_EQ(app().lanes.Image.back(), (store::ModelRef{"pa", "chat-now-draws"}));
  EXPECT_EQ(Stored().Image, app().lanes.Image);

  // Outputs not reported: capabilities and lanes stay, only the label follows the listing.
  const store::ProviderModelInfo* quiet = storedModel(app(), "pa", "quiet");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->Context, "200K");
  EXPECT_TRUE(capsEqual(quiet->Capabilities, {"chat", "vision"}));
  // A saved id the listing does not hold is not touched.
  EXPECT_EQ(storedModel(app(), "pa", "renamed")->Capabilities, std::vector<std::string>{"chat"});
  // Providers without a key or an address are never listed.
  EXPECT_EQ(keyless.Requests().size(), 0u);

  // Once per run: later frames start nothing new.
  const size_t requests = listed.Requests().size();
  for (int i = 0; i < 5; ++i) syncSavedOutputs(app());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listed.Requests().size(), requests);
}

TEST_F(Lanes, TheNextTurnUsesTheFirstModelOfTheNewTextOrder) {
  FakeProvider a, b;
  Keyed("pa", a.BaseURL(), {{"model-a", {"chat"}}});
  Keyed("pb", b.BaseURL(), {{"model-b", {"chat"}}});
  b.PushChat(FakeReply::JSON(FakeProvider::Completion("B 答")));
  Open();
  ASSERT_EQ(app().lanes.Text, (Refs{{"pa", "model-a"}, {"pb", "model-b"}}));
  reorderLane(app(), "text", {1}, 0);
  ASSERT_EQ(Stored().Text, (Refs{{"pb", "model-b"}, {"pa", "model-a"}}));

  app().switchTo("dm-bot-alpha");
  app().active()->Draft = "你好";
  app().send(h.frame->Now());
  auto end = std::chrono::steady_clock::now() + 20s;
  while ((app().replyWait || !app().replyingID.empty()) && std::chrono::steady_clock::now() < end) {
    app().tick();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(a.Count("/chat/completions"), 0u);
  auto reqs = b.Requests();
  ASSERT_FALSE(reqs.empty());
  auto body = base::ParseJSON(reqs.back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "model-b");
  EXPECT_EQ(app().active()->Messages.back().Content, "B 答");
}

}  // namespace
}  // namespace workbench
