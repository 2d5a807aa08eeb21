// Image and video generation against the fake provider: which targets are tried, where the files
// land, the result lines and the time-stamped artifact names.
#include "base/files.h"
#include "model/images.h"
#include "model/log.h"
#include "store/images.h"
#include "store/lanes.h"
#include "store/settings.h"
#include "store/videos.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

// Drives generation with two fake providers whose replies are queued per path, then checks the
// returned text, the stored bytes, the names passed to noted and how often each provider was
// asked. Most tests call the generate functions directly with a hand-made place; one runs a whole
// turn through the installed tools. The fixture writes providers and settings to the folder before
// it opens the App, and the target lists are then read from that App.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
// The stored name is chosen from the video's bytes, so this beginning is what makes the expected
// name end in .webm.
const std::string kWebM = std::string("\x1A\x45\xDF\xA3", 4) + "webm-body";

// Without a mediaType the field is left out of the reply altogether, and the tests then expect a
// .png name.
FakeReply imageReply(const std::string& bytes, const std::string& mediaType = "") {
  base::Json d = {{"b64_json", model::encodeBase64(bytes)}};
  if (!mediaType.empty()) d["media_type"] = mediaType;
  return FakeReply::JSON(base::MarshalUTF8(base::Json{{"data", base::Json::array({d})}}));
}

class Media : public ToolsFixture {
 protected:
  // Two keyed providers on two fakes, both image and video capable, in the lanes in order.
  void TwoTargets() {
    // Keyed derives the key from the provider's ID, so p1 gets "sk-p1", which a test below looks
    // for.
    Keyed(first, "p1", "img-1", {"image", "video"});
    Keyed(second, "p2", "img-2", {"image", "video"});
    store::Settings s;
    s.Lanes.Set = true;
    s.Lanes.Text = {};
    s.Lanes.Image = {{"p1", "img-1"}, {"p2", "img-2"}};
    s.Lanes.Video = {{"p1", "img-1"}, {"p2", "img-2"}};
    ASSERT_TRUE(store::SaveSettings(h.root(), s));
    // Comes last, so that the App opens on a folder that already holds the providers and the
    // lanes.
    Open();
  }
  // Builds by hand what mediaTools would, with a noted that records names. Passing false leaves
  // the artifact folder empty, which shortens the result to two lines. The App must be open, as
  // the conversation is looked up in it.
  mediaPlace Place(bool artifacts = true) {
    auto* conv = app().conversationByID("dm-bot-alpha");
    mediaPlace p{h.root(), conv->ID, conv->ActiveChat, artifacts ? h.root() / "bots" / "bot-alpha" / "artifacts" : "",
                 [this](const std::string& n) { noted.push_back(n); }};
    return p;
  }
  FakeProvider first, second;
  std::vector<std::string> noted;
};

// The first target is busy and the second delivers, so the label, the chat file and the copy must
// all come from p2.
TEST_F(Media, Retryable503MovesOnAndTheFileLandsInChatAndArtifacts) {
  TwoTargets();
  auto targets = imageGenerators(app());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].APIKey, "sk-p1");
  first.Push("/images/generations", FakeReply::Error(503, "busy"));
  second.Push("/images/generations", imageReply(kPNG));
  auto before = base::Time::Now();
  auto r = generateImageFile(base::Context::Background(), Place(), targets, "一只猫");
  ASSERT_TRUE(r) << r.error().message;
  auto chat = app().conversationByID("dm-bot-alpha")->ActiveChat;
  auto bytes = store::ReadChatImage(h.root(), "dm-bot-alpha", chat, "gen-1.png");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kPNG);
  EXPECT_EQ(noted, (std::vector<std::string>{"gen-1.png"}));
  // One request only: a failed target is not asked again before the next gets its turn.
  EXPECT_EQ(first.Count("/images/generations"), 1u);
  // Lines: chat file, model, artifact copy under the stamp name.
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
    out.push_back(s.substr(at));
    return out;
  };
  auto l = lines(*r);
  ASSERT_EQ(l.size(), 3u) << *r;
  EXPECT_EQ(l[0], "gen-1.png");
  EXPECT_EQ(l[1], "图像模型：p2 · img-2");
  // Used for its length alone, because the clock may pass into the next second before the copy is
  // named. The missing folder makes sure this stamp has no counter.
  std::string stamp = artifactStampName("/nonexistent", "gen", ".png", before);
  std::string name = l[2].substr(std::string("已放入产物：").size());
  EXPECT_EQ(l[2].rfind("已放入产物：gen-", 0), 0u);
  EXPECT_EQ(name.size(), stamp.size());  // gen-YYYYMMDD-HHMMSS.png
  EXPECT_EQ(*base::ReadFile(h.root() / "bots" / "bot-alpha" / "artifacts" / name), kPNG);

  // A second picture in the same second gets "-2" before the extension; jpeg by its type.
  second.Push("/images/generations", imageReply("\xFF\xD8\xFFjpeg", "IMAGE/JPEG "));
  // A 404 has to move on as the 503 did, or the reply queued at p2 would never be fetched.
  first.Push("/images/generations", FakeReply::Error(404, "no such model"));
  auto r2 = generateImageFile(base::Context::Background(), Place(false), targets, "再来");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "gen-2.jpg\n图像模型：p2 · img-2");  // no artifact folder: two lines
}

