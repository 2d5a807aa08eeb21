// generate_image and generate_video: the lane's models are tried in order (on to the next only
// when a failure is worth it), the result becomes a media file of the conversation's active chat
// and a time-stamped copy in the turn's artifact folder.
#include <cstdio>
#include <system_error>

#include "base/utf8.h"
#include "model/log.h"
#include "store/artifacts.h"
#include "store/images.h"
#include "store/lanes.h"
#include "store/roles.h"
#include "store/videos.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;
using base::Json;

// Turns a prompt into a picture or a video. The lane's model references are resolved into targets
// that carry an endpoint and a key, the targets are asked in order, and the first success is saved
// in the chat, reported through the noted callback and then copied to the artifact folder. The
// chat file decides the outcome: failing to save it fails the call, while a failed copy only
// changes a line of the text. mediaTools resolves the targets and the place once, and its two
// tools work on copies of them.
std::string trimmed(std::string_view s) { return std::string(u8::TrimSpace(s)); }

constexpr const char* kImageDesc =
    "按提示画出一张图片。用户希望你画图、生成图片或出一张图时使用。成功时结果里有聊天文件名、图像模型和产物文件名。";
constexpr const char* kVideoDesc =
    "按提示生成一段视频。用户希望你出视频、生成视频或做一段影像时使用。需要首帧或尾帧时，先用 generate_image "
    "画出图片，再把聊天文件名填进 first_frame 或 last_frame。成功时结果里有聊天文件名、视频模型和产物文件名。"
    "生成之后用文字说明结果。";

struct laneTarget {
  std::string provider, baseURL, key, model;
};

// The lane's usable models: keyed, known with the capability, with a key at the endpoint.
std::vector<laneTarget> laneTargets(const App& app, const std::vector<store::ModelRef>& lane, std::string_view cap) {
  std::vector<laneTarget> out;
  for (const auto& ref : store::KeyedRefs(lane, app.providers)) {
    const catalogModel* row = nullptr;
    // Provider and model must both match and the row must have the capability; otherwise row stays
    // null and the reference is dropped, keeping the order of the rest.
    for (const auto& m : app.models)
      if (m.ProviderID == ref.Provider && m.ModelID == ref.Model && store::HasCapability(m.Capabilities, cap)) {
        row = &m;
        break;
      }
    if (!row) continue;
    model::Endpoint ep = app.catalog.Endpoint(ref.Provider);
    // A key of nothing but whitespace counts as no key.
    if (u8::TrimSpace(ep.APIKey).empty()) continue;
    std::string up = app.catalog.Upstream(ref.Provider, ref.Model);
    // The name sent to the provider is the catalog's upstream name, else the row's UpstreamID,
    // else the ID the lane uses.
    if (up.empty()) up = !row->UpstreamID.empty() ? row->UpstreamID : ref.Model;
    out.push_back(laneTarget{ref.Provider, ep.BaseURL, ep.APIKey, up});
  }
  return out;
}

// Pads with a zero, so 7 gives "07" and stamps of one prefix keep the same width.
std::string twoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// symlink_status does not follow links, so a dangling link also counts as taken. The error_code
// form keeps a missing folder from throwing; its names count as free.
bool taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The result lines: the chat file, the model, and the artifact copy when there is a folder.
std::string mediaResult(std::string_view chatName, std::string_view modelHead, std::string_view label,
                        const std::filesystem::path& artifacts, const std::function<base::Status(const std::string&)>& copy,
                        std::string_view ext, std::string_view prefix) {
  std::string out = std::string(chatName) + "\n" + std::string(modelHead) + std::string(label);
  if (artifacts.empty()) return out;
  std::string name = artifactStampName(artifacts, prefix, ext, base::Time::Now());
  // The chat file is already saved by now, so a failed copy is told in the last line and the call
  // still succeeds.
  if (copy(name))
    out += "\n已放入产物：" + name;
  else
    out += "\n没能放进产物。";
  return out;
}

// Tries the targets in order; gives the first success, or the failure that ends the call.
template <class Target, class Try>
auto tryTargets(const std::vector<Target>& targets, std::string_view what, Try attempt)
    -> std::pair<decltype(attempt(targets.front())), const Target*> {
  using R = decltype(attempt(targets.front()));
  // Stays empty until a target fails, so targets must not be empty: the final return reads it
  // unconditionally. Both callers answer an empty list before coming here.
  std::optional<R> last;
  for (const auto& t : targets) {
    R r = attempt(t);
    // The pointer leads into the caller's vector, which must outlive the use of the result.
    if (r) return {std::move(r), &t};
    model::LogFailure(what, mediaModelLabel(t.Provider, t.Model), r.error());
    // A 503 or a 404 goes on to the next target; a 400 ends the call with its own error.
    if (!model::Retryable(r.error()) && !failureNotFound(r.error())) return {std::move(r), nullptr};
    last = std::move(r);
  }
  // Reached when every target failed in a way worth moving on from. After a 500 and then a 502,
  // the caller gets the 502.
  return {std::move(*last), nullptr};
}

