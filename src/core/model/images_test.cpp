/*
 * Checks image requests against a fake HTTP server and the base64 helpers on their own. Most tests
 * push a reply for a path, call generate and look at the picture or the failure; some also check
 * which addresses were asked. imageReply builds bodies with encodeBase64, so the request tests
 * lean on the round trip checked in the last test.
 */
#include "model/images.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "model/log.h"
#include "testing/fake_provider.h"

namespace model {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

constexpr const char* kKey = "sk-image-0123456789";

// Four signature bytes and nine of text make 13. Sniffing reads only the first three.
const std::string kJPEG("\xFF\xD8\xFF\xE0jpeg-body", 13);
const std::string kPNG("\x89PNG\r\n\x1a\npng-body", 16);

// Takes pairs of raw bytes and media type. Empty bytes give an empty b64_json, and an empty type
// leaves the key out, while a blank one such as " " is sent as it is.
std::string imageReply(std::vector<std::pair<std::string, std::string>> images) {
  base::Json data = base::Json::array();
  for (auto& [bytes, mediaType] : images) {
    base::Json e = {{"b64_json", bytes.empty() ? "" : encodeBase64(bytes)}};
    if (!mediaType.empty()) e["media_type"] = mediaType;
    data.push_back(e);
  }
  return base::MarshalUTF8(base::Json{{"created", 1}, {"data", data}});
}

// The blank before the address and the slashes after it put the clean-up of the base URL into each
// test that uses this helper.
base::Result<GeneratedImage> generate(const FakeProvider& fake, const std::string& provider) {
  return GenerateImage(base::Context::Background(), provider, " " + fake.BaseURL() + "//", kKey, "img-model",
                       "a red fox");
}

TEST(GenerateImage, PathOrderPerProviderWithFallbackOn404) {
  struct {
    std::string provider, first, second;
  } cases[] = {
      {"openrouter", "/images", "/images/generations"},
      {"deepseek", "/images/generations", "/images"},
      {"OpenRouter", "/images/generations", "/images"},  // the id is matched exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeProvider fake;
    fake.Push(c.first, FakeReply::Error(404, "not here"));
    // Two pictures are sent, and the first has a type that is no image type, so one reply checks
    // both the choice of the first and the sniffing.
    fake.Push(c.second, FakeReply::JSON(imageReply({{kJPEG, "application/octet-stream"}, {kPNG, "image/png"}})));
    auto img = generate(fake, c.provider);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->bytes, kJPEG);  // the first image only
    EXPECT_EQ(img->mime, "image/jpeg");

    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, c.first);
    EXPECT_EQ(reqs[1].path, c.second);
    // The second attempt has to repeat the first in all but the path, body and key included.
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"model":"img-model","prompt":"a red fox"})");
    }
  }
}

TEST(GenerateImage, FailuresOfTheFirstAndSecondAddress) {
  {  // 404 at both: the second request's failure counts
    FakeProvider fake;
    fake.Push("/images/generations", FakeReply::Error(404, "first"));
    fake.Push("/images", FakeReply::Error(404, "second"));
    auto img = generate(fake, "");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message, "模型请求失败：second");
    EXPECT_EQ(failureStatus(img.error()), 404);
  }
  {  // any other status is returned at once, the key redacted
    FakeProvider fake;
    fake.Push("/images/generations", FakeReply::Error(401, std::string("bad key ") + kKey));
    auto img = generate(fake, "");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message, "模型请求失败：bad key ［密钥］");
    EXPECT_EQ(failureStatus(img.error()), 401);
    // A refused key is no reason to try again, while the 503 below is.
    EXPECT_FALSE(Retryable(img.error()));
    EXPECT_EQ(fake.Count("/images"), 0u);
  }
  {  // a status without a readable body gives the status line
    FakeProvider fake;
    fake.Push("/images/generations", FakeReply::Error(503, ""));
    auto img = generate(fake, "");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message, "模型请求失败：503 Service Unavailable");
    EXPECT_TRUE(Retryable(img.error()));
  }
}