TEST_F(Media, A400StopsWithoutAskingTheNext) {
  TwoTargets();
  // Every target failing in a retryable way ends with the last failure.
  first.Push("/images/generations", FakeReply::Error(500, "one"));
  second.Push("/images/generations", FakeReply::Error(502, "two"));
  auto all = generateImageFile(base::Context::Background(), Place(), imageGenerators(app()), "猫");
  ASSERT_FALSE(all);
  // Both targets failed, and the error is that of the second, not the first.
  EXPECT_NE(all.error().message.find("two"), std::string::npos);

  first.Push("/images/generations", FakeReply::Error(400, "bad prompt"));
  // Queued so that p2 would succeed if asked; the failure below then shows that the 400 ended the
  // call.
  second.Push("/images/generations", imageReply(kPNG));
  auto r = generateImageFile(base::Context::Background(), Place(), imageGenerators(app()), "猫");
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().message.find("bad prompt"), std::string::npos);
  EXPECT_EQ(second.Count("/images/generations"), 1u);  // only the earlier call
  // No picture was saved in either half, so the turn was told of none.
  EXPECT_TRUE(noted.empty());
}

TEST_F(Media, RefusalsBeforeAnyModel) {
  TwoTargets();
  auto ctx = base::Context::Background();
  EXPECT_EQ(generateImageFile(ctx, Place(), imageGenerators(app()), "  ").error().message, "没有要画的内容。");
  // Read with a star because a missing model comes back as a successful text, while the blank
  // prompt above is an error.
  EXPECT_EQ(*generateImageFile(ctx, Place(), {}, "猫"), "还没有能生图的模型。");
  EXPECT_EQ(generateVideoFile(ctx, Place(), videoGenerators(app()), "", "", "").error().message, "没有要生成的视频。");
  EXPECT_EQ(generateVideoFile(ctx, Place(), videoGenerators(app()), "海", "gen-9.png", "").error().message,
            "没有找到首帧图片。");
  // The blank first frame counts as none, so the check gets as far as the last frame and gives
  // that frame's message.
  EXPECT_EQ(generateVideoFile(ctx, Place(), videoGenerators(app()), "海", " ", "../x.png").error().message,
            "没有找到尾帧图片。");
  EXPECT_EQ(*generateVideoFile(ctx, Place(), {}, "海", "", ""), "还没有能生视频的模型。");
  // Every refusal above must come before a request goes out to either provider.
  EXPECT_EQ(first.Requests().size() + second.Requests().size(), 0u);
}

