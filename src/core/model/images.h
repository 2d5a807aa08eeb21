#pragma once
// One image request to a provider's OpenAI-compatible images endpoint: the prompt goes out, the
// first image comes back as bytes with its MIME type.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace model {

// A reply body is read up to this size; a larger one counts as no image.
inline constexpr size_t kMaxImageBody = 32u << 20;

inline constexpr const char* kNoImageText = "模型没有给出图片。";

struct ImageTarget {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;  // the upstream model id sent to the provider
};

struct GeneratedImage {
  std::string bytes;
  std::string mime;
};

// Lasts as long as ctx allows; the chat client's header time-out applies. Errors are failures
// with the key replaced by "［密钥］".
base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, std::string_view provider, std::string_view baseURL,
                                           std::string_view apiKey, std::string_view model, std::string_view prompt);
inline base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const ImageTarget& t,
                                                  std::string_view prompt) {
  return GenerateImage(ctx, t.Provider, t.BaseURL, t.APIKey, t.Model, prompt);
}

// "image/jpeg", "image/webp", else "image/png", by the bytes' signature.
std::string sniffImageMIME(std::string_view bytes);
// The status of a status failure, else 0.
int failureStatus(const base::Error& e);

// Standard base64 with padding; false for anything else.
bool decodeBase64(std::string_view in, std::string& out);
std::string encodeBase64(std::string_view in);

}  // namespace model