TEST(GenerateImage, RepliesWithoutAUsableImage) {
  // These bodies arrive with a success status. "!!!notbase64" has 12 characters, so it passes the
  // length check and fails on the first "!"; the error object's "quota" is not passed on.
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {imageReply({{"", ""}, {kPNG, ""}}), kNoImageText},  // first element empty, a later one has data
      {R"({"data":[]})", kNoImageText},
      {R"({"data":[{"b64_json":"!!!notbase64"}]})", kNoImageText},
      {R"({"data":[{"b64_json":"  "}]})", kNoImageText},
      {R"({"error":{"message":"quota"}})", kNoImageText},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.Push("/images/generations", FakeReply::JSON(c.body));
    auto img = generate(fake, "");
    ASSERT_FALSE(img) << c.body;
    EXPECT_EQ(img.error().message, c.want) << c.body;
    EXPECT_EQ(FailureOf(img.error())->Kind, FailureKind::Other);
  }
  FakeProvider fake;
  fake.Push("/images/generations", FakeReply::JSON("not json"));
  auto img = generate(fake, "");
  ASSERT_FALSE(img);
  // Callers can therefore not count on FailureOf giving a value for each error of GenerateImage.
  EXPECT_FALSE(FailureOf(img.error()));  // the parse error itself
}

TEST(GenerateImage, MimeTypeFromTheReplyOrTheBytes) {
  // The explicit length is needed: without it the string would end at the first zero byte, after 5
  // of its 16.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct {
    // In the last case the reply's type is trimmed and believed, although the bytes are those of a
    // PNG.
    std::string bytes, mediaType, want;
  } cases[] = {
      {kPNG, "", "image/png"},
      {kJPEG, "application/octet-stream", "image/jpeg"},
      {webp, " ", "image/webp"},
      {kPNG, " image/gif ", "image/gif"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.Push("/images/generations", FakeReply::JSON(imageReply({{c.bytes, c.mediaType}})));
    auto img = generate(fake, "");
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->bytes, c.bytes);
    EXPECT_EQ(img->mime, c.want);
  }
  // One byte short of each signature, 2 of 3 and 11 of 12, so both fall to the PNG default without
  // reading past the end.
  EXPECT_EQ(sniffImageMIME(std::string("\xFF\xD8", 2)), "image/png");
  EXPECT_EQ(sniffImageMIME("RIFF1234WEB"), "image/png");
}

TEST(GenerateImage, BlankBaseURL) {
  // Trimming leaves "/", dropping the slash leaves nothing, and the call fails before any request,
  // so no fake server is needed.
  auto img = GenerateImage(base::Context::Background(), "p", " / ", kKey, "m", "x");
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, kNoBaseURLText);
  EXPECT_EQ(FailureOf(img.error())->Kind, FailureKind::Other);
}

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 4 cover each amount of padding: "a" gives "YQ==", "ab" gives "YWI=", "abc" gives
  // "YWJj". The last string covers zero and high bytes.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    std::string out;
    ASSERT_TRUE(decodeBase64(encodeBase64(s), out)) << s;
    EXPECT_EQ(out, s);
  }
  std::string out;
  // In order: length not a multiple of 4, padding in second place, data after padding, padding
  // before the last group, and a blank that makes the length 5.
  for (const char* bad : {"abc", "a===", "ab=c", "YQ==YQ==", "Y Q=="}) EXPECT_FALSE(decodeBase64(bad, out)) << bad;
  // The break sits between two groups, "abc" and "d". out is reused after the failures above, so
  // this also needs decodeBase64 to clear it.
  ASSERT_TRUE(decodeBase64("YWJj\r\nZA==", out));
  EXPECT_EQ(out, "abcd");
}

}  // namespace
}  // namespace model
