/*
 * Drives GenerateVideo against an in-process fake provider: a test queues replies per path, runs
 * the call, then checks the returned bytes or error and the requests the provider recorded. The
 * path followed is a POST to /videos, polls of /videos/<id>, then a GET of /videos/<id>/content,
 * with shortcuts when the first reply already holds the video or a finished job. The poll interval
 * and limit are process-wide variables, so a GenerateVideo test creates a FastPolling guard before
 * it calls anything. Failures are checked by message text, failure kind or status, and whether
 * they can be retried.
 */
#include "model/videos.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "model/images.h"
#include "model/log.h"
#include "testing/fake_provider.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;

constexpr const char* kKey = "sk-video-0123456789";
// The length is given because the data starts with NUL bytes, where a plain C string would end: 4
// bytes plus 20 of text make 24. The literal is split after \x18 because the f of ftyp is a hex
// digit and would be read as part of the escape.
const std::string kMP4("\0\0\0\x18" "ftypisom-video-bytes", 24);

// Polls every few milliseconds and gives up soon; restored afterwards.
class FastPolling {
 public:
  // The old values are saved in the initializer list, which runs before the body overwrites the
  // globals.
  explicit FastPolling(net::Duration limit = 300ms) : interval_(videoPollInterval), limit_(videoPollLimit) {
    videoPollInterval = 10ms;
    videoPollLimit = limit;
  }
  // Runs on an early return from a failed ASSERT too, so a short limit never leaks into the next
  // test.
  ~FastPolling() {
    videoPollInterval = interval_;
    videoPollLimit = limit_;
  }

 private:
  net::Duration interval_, limit_;
};

// Collects log lines for one test.
class CapturedLog {
 public:
  // The sink keeps a pointer to this object, so the object must stay alive and in place while the
  // sink is set. The view is copied into a string, as the logged text need not outlive the call.
  CapturedLog() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Detaches the sink before the mutex and the vector it uses are destroyed. An empty sink is set;
  // whatever sink was there earlier is not brought back.
  ~CapturedLog() { base::SetLogSink({}); }
  // Returns a copy made under the lock, so a test can walk it while further lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

FakeReply status(const std::string& json) { return FakeReply::JSON(json); }

// Starts from a JSON reply and swaps the content type, so a test can pair any bytes with any
// label.
FakeReply video(const std::string& bytes, const std::string& type = "video/mp4") {
  FakeReply r = FakeReply::JSON(bytes);
  r.contentType = type;
  return r;
}

// The added slash makes the base address end in one. The tests still expect "/videos" as the
// recorded path, so joining must not produce a double slash.
VideoTarget target(const FakeProvider& fake, std::string key = kKey) {
  return VideoTarget{"prov", fake.BaseURL() + "/", std::move(key), "vid-model"};
}

base::Result<std::string> generate(const FakeProvider& fake, VideoRequest req = {"a cat surfing", {}, {}}) {
  return GenerateVideo(base::Context::Background(), target(fake), req);
}

// Gives "METHOD /path" in order of arrival, relative to the base address and without query
// parameters; a parameter such as index has to be checked on the request itself.
std::vector<std::string> paths(const FakeProvider& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// Covers the whole path with untidy replies: the id is padded with blanks and must be trimmed
// before it goes into a path, "Completed" must match whatever its case, and the last status reply
// has no id, so the one from submission stays in use.
TEST(GenerateVideo, QueuedRunningCompletedThenDownloaded) {
  FastPolling fast;
  FakeProvider fake;
  fake.Push("/videos", status(R"({"id":" job-1 ","status":"queued"})"));
  fake.Push("/videos/job-1", status(R"({"id":"job-1","status":"running"})"));
  fake.Push("/videos/job-1", status(R"({"status":"Completed"})"));
  // The label says nothing about video, so the bytes are accepted for their signature.
  fake.Push("/videos/job-1/content", video(kMP4, "application/octet-stream"));
  const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  auto v = generate(fake, {"a cat surfing", {jpeg, ""}, {"last", "image/webp"}});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, kMP4);
  EXPECT_EQ(VideoExt(*v), ".mp4");

  EXPECT_EQ(paths(fake), (std::vector<std::string>{"POST /videos", "GET /videos/job-1", "GET /videos/job-1",
                                                   "GET /videos/job-1/content"}));
  auto reqs = fake.Requests();
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
  // Request 3 is the download, after one submission and two polls.
  EXPECT_EQ(reqs[3].params.find("index")->second, "0");
  auto body = base::ParseJSON(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "vid-model");
  EXPECT_EQ((*body)["prompt"], "a cat surfing");
  // An ASSERT, because the checks below index both entries.
  ASSERT_EQ((*body)["frame_images"].size(), 2u);
  // A JPEG without a MIME type goes out labelled as PNG.
  EXPECT_EQ((*body)["frame_images"][0],
            base::Json({{"type", "image_url"},
                        {"image_url", {{"url", "data:image/png;base64," + encodeBase64(jpeg)}}},
                        {"frame_type", "first_frame"}}));
  EXPECT_EQ((*body)["frame_images"][1]["image_url"]["url"], "data:image/webp;base64," + encodeBase64("last"));
  EXPECT_EQ((*body)["frame_images"][1]["frame_type"], "last_frame");
}

TEST(GenerateVideo, AnsweredAtSubmission) {
  FastPolling fast;
  {  // the video itself
    FakeProvider fake;
    // The submission is answered with video bytes, so there is no job to poll and the POST stays
    // the only request.
    fake.Push("/videos", video(kMP4));
    auto v = generate(fake);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, kMP4);
    EXPECT_EQ(paths(fake), std::vector<std::string>{"POST /videos"});
    auto body = base::ParseJSON(fake.Requests()[0].body);
    // Without frames the key is left out entirely, not sent as an empty array.
    EXPECT_FALSE(body->contains("frame_images"));
  }
  {  // a finished job: downloaded without a status request
    FakeProvider fake;
    // The job id may also come as generation_id. As the job is already completed, the download
    // follows at once.
    fake.Push("/videos", status(R"({"generation_id":"gen_2","status":"completed"})"));
    fake.Push("/videos/gen_2/content", video("\x1A\x45\xDF\xA3webm", "video/webm"));
    auto v = generate(fake);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(VideoExt(*v), ".webm");
    EXPECT_EQ(paths(fake), (std::vector<std::string>{"POST /videos", "GET /videos/gen_2/content"}));
  }
}

