/*
 * Gets one video out of a provider's job interface. GenerateVideo submits the request through
 * postVideo; the answer is either the video itself or a job status, which waitVideo follows by
 * polling getVideoStatus until the job ends, and downloadVideo then fetches the result. The
 * requests share send, which sets the limits and turns transport faults into failures. Replies are
 * told apart by videoBytes before they are parsed as a status, and errors have the key removed in
 * GenerateVideo on their way out.
 */
#include "model/videos.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "model/images.h"
#include "model/list.h"
#include "model/log.h"
#include "model/model.h"

namespace model {
namespace {

using base::Json;
using base::ObjectReader;
using base::Status;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

std::string lowerASCII(std::string_view s) { return base::utf8::LowerASCII(s); }

struct videoStatus {
  std::string id, generationID, status;
  // Kept as raw JSON because it may be a string or an object; errorText sorts that out.
  Json error;
  std::vector<std::string> unsignedURLs;
};
// The first field that fails to read stops the rest, and its error is returned; parseStatus then
// treats the whole body as no status.
Status FromJSON(const Json& j, videoStatus& s) {
  ObjectReader r(j);
  Status st = base::Ok();
  auto get = [&](std::string_view key, auto& out) {
    if (st) st = r.Get(key, out);
  };
  get("id", s.id);
  get("generation_id", s.generationID);
  get("status", s.status);
  get("error", s.error);
  get("unsigned_urls", s.unsignedURLs);
  return st;
}

std::optional<videoStatus> parseStatus(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  videoStatus s;
  if (!FromJSON(*j, s)) return std::nullopt;
  return s;
}

// A blank id falls back to the generation id: "  " with "g1" gives "g1". The result may be empty,
// so callers check it.
std::string jobID(const videoStatus& s) {
  std::string id = trim(s.id);
  return id.empty() ? trim(s.generationID) : id;
}

base::Error noVideo() { return MakeFailure(FailureKind::Other, 0, kNoVideoText); }

struct fetched {
  std::string body;
  std::string contentType;
  int code = 0;
  std::string statusLine;
};

base::Result<fetched> send(const base::Context& ctx, const ChatClient& client, net::Request req) {
  req.limits = client.limits;
  req.maxBody = kMaxVideoBody;
  auto res = client.http->Do(ctx, req);
  if (!res) return base::Fail(classifyTransport(res.error()));
  // A cut-off body is refused even if it starts with a video signature. The HTTP status is not
  // judged here; that is left to the callers.
  if (res->truncated) return base::Fail(noVideo());
  return fetched{std::move(res->body), res->head.Get("Content-Type"), res->head.status, res->head.StatusLine()};
}

base::Result<fetched> authorizedGet(const base::Context& ctx, const ChatClient& client, const std::string& url,
                                    const std::string& key) {
  net::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}};
  // Like any web client; libcurl does not carry the Authorization header to another origin.
  req.followRedirects = true;
  return send(ctx, client, std::move(req));
}

std::string sniffVideoExt(std::string_view b) {
  // The marker follows a four-byte size field, hence offset 4 and at least 8 bytes.
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return ".mp4";
  // The casts matter: where plain char is signed, a byte such as 0xDF is negative and would never
  // equal the constant.
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0x1A && static_cast<unsigned char>(b[1]) == 0x45 &&
      static_cast<unsigned char>(b[2]) == 0xDF && static_cast<unsigned char>(b[3]) == 0xA3)
    return ".webm";
  return "";
}

// A known signature wins over the declared type, so an MP4 labelled as JSON still counts. Without
// one the type decides: "Video/quicktime" passes after lowercasing. An empty body is never a
// video.
bool videoBytes(const fetched& f) {
  if (f.body.empty()) return false;
  if (!sniffVideoExt(f.body).empty()) return true;
  std::string ct = lowerASCII(f.contentType);
  return ct.find("video/") != std::string::npos && ct.find("json") == std::string::npos;
}

// The text of a job's or a reply's "error": a string, or an object's "message", scrubbed.
std::string errorText(const Json& err) {
  if (err.is_string()) return scrubLog(trim(err.get<std::string>()));
  if (err.is_object()) {
    const Json* m = ObjectReader(err).Find("message");
    if (m && m->is_string()) return scrubLog(trim(m->get<std::string>()));
  }
  return "";
}

