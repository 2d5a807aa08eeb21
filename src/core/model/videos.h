#pragma once
// One video job at a provider's OpenAI-compatible video-job interface: submit, poll until it
// finishes, download the result.
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace model {

// Polling: one status request per interval, given up after the limit. Tests shorten them.
inline net::Duration videoPollInterval = std::chrono::seconds(3);
inline net::Duration videoPollLimit = std::chrono::seconds(240);
// Every reply body is read up to this size; a larger one counts as no video.
inline constexpr size_t kMaxVideoBody = 64u << 20;

inline constexpr const char* kNoVideoText = "模型没有给出视频。";
inline constexpr const char* kVideoUnfinishedText = "模型请求失败：视频还没生成完。";

struct VideoTarget {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;  // the upstream model id
};

// An image with no bytes is absent.
struct VideoFrame {
  std::string bytes;
  std::string mime;
};

struct VideoRequest {
  std::string Prompt;
  VideoFrame First;
  VideoFrame Last;
};

// The video's bytes. Runs until the job finishes, fails, the poll limit passes or ctx ends. No
// key, address or data URL remains in an error's text.
base::Result<std::string> GenerateVideo(const base::Context& ctx, const VideoTarget& target, const VideoRequest& req);

// ".mp4" or ".webm" by the bytes' signature; empty when neither.
std::string VideoExt(std::string_view bytes);

// A job id that may go into a path: 1 to 200 of ASCII letters, digits, "-", "." and "_".
bool safeJobID(std::string_view id);
// "provider · model", or whichever of the two is set.
std::string targetLabel(std::string_view provider, std::string_view model);
// The frame as "data:<image MIME>;base64,<data>" ("image/png" unless the MIME type is an image's).
std::string dataURL(const VideoFrame& frame);

}  // namespace model