TEST_F(Media, WebMLandsAsAVideoWithItsFirstFrame) {
  TwoTargets();
  auto chat = app().conversationByID("dm-bot-alpha")->ActiveChat;
  // The frame has to be in the active chat beforehand, since generateVideoFile reads it by its
  // chat file name.
  ASSERT_TRUE(store::SaveChatImage(h.root(), "dm-bot-alpha", chat, "gen-1.png", kPNG));
  FakeReply v;
  v.contentType = "video/webm";
  v.parts = {kWebM};
  first.Push("/videos", v);
  auto r = generateVideoFile(base::Context::Background(), Place(), videoGenerators(app()), "海浪", "gen-1.png", "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->substr(0, r->find('\n')), "vid-1.webm");
  // p1 answers at once, so it is named in the label and p2 is not needed.
  EXPECT_NE(r->find("\n视频模型：p1 · img-1\n已放入产物：vid-"), std::string::npos) << *r;
  auto path = store::ChatVideoPath(h.root(), "dm-bot-alpha", chat, "vid-1.webm");
  ASSERT_TRUE(path);
  EXPECT_EQ(*base::ReadFile(*path), kWebM);
  EXPECT_EQ(noted, (std::vector<std::string>{"vid-1.webm"}));
  auto body = base::ParseJSON(first.Requests()[0].body);
  ASSERT_TRUE(body);
  // The picture must reach the provider marked as the first frame, not merely be read from disk.
  EXPECT_EQ((*body)["frame_images"][0]["frame_type"], "first_frame");
}

TEST_F(Media, GeneratorListSkipsKeylessAndIncapableModels) {
  Keyed(first, "p1", "chat-only", {"chat"});
  // Inserted directly, because Keyed would also give p0 a key.
  ASSERT_TRUE(store::InsertProvider(h.root(), "p0", "无钥匙", "http://127.0.0.1:9/v1", "byok"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(h.root(), "p0", "img-0", "img-0", {"image"}, "", 0));
  Keyed(second, "p2", "img-2", {"image"});
  store::Settings s;
  s.Lanes.Set = true;
  // The first two entries fail for different reasons: p0 has no key and chat-only lacks the image
  // capability. Only p2 is left.
  s.Lanes.Image = {{"p0", "img-0"}, {"p1", "chat-only"}, {"p2", "img-2"}};
  ASSERT_TRUE(store::SaveSettings(h.root(), s));
  Open();
  auto targets = imageGenerators(app());
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Provider, "p2");
  EXPECT_EQ(targets[0].Model, "img-2");
  // No video lane was set and none of the models can make videos.
  EXPECT_TRUE(videoGenerators(app()).empty());
}

TEST_F(Media, ThroughATurnTheReplyCarriesThePicture) {
  // One provider serves both chat and pictures, so a single fake answers the whole turn.
  Keyed(first, "pa", "model-a", {"chat", "image"});
  store::Settings s;
  s.Lanes.Set = true;
  s.Lanes.Text = {{"pa", "model-a"}};
  s.Lanes.Image = {{"pa", "model-a"}};
  ASSERT_TRUE(store::SaveSettings(h.root(), s));
  // Chat replies are queued in the order of the turn: the first asks for the tool, the second
  // closes the turn once the picture is made.
  first.PushChat(toolCallReply("generate_image", {{"prompt", "日出"}}));
  first.PushChat(textReply("画好了"));
  first.Push("/images/generations", imageReply(kPNG));
  Open();
  Send("dm-bot-alpha", "画个日出");
  ASSERT_TRUE(RunUntilIdle());
  const auto& all = app().conversationByID("dm-bot-alpha")->Messages.all();
  bool carried = false;
  // Any message may carry the name; what matters is that the noted picture reached the
  // conversation.
  for (const auto& m : all)
    for (const auto& img : m.Images) carried = carried || img == "gen-1.png";
  EXPECT_TRUE(carried);
}

TEST(MediaNames, LabelsExtensionsAndStamps) {
  EXPECT_EQ(mediaModelLabel(" p ", " m "), "p · m");
  EXPECT_EQ(mediaModelLabel("", "m"), "m");
  EXPECT_EQ(mediaModelLabel("p", " "), "p");
  for (auto [mime, ext] : std::vector<std::pair<const char*, const char*>>{
           {"image/jpeg", ".jpg"}, {" IMAGE/JPG ", ".jpg"}, {"image/webp", ".webp"}, {"image/gif", ".png"}, {"", ".png"}})
    EXPECT_EQ(extForMIME(mime), ext) << mime;

  ts::TempDir dir;
  base::Time t = base::Time::Now();
  std::string a = browserShotName(dir.path(), t);
  // Only the length is compared, since the stamp comes from the current time.
  ASSERT_EQ(a.size(), std::string("browser-20260101-000000.png").size()) << a;
  ts::WriteFile(dir.path() / a, "x");
  std::string b = browserShotName(dir.path(), t);
  // The 4 is the length of ".png": the counter goes between the stamp and the extension.
  EXPECT_EQ(b, a.substr(0, a.size() - 4) + "-2.png");
  // Takes every name from -2 to -99, so the next call with the same t has to fall back to
  // nanoseconds.
  for (int n = 2; n <= 99; ++n)
    ts::WriteFile(dir.path() / (a.substr(0, a.size() - 4) + "-" + std::to_string(n) + ".png"), "x");
  EXPECT_EQ(browserShotName(dir.path(), t), a.substr(0, a.size() - 4) + "-" + std::to_string(t.UnixNanos()) + ".png");
  EXPECT_TRUE(failureNotFound(model::MakeFailure(model::FailureKind::Status, 404, "x")));
  EXPECT_FALSE(failureNotFound(model::MakeFailure(model::FailureKind::Status, 400, "x")));
}

}  // namespace
}  // namespace workbench::tools
