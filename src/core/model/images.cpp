/*
 * Gets one generated picture over HTTP and holds the base64 and MIME helpers for it. GenerateImage
 * builds the payload and the two candidate addresses; postImage does a single exchange, from
 * request to decoded bytes. A failure carries its status upwards, where a 404 from the first
 * address, and nothing else, leads to the second. Errors from postImage may still contain the key,
 * so they must pass through the redaction at the end of GenerateImage.
 */
#include "model/images.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/json.h"
#include "base/utf8.h"
#include "model/log.h"
#include "model/model.h"

namespace model {
namespace {

using base::Json;
using base::ObjectReader;
using base::Status;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

struct imageError {
  std::string message;
};
Status FromJSON(const Json& j, imageError& e) { return ObjectReader(j).Get("message", e.message); }

struct imageData {
  std::string b64, mediaType;
};
Status FromJSON(const Json& j, imageData& d) {
  ObjectReader r(j);
  if (auto s = r.Get("b64_json", d.b64); !s) return s;
  return r.Get("media_type", d.mediaType);
}

// Success and failure bodies share this shape. The status decides which half is used, so an error
// object in a 2xx reply is ignored and the missing data counts as no image.
struct imageResponse {
  imageError error;
  std::vector<imageData> data;
};
Status FromJSON(const Json& j, imageResponse& r) {
  ObjectReader o(j);
  if (auto s = o.Get("error", r.error); !s) return s;
  return o.Get("data", r.data);
}

// Not a status failure, so failureStatus gives 0 for it and the second address is not tried.
base::Error noImage() { return MakeFailure(FailureKind::Other, 0, kNoImageText); }

base::Result<GeneratedImage> postImage(const base::Context& ctx, const ChatClient& client, const std::string& url,
                                       const std::string& key, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = body;
  req.limits = client.limits;
  req.maxBody = kMaxImageBody;
  auto res = client.http->Do(ctx, req);
  if (!res) return base::Fail(classifyTransport(res.error()));
  // Checked before decoding: a cut body would otherwise surface as a JSON parse error.
  if (res->truncated) return base::Fail(noImage());
  int code = res->head.status;
  imageResponse reply;
  if (auto s = base::DecodeText(res->body, reply); !s) {
    if (code < 300) return base::Fail(s.error());
    // Keeps the status even when the body is not JSON, so a 404 with an HTML page still leads to
    // the second address.
    return base::Fail(statusFailure(code, res->head.StatusLine()));
  }
  if (code >= 300) {
    std::string msg = reply.error.message.empty() ? res->head.StatusLine() : reply.error.message;
    return base::Fail(statusFailure(code, msg));
  }
  // Looks at the first element only; a later one with data does not make up for an empty first.
  if (reply.data.empty() || trim(reply.data[0].b64).empty()) return base::Fail(noImage());
  GeneratedImage img;
  if (!decodeBase64(reply.data[0].b64, img.bytes) || img.bytes.empty()) return base::Fail(noImage());
  std::string mt = trim(reply.data[0].mediaType);
  // A listed type counts only if it starts with "image/"; "application/octet-stream" or a blank
  // one is replaced by what the bytes show.
  img.mime = mt.rfind("image/", 0) == 0 ? mt : sniffImageMIME(img.bytes);
  return img;
}

}  // namespace

std::string sniffImageMIME(std::string_view b) {
  // The casts matter where char is signed: there a 0xFF byte is -1 and would never equal 0xFF.
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF)
    return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF size and are skipped, hence the minimum of 12.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

int failureStatus(const base::Error& e) {
  auto f = FailureOf(e);
  return f && f->Kind == FailureKind::Status ? f->Status : 0;
}

// Empty input succeeds with empty output. After a false return out may hold the groups decoded so
// far, so callers must not use it.
bool decodeBase64(std::string_view in, std::string& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The cast back to unsigned char on lookup keeps bytes above 0x7F inside the 256 entries; they
    // stay at -1 and are refused.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Line breaks are allowed between groups, as MIME-style encoders write them.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last group, at its end.
        if (i + 4 != clean.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after padding within a group, as in "ab=c".
      if (pad > 0) return false;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits: "YWJj" is 24, 22, 9, 35, giving 0x616263, the bytes "abc".
    // With "ZA==" n is 0x640000 and pad is 2, so only "d" is written.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, std::string_view provider, std::string_view baseURL,
                                           std::string_view apiKey, std::string_view model, std::string_view prompt) {
  std::string key(apiKey);
  // The local name does not get in the way of base::Fail below, as only namespaces and types are
  // considered before "::".
  std::string base = trim(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return base::Fail(MakeFailure(FailureKind::Other, 0, kNoBaseURLText));

  std::string first = base + "/images/generations", second = base + "/images";
  if (provider == "openrouter") std::swap(first, second);
  Json body = {{"model", std::string(model)}, {"prompt", std::string(prompt)}};
  std::string payload = base::MarshalUTF8(body);
  ChatClient client = newChatClient();

  auto res = postImage(ctx, client, first, key, payload);
  if (!res && failureStatus(res.error()) == 404) res = postImage(ctx, client, second, key, payload);
  if (!res) return base::Fail(redactKey(key, res.error()));
  return res;
}

}  // namespace model