// With a poll every 10 ms and a limit of 80 ms the job never finishes. The result must be a
// timeout that can be retried, and the content must never be asked for.
TEST(GenerateVideo, StillRunningAfterTheLimitIsRetryable) {
  FastPolling fast(80ms);
  FakeProvider fake;
  fake.Push("/videos", status(R"({"id":"job-2","status":"queued"})"));
  // A default reply serves however many polls fit into the limit.
  fake.SetDefault("/videos/job-2", status(R"({"id":"job-2","status":"in_progress"})"));
  auto v = generate(fake);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kVideoUnfinishedText);
  EXPECT_EQ(FailureOf(v.error())->Kind, FailureKind::Timeout);
  EXPECT_TRUE(Retryable(v.error()));
  // Only a lower bound, since the number of polls depends on timing.
  EXPECT_GE(fake.Count("/videos/job-2"), 1u);
  EXPECT_EQ(fake.Count("/videos/job-2/content"), 0u);
}

// Downloads from listed addresses carry the bearer key, as the last check shows, so an address on
// another origin must be skipped or the key would go to that host. The content path is tried
// first, and addresses listed in its JSON reply are then tried in order until one yields a video.
TEST(GenerateVideo, UnsignedURLsOnlyOnTheAPIOrigin) {
  FastPolling fast;
  FakeProvider fake, other;
  // This server would deliver a valid video, so an empty request list at the end proves it was not
  // contacted.
  other.SetDefault("/file.mp4", video(kMP4));
  // Same host name but another scheme or port is another origin too.
  std::string otherPort = other.Origin();
  std::string mine = fake.Origin();
  std::string job = R"({"id":"job-3","status":"succeeded","unsigned_urls":[")" + otherPort + R"(/v1/file.mp4"]})";
  fake.Push("/videos", status(job));
  // substr(4) drops "http" from the origin, so the first address becomes https on the same host
  // and port. It is skipped for its scheme, b.json is fetched but holds no video, and c.mp4 is
  // taken.
  std::string content = R"({"unsigned_urls":["https)" + mine.substr(4) + R"(/v1/files/a.mp4",")" + mine +
                        R"(/v1/files/b.json",")" + mine + R"(/v1/files/c.mp4"]})";
  fake.Push("/videos/job-3/content", status(content));
  fake.Push("/files/b.json", status(R"({"not":"a video"})"));
  fake.Push("/files/c.mp4", video("unsigned-video-bytes"));  // no signature, labelled as video
  auto v = generate(fake);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "unsigned-video-bytes");
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(paths(fake), (std::vector<std::string>{"POST /videos", "GET /videos/job-3/content", "GET /files/b.json",
                                                   "GET /files/c.mp4"}));
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST(GenerateVideo, NothingToDownload) {
  FastPolling fast;
  {  // a failed content request with no other address gives its status failure
    FakeProvider fake;
    fake.Push("/videos", status(R"({"id":"job-4","status":"completed"})"));
    // The text in the error field ends up in the message and the HTTP status is kept in the
    // failure.
    fake.Push("/videos/job-4/content", FakeReply::JSON(R"({"error":"gone"})", 410));
    auto v = generate(fake);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "模型请求失败：gone");
    EXPECT_EQ(FailureOf(v.error())->Status, 410);
  }
  {  // a body labelled JSON is no video
    FakeProvider fake;
    fake.Push("/videos", status(R"({"id":"job-5","status":"completed"})"));
    // The type begins with video/ yet names JSON, and the bytes have no signature, so the JSON
    // label decides.
    fake.Push("/videos/job-5/content", video("bytes", "video/json"));
    auto v = generate(fake);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, kNoVideoText);
  }
}