std::string extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::vector<model::ImageTarget> imageGenerators(const App& app) {
  std::vector<model::ImageTarget> out;
  // The braces fill the target by position, so this order must follow the fields of
  // model::ImageTarget.
  for (auto& t : laneTargets(app, app.lanes.Image, "image")) out.push_back({t.provider, t.baseURL, t.key, t.model});
  return out;
}

std::vector<model::VideoTarget> videoGenerators(const App& app) {
  std::vector<model::VideoTarget> out;
  for (auto& t : laneTargets(app, app.lanes.Video, "video")) out.push_back({t.provider, t.baseURL, t.key, t.model});
  return out;
}

// The separator appears only when both parts have text: " p " and " m " give "p · m", while "p"
// and " " give "p".
std::string mediaModelLabel(std::string_view provider, std::string_view model) {
  std::string p = trimmed(provider), m = trimmed(model);
  if (p.empty()) return m;
  if (m.empty()) return p;
  return p + " · " + m;
}

// Trims and lowers first, so "IMAGE/JPEG " gives ".jpg". Any type not listed, the empty one
// included, becomes ".png".
std::string extForMIME(std::string_view mime) {
  std::string m = u8::LowerASCII(u8::TrimSpace(mime));
  if (m == "image/jpeg" || m == "image/jpg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return ".png";
}

std::string artifactStampName(const std::filesystem::path& folder, std::string_view prefix, std::string_view ext,
                              base::Time t) {
  base::Civil c = base::ToCivil(t.Local());
  std::string base = std::string(prefix) + "-" + std::to_string(c.year) + twoDigits(c.month) + twoDigits(c.day) + "-" +
                     twoDigits(c.hour) + twoDigits(c.minute) + twoDigits(c.second);
  std::string e(ext);
  if (!taken(folder / (base + e))) return base + e;
  // Counting starts at 2 because the plain name is the first. A picture at 07:03:09 on 5 January
  // 2026 is gen-20260105-070309.png, and the next in that second ends in -2.png. Past 99 the
  // nanoseconds of t take the counter's place.
  for (int n = 2; n <= 99; ++n) {
    std::string name = base + "-" + std::to_string(n) + e;
    if (!taken(folder / name)) return name;
  }
  return base + "-" + std::to_string(t.UnixNanos()) + e;
}

// An error that carries no model failure, or one of another kind, gives false.
bool failureNotFound(const base::Error& e) {
  auto f = model::FailureOf(e);
  return f && f->Kind == model::FailureKind::Status && f->Status == 404;
}

base::Result<std::string> generateImageFile(const base::Context& ctx, const mediaPlace& at,
                                            const std::vector<model::ImageTarget>& targets, std::string_view prompt) {
  std::string p = trimmed(prompt);
  if (p.empty()) return base::Fail(std::string("没有要画的内容。"));
  // Having no model is an ordinary result text, not an error, unlike the blank prompt above.
  if (targets.empty()) return std::string("还没有能生图的模型。");
  auto [r, target] = tryTargets(targets, "生图", [&](const model::ImageTarget& t) { return model::GenerateImage(ctx, t, p); });
  if (!r) return base::Fail(r.error());
  std::string ext = extForMIME(r->mime);
  auto name = store::NextImageName(at.root, at.convID, at.chatID, "gen", ext, {});
  if (!name) return base::Fail(name.error());
  // Saved before noted is called, so the turn is not told of a picture that failed to save.
  if (auto s = store::SaveChatImage(at.root, at.convID, at.chatID, *name, r->bytes); !s) return base::Fail(s.error());
  if (at.noted) at.noted(*name);
  // A plain reference for the lambda below, since a structured binding such as r could not be
  // captured before C++20.
  const std::string& bytes = r->bytes;
  return mediaResult(
      *name, "图像模型：", mediaModelLabel(target->Provider, target->Model), at.artifacts,
      [&](const std::string& n) { return store::WriteBinaryArtifact(at.artifacts, n, bytes); }, ext, "gen");
}

base::Result<std::string> generateVideoFile(const base::Context& ctx, const mediaPlace& at,
                                            const std::vector<model::VideoTarget>& targets, std::string_view prompt,
                                            std::string_view firstFrame, std::string_view lastFrame) {
  std::string p = trimmed(prompt);
  if (p.empty()) return base::Fail(std::string("没有要生成的视频。"));
  model::VideoRequest req;
  req.Prompt = p;
  // A blank name means no frame and succeeds. A given name must lead to a non-empty picture in
  // this chat, or the call fails with the message for that frame.
  auto frame = [&](std::string_view name, model::VideoFrame& out, const char* missing) -> base::Status {
    std::string n = trimmed(name);
    if (n.empty()) return {};
    auto bytes = store::ReadChatImage(at.root, at.convID, at.chatID, n);
    if (!bytes || bytes->empty()) return base::Fail(std::string(missing));
    out.bytes = std::move(*bytes);
    out.mime = imageMIME(n);
    return {};
  };
  // Frames are read before any target is asked, so a wrong name costs no request. It is also
  // reported ahead of an empty target list.
  if (auto s = frame(firstFrame, req.First, "没有找到首帧图片。"); !s) return base::Fail(s.error());
  if (auto s = frame(lastFrame, req.Last, "没有找到尾帧图片。"); !s) return base::Fail(s.error());
  if (targets.empty()) return std::string("还没有能生视频的模型。");
  auto [r, target] =
      tryTargets(targets, "生视频", [&](const model::VideoTarget& t) { return model::GenerateVideo(ctx, t, req); });
  if (!r) return base::Fail(r.error());
  const std::string& bytes = *r;
  // The video result is bare bytes with no type beside them, so the extension comes from the
  // content, with .mp4 when that gives none.
  std::string ext = model::VideoExt(bytes);
  if (ext.empty()) ext = ".mp4";
  auto name = store::NextVideoName(at.root, at.convID, at.chatID, ext, {});
  if (!name) return base::Fail(name.error());
  if (auto s = store::SaveChatVideo(at.root, at.convID, at.chatID, *name, bytes); !s) return base::Fail(s.error());
  if (at.noted) at.noted(*name);
  return mediaResult(
      *name, "视频模型：", mediaModelLabel(target->Provider, target->Model), at.artifacts,
      [&](const std::string& n) { return store::WriteVideoArtifact(at.artifacts, n, bytes); }, ext, "vid");
}

toolList mediaTools(App& app, const conversation* conv, const std::filesystem::path& artifacts) {
  auto images = imageGenerators(app);
  auto videos = videoGenerators(app);
  auto live = app.live;
  // The active chat is fixed here: switching chats during the turn does not move the files. A null
  // conv leaves both IDs empty.
  mediaPlace base{app.root, conv ? conv->ID : "", conv ? conv->ActiveChat : "", artifacts, nullptr};
  mediaPlace imagePlace = base, videoPlace = base;
  // Each tool gets its own callback, so pictures and videos are noted separately. The lambdas hold
  // live itself and do not reach through app.
  imagePlace.noted = [live](const std::string& n) { noteTurnImage(*live, n); };
  videoPlace.noted = [live](const std::string& n) { noteTurnVideo(*live, n); };
  toolList out;
  out.push_back(makeTool("generate_image", kImageDesc,
                         agentkit::ObjectSchema({{"prompt", "string", "要画的内容", true}}),
                         [imagePlace, images](agentkit::ToolContext& tc, const Json& j) {
                           return generateImageFile(tc.ctx(), imagePlace, images, argText(j, "prompt"));
                         }));
  // Only the prompt is marked required. A frame left out reads as empty text, which
  // generateVideoFile takes as no frame.
  out.push_back(makeTool(
      "generate_video", kVideoDesc,
      agentkit::ObjectSchema({
          {"prompt", "string", "要生成的视频内容", true},
          {"first_frame", "string", "首帧图片的聊天文件名，例如 gen-1.png。先用 generate_image 画出再填"},
          {"last_frame", "string", "尾帧图片的聊天文件名，例如 gen-2.png。先用 generate_image 画出再填"},
      }),
      [videoPlace, videos](agentkit::ToolContext& tc, const Json& j) {
        return generateVideoFile(tc.ctx(), videoPlace, videos, argText(j, "prompt"), argText(j, "first_frame"),
                                 argText(j, "last_frame"));
      }));
  return out;
}

}  // namespace workbench::tools