// Prefers the provider's own error text and falls back to the status line when the body is not a
// JSON object or its error holds no text.
base::Error videoHTTPError(const fetched& f) {
  auto j = base::ParseJSON(f.body);
  if (j && j->is_object()) {
    const Json* err = ObjectReader(*j).Find("error");
    if (err) {
      std::string text = errorText(*err);
      if (!text.empty()) return statusFailure(f.code, text);
    }
  }
  return statusFailure(f.code, f.statusLine);
}

base::Error videoJobFailure(const videoStatus& s) {
  std::string text = errorText(s.error);
  if (text.empty()) return noVideo();
  return MakeFailure(FailureKind::Other, 0, kFailedPrefix + text);
}

// The scheme counts as well as the host, so http and https addresses of one host differ. An
// address that does not parse matches nothing.
bool sameOrigin(const URLParts& base, std::string_view url) {
  URLParts u = parseURL(url);
  return base.ok && u.ok && !base.host.empty() && u.scheme == base.scheme && u.host == base.host;
}

// The submission's answer: the video itself, or the job's status.
struct submitted {
  std::string video;
  videoStatus status;
};

base::Result<submitted> postVideo(const base::Context& ctx, const ChatClient& client, const std::string& base,
                                  const VideoTarget& target, const VideoRequest& r) {
  Json frames = Json::array();
  auto frame = [&](const VideoFrame& f, const char* type) {
    // A frame without bytes is left out, and with neither frame the request has no frame_images at
    // all.
    if (f.bytes.empty()) return;
    frames.push_back({{"type", "image_url"}, {"image_url", {{"url", dataURL(f)}}}, {"frame_type", type}});
  };
  frame(r.First, "first_frame");
  frame(r.Last, "last_frame");
  Json body = {{"model", target.Model}, {"prompt", r.Prompt}};
  if (!frames.empty()) body["frame_images"] = std::move(frames);

  net::Request req;
  req.method = "POST";
  req.url = base + "/videos";
  req.headers = {{"Authorization", "Bearer " + target.APIKey}, {"Content-Type", "application/json"}};
  req.body = base::MarshalUTF8(body);
  auto res = send(ctx, client, std::move(req));
  if (!res) return base::Fail(res.error());
  // The status is checked before the bytes, so an error reply is never taken for a video.
  if (res->code >= 300) return base::Fail(videoHTTPError(*res));
  if (videoBytes(*res)) return submitted{std::move(res->body), {}};
  auto st = parseStatus(res->body);
  if (!st) return base::Fail(noVideo());
  return submitted{"", std::move(*st)};
}

base::Result<videoStatus> getVideoStatus(const base::Context& ctx, const ChatClient& client, const std::string& base,
                                         const std::string& key, const std::string& id) {
  // The id passed safeJobID, so it needs no escaping in a path.
  auto res = authorizedGet(ctx, client, base + "/videos/" + id, key);
  if (!res) return base::Fail(res.error());
  if (res->code >= 300) return base::Fail(videoHTTPError(*res));
  if (videoBytes(*res)) return base::Fail(noVideo());
  auto st = parseStatus(res->body);
  if (!st) return base::Fail(noVideo());
  // The provider may name a new id, which waitVideo puts into the path of the next request, so it
  // has to pass the same check as the first.
  if (std::string named = jobID(*st); !named.empty() && !safeJobID(named)) return base::Fail(noVideo());
  return std::move(*st);
}

// Tries the job's content address first, then the addresses from the job status, then those named
// in the content reply. The list is taken by value because it grows here. A transport failure of
// the content request ends the attempt at once.
base::Result<std::string> downloadVideo(const base::Context& ctx, const ChatClient& client, const std::string& base,
                                        const std::string& key, const std::string& id,
                                        std::vector<std::string> urls) {
  auto content = authorizedGet(ctx, client, base + "/videos/" + id + "/content?index=0", key);
  if (!content) return base::Fail(content.error());
  if (content->code < 300) {
    if (videoBytes(*content)) return std::move(content->body);
    if (auto st = parseStatus(content->body))
      urls.insert(urls.end(), st->unsignedURLs.begin(), st->unsignedURLs.end());
  }
  // Unsigned addresses are fetched with the key, so only on the API's own origin.
  URLParts origin = parseURL(base);
  for (const auto& url : urls) {
    if (!sameOrigin(origin, url)) continue;
    auto res = authorizedGet(ctx, client, url, key);
    // A failing address is skipped without a word and the next one tried. If none works, the
    // outcome of the content request is what gets reported: its HTTP error, or that there is no
    // video.
    if (res && res->code < 300 && videoBytes(*res)) return std::move(res->body);
  }
  if (content->code >= 300) return base::Fail(videoHTTPError(*content));
  return base::Fail(noVideo());
}