// The id becomes part of the request path, so one that is too long, holds a slash or a non-ASCII
// letter, or is empty ends the call after the submission.
TEST(GenerateVideo, UnusableJobIDsFailBeforeAnyPoll) {
  FastPolling fast;
  for (const std::string& id : {std::string(201, 'a'), std::string("a/b"), std::string("vidé"), std::string("")}) {
    FakeProvider fake;
    // Built as a JSON value so that each id is properly quoted and encoded.
    base::Json j = {{"id", id}, {"status", "queued"}};
    fake.Push("/videos", status(base::MarshalUTF8(j)));
    auto v = generate(fake);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error().message, kNoVideoText);
    EXPECT_EQ(fake.Requests().size(), 1u);
  }
  // The longest id allowed has 200 characters; the loop above starts with 201.
  EXPECT_TRUE(safeJobID(std::string(200, 'a')));
  EXPECT_TRUE(safeJobID("A-z.0_9"));
}

// A job that ends badly gives a final error that must not be retried. The reason may be an object
// with a message or a bare string, and is trimmed; null or a number gives the general no-video
// text. Status words match in any case, and both spellings of cancelled count.
TEST(GenerateVideo, FailedJobs) {
  FastPolling fast;
  struct {
    std::string status;
    std::string want;
  } cases[] = {
      {R"({"id":"j","status":"queued"})", ""},
      {R"({"status":"Cancelled","error":{"message":" too busy "}})", "模型请求失败：too busy"},
      {R"({"status":"failed","error":null})", kNoVideoText},
      {R"({"status":"EXPIRED","error":" moderation "})", "模型请求失败：moderation"},
      {R"({"status":"canceled","error":42})", kNoVideoText},
  };
  // Starts at 1 because entry 0 is the submission reply shared by the other cases.
  for (size_t i = 1; i < std::size(cases); ++i) {
    FakeProvider fake;
    fake.Push("/videos", status(cases[0].status));
    fake.Push("/videos/j", status(cases[i].status));
    auto v = generate(fake);
    ASSERT_FALSE(v) << cases[i].status;
    EXPECT_EQ(v.error().message, cases[i].want);
    EXPECT_FALSE(Retryable(v.error()));
  }
}

// One failed poll does not end the job: the 502 is logged once, the next poll finds the job
// completed, and the video is returned.
TEST(GenerateVideo, FailedStatusRequestInsideTheLimitIsLoggedAndPollingGoesOn) {
  // The wide limit keeps a slow machine from timing out before the second poll.
  FastPolling fast(5s);
  CapturedLog log;
  FakeProvider fake;
  fake.Push("/videos", status(R"({"id":"job-6","status":"queued"})"));
  fake.Push("/videos/job-6", FakeReply::Error(502, "upstream at " + fake.Origin() + "/x"));
  fake.Push("/videos/job-6", status(R"({"status":"completed"})"));
  fake.Push("/videos/job-6/content", video(kMP4));
  auto v = generate(fake);
  ASSERT_TRUE(v) << v.error().message;
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line names the target as targetLabel builds it, and the provider's address is replaced
  // even in the log.
  EXPECT_NE(lines[0].find("模型出错（生视频，prov · vid-model）：模型请求失败：upstream at ［地址］"), std::string::npos)
      << lines[0];
}

TEST(GenerateVideo, ErrorTextsCarryNoKeyOrAddress) {
  FastPolling fast;
  // This key lacks the sk- start of kKey, so a replacement that looked only for that prefix would
  // miss it.
  const std::string key = "plainsecret-without-prefix";
  FakeProvider fake;
  // The address is followed by a path and a full stop, and the expected text shows that both
  // vanish with it.
  fake.Push("/videos", FakeReply::Error(401, "key " + key + " refused, see " + fake.Origin() + "/docs."));
  auto v = GenerateVideo(base::Context::Background(), target(fake, key), {"p", {}, {}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "模型请求失败：key ［密钥］ refused, see ［地址］");
  EXPECT_EQ(FailureOf(v.error())->Status, 401);

  // A transport error names the address it could not reach.
  std::string gone;
  {
    // The provider lives only inside this block, so its address is well formed but no longer
    // served when it is used below.
    FakeProvider g;
    gone = g.BaseURL();
  }
  v = GenerateVideo(base::Context::Background(), VideoTarget{"p", gone, key, "m"}, {"p", {}, {}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message.find("http://"), std::string::npos) << v.error().message;
  EXPECT_TRUE(Retryable(v.error()));

  // A base address of blanks counts as none and gets its own text.
  v = GenerateVideo(base::Context::Background(), VideoTarget{"p", "  ", key, "m"}, {"p", {}, {}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, kNoBaseURLText);
}

TEST(GenerateVideo, CancelledWhileWaiting) {
  // Five seconds, so that the cancellation ends the wait and not the limit.
  FastPolling fast(5s);
  FakeProvider fake;
  fake.Push("/videos", status(R"({"id":"job-7","status":"queued"})"));
  fake.SetDefault("/videos/job-7", status(R"({"status":"running"})"));
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancels once two polls have arrived, which places the cancellation inside the polling loop.
  std::thread stop([&] {
    while (fake.Count("/videos/job-7") < 2) std::this_thread::sleep_for(2ms);
    ctx.Cancel();
  });
  auto v = GenerateVideo(ctx, target(fake), {"p", {}, {}});
  // Joined before the ASSERT: an early return would destroy a joinable thread, which terminates
  // the process.
  stop.join();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, base::ErrorKind::Canceled);
}

TEST(VideoExt, Signatures) {
  EXPECT_EQ(VideoExt(kMP4), ".mp4");
  EXPECT_EQ(VideoExt(std::string("\x1A\x45\xDF\xA3", 4)), ".webm");
  // The mark is looked for at offset 4, so eight bytes are enough. In the next line it sits at
  // offset 3 and gives no extension.
  EXPECT_EQ(VideoExt("1234ftyp"), ".mp4");
  EXPECT_EQ(VideoExt("123ftyp"), "");
  EXPECT_EQ(VideoExt(""), "");
  // Both parts are trimmed, and the separator appears only when both are non-empty.
  EXPECT_EQ(targetLabel(" p ", " m "), "p · m");
  EXPECT_EQ(targetLabel("", "m"), "m");
  EXPECT_EQ(targetLabel("p", " "), "p");
}

}  // namespace
}  // namespace model