base::Result<std::string> waitVideo(const base::Context& ctx, const ChatClient& client, const std::string& base,
                                    const VideoTarget& target, videoStatus status) {
  std::string id = jobID(status);
  if (!safeJobID(id)) return base::Fail(noVideo());
  const std::string label = targetLabel(target.Provider, target.Model);
  const auto deadline = base::Clock::now() + videoPollLimit;
  // Pass 0 judges the status that came with the submission, so a job that is already finished is
  // downloaded without waiting. An unknown or empty state counts as still running.
  for (int pass = 0;; ++pass) {
    std::string state = lowerASCII(trim(status.status));
    if (state == "failed" || state == "expired" || state == "canceled" || state == "cancelled")
      return base::Fail(videoJobFailure(status));
    if (state == "success" || state == "completed" || state == "succeeded")
      return downloadVideo(ctx, client, base, target.APIKey, id, status.unsignedURLs);
    // Checked after the state, so a job found finished by a late poll is still downloaded. Leaving
    // out pass 0 ensures at least one poll, however short the limit.
    if (pass > 0 && base::Clock::now() >= deadline)
      return base::Fail(MakeFailure(FailureKind::Timeout, 0, kVideoUnfinishedText));
    if (ctx.WaitFor(videoPollInterval)) return base::Fail(*ctx.Err());
    auto next = getVideoStatus(ctx, client, base, target.APIKey, id);
    if (!next) {
      // When the context has ended, its error is returned instead of the request failure it
      // caused. Before the deadline other failures are only logged, with the key removed; the old
      // status stays and the next pass waits and asks again.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (base::Clock::now() < deadline) {
        LogFailure("生视频", label, scrubErr(redactKey(target.APIKey, next.error())));
        continue;
      }
      return base::Fail(next.error());
    }
    // A reply that names no job leaves the known id in place.
    if (std::string named = jobID(*next); !named.empty()) id = named;
    // Addresses from an earlier status survive a newer one that lists none. This has to come
    // before status is overwritten.
    if (next->unsignedURLs.empty()) next->unsignedURLs = std::move(status.unsignedURLs);
    status = std::move(*next);
  }
}

}  // namespace

std::string VideoExt(std::string_view bytes) { return sniffVideoExt(bytes); }

// Spelled-out ASCII ranges do not depend on the locale, as isalnum would. "job_1.a-2" passes;
// "a/b" and "a?b" do not, since they would change the request's path or query.
bool safeJobID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string targetLabel(std::string_view provider, std::string_view model) {
  std::string p = trim(provider), m = trim(model);
  if (p.empty()) return m;
  if (m.empty()) return p;
  return p + " · " + m;
}

std::string dataURL(const VideoFrame& frame) {
  std::string mime = trim(frame.mime);
  // The type must start with "image/" after trimming: " image/jpeg " is kept as "image/jpeg",
  // while an empty type or "text/plain" becomes "image/png".
  if (mime.rfind("image/", 0) != 0) mime = "image/png";
  return "data:" + mime + ";base64," + encodeBase64(frame.bytes);
}

base::Result<std::string> GenerateVideo(const base::Context& ctx, const VideoTarget& target, const VideoRequest& req) {
  // Every error leaves through here, which strips the key and scrubs the text; a new error path
  // has to do the same.
  auto finish = [&](const base::Error& e) { return base::Fail(scrubErr(redactKey(target.APIKey, e))); };
  std::string base = trim(target.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return finish(MakeFailure(FailureKind::Other, 0, kNoBaseURLText));
  ChatClient client = newChatClient();
  auto sub = postVideo(ctx, client, base, target, req);
  if (!sub) return finish(sub.error());
  // An empty video means that a job status came back, because videoBytes refuses empty bodies.
  if (!sub->video.empty()) return std::move(sub->video);
  auto video = waitVideo(ctx, client, base, target, std::move(sub->status));
  if (!video) return finish(video.error());
  return video;
}

}  // namespace model
