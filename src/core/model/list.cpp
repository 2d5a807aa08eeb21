/*
 * Fetches a provider's model list and turns each entry into one UpstreamModel. ListUpstream checks
 * the address, asks for a listing filtered by output kind and, if the filter is refused, asks
 * again without it; parseModelList then decodes the body, drops unusable or repeated ids and calls
 * traits on each entry. traits folds the different keys providers use for the same fact into one
 * set of flags and a context size. Both requests share one time-out, and fetch errors have the key
 * redacted before they leave.
 */
#include "model/list.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "model/log.h"

namespace model {
namespace {

using base::Json;
using base::ObjectReader;
using base::Status;

std::string trim(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

std::string lowerASCII(std::string_view s) { return base::utf8::LowerASCII(s); }

// "text,image,video", query-escaped.
constexpr const char* kFilteredPath = "/models?output_modalities=text%2Cimage%2Cvideo";
constexpr const char* kPlainPath = "/models";

// Only a few keys of an entry are read; a key of the wrong type makes the body unreadable, as a
// typed decoder would.
struct modalities {
  // Optional, so that an absent list differs from an empty one: traits marks the output as known
  // for any list that is present.
  std::optional<std::vector<std::string>> input, output;
};
Status FromJSON(const Json& j, modalities& m) {
  ObjectReader r(j);
  if (auto s = r.Get("input_modalities", m.input); !s) return s;
  return r.Get("output_modalities", m.output);
}

// Capabilities come as small objects, as in {"thinking": {"supported": true}}, not as plain flags.
struct supported {
  bool value = false;
};
Status FromJSON(const Json& j, supported& s) { return ObjectReader(j).Get("supported", s.value); }

struct capabilities {
  supported thinking, imageInput;
};
Status FromJSON(const Json& j, capabilities& c) {
  ObjectReader r(j);
  if (auto s = r.Get("thinking", c.thinking); !s) return s;
  return r.Get("image_input", c.imageInput);
}

struct effort {
  std::vector<std::string> levels;
};
Status FromJSON(const Json& j, effort& e) { return ObjectReader(j).Get("supported_levels", e.levels); }

struct upstreamModel {
  std::string id, name;
  // Three keys for the same size; traits takes the first that is not zero, in this order.
  int64_t contextLength = 0, contextWindow = 0, maxInputTokens = 0;
  std::optional<std::vector<std::string>> inputModalities, outputModalities;
  bool supportsImageIn = false, supportsVideoIn = false, supportsReasoning = false;
  std::vector<std::string> supportedParameters;
  // Kept undecoded because its content varies; traits asks only whether it is an object.
  Json reasoning;
  modalities architecture;
  // Its presence alone marks the model as thinking, whatever levels it lists.
  std::optional<effort> effortLevels;
  capabilities caps;
};
Status FromJSON(const Json& j, upstreamModel& m) {
  ObjectReader r(j);
  Status s = base::Ok();
  // Keeps the first failure: once s is bad the remaining keys are skipped, so later reads cannot
  // overwrite it.
  auto get = [&](std::string_view key, auto& out) {
    if (s) s = r.Get(key, out);
  };
  get("id", m.id);
  get("name", m.name);
  get("context_length", m.contextLength);
  get("context_window", m.contextWindow);
  get("max_input_tokens", m.maxInputTokens);
  get("input_modalities", m.inputModalities);
  get("output_modalities", m.outputModalities);
  get("supports_image_in", m.supportsImageIn);
  get("supports_video_in", m.supportsVideoIn);
  get("supports_reasoning", m.supportsReasoning);
  get("supported_parameters", m.supportedParameters);
  get("reasoning", m.reasoning);
  get("architecture", m.architecture);
  get("effort", m.effortLevels);
  get("capabilities", m.caps);
  return s;
}

struct listError {
  std::string message;
};
Status FromJSON(const Json& j, listError& e) { return ObjectReader(j).Get("message", e.message); }

struct upstreamModels {
  std::vector<Json> data;  // entries decode one by one so an unusable one can be told apart
  // Read by fetchModelList for failed statuses; parseModelList does not look at it.
  listError error;
};
Status FromJSON(const Json& j, upstreamModels& l) {
  ObjectReader r(j);
  if (auto s = r.Get("data", l.data); !s) return s;
  return r.Get("error", l.error);
}

// Entries are trimmed and compared without regard to case, so " Image" matches "image".
bool hasModality(const std::vector<std::string>& list, std::string_view word) {
  for (const auto& m : list)
    if (base::utf8::EqualFold(base::utf8::TrimSpace(m), word)) return true;
  return false;
}
bool hasModality(const std::optional<std::vector<std::string>>& list, std::string_view word) {
  return list && hasModality(*list, word);
}

// A usable id starts with a letter or a digit of any script.
bool startsWithLetterOrDigit(std::string_view id) {
  size_t len = 0;
  bool ok = false;
  char32_t c = base::utf8::Decode(id, 0, len, ok);
  if (!ok) return false;
  // Letters and decimal digits pass. Marks, punctuation and letter numbers such as "Ⅷ" do not, so
  // "~x" or "-x" is refused.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// One request of the listing. The filtered request reports a refused filter (400, 404, 422) as
// errNoModalityFilter; the plain request reports every failed status as a failure.
struct fetched {
  // Empty when filterRefused is set, so check the flag before parsing.
  std::string body;
  bool filterRefused = false;
};
base::Result<fetched> fetchModelList(const base::Context& ctx, const net::Client& client, const std::string& url,
                                     const std::string& key, bool filtered) {
  net::Request req;
  req.url = url;
  req.followRedirects = true;
  // No header at all without a key, rather than an empty Bearer value.
  if (!key.empty()) req.headers.push_back({"Authorization", "Bearer " + key});
  req.maxBody = kMaxModelList;
  auto res = client.Do(ctx, req);
  if (!res) return base::Fail(redactSecret(res.error(), key));
  int code = res->head.status;
  if (filtered && (code == 400 || code == 404 || code == 422)) return fetched{"", true};
  if (code < 300) return fetched{std::move(res->body), false};
  upstreamModels l;
  std::string message;
  // If the body does not decode or its message is blank, message stays empty and the status line
  // is reported instead.
  if (base::DecodeText(res->body, l)) message = trim(l.error.message);
  if (!message.empty()) return base::Fail(redactSecret(base::Error(message), key));
  return base::Fail(redactSecret(base::Error("拉取模型失败（" + res->head.StatusLine() + "）。"), key));
}

// True for an empty string, so "host" and "host:" both pass as having no port.
bool isPortDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// False only for a model known to put out images or video and no text. Unknown output counts as
// speaking, and so does a known list with none of the three words, such as only "audio".
bool ModelOutput::Speaks() const { return !(Known && !Text && (Image || Video)); }

// Gives the nearest usual size within 8 percent, else "". For 128000 the distance to 131072 is
// 3072, and 307200 is below 1048576, so it is "128K". 240000 is 22144 away from 262144, and
// 2214400 exceeds 2097152, so it gets no label.
std::string contextLabel(int64_t n) {
  if (n <= 0) return "";
  struct candidate {
    int64_t size;
    const char* label;
  };
  static constexpr candidate kCandidates[] = {
      {131072, "128K"}, {204800, "200K"}, {262144, "256K"}, {512000, "500K"}, {1048576, "1M"}};
  const char* best = "";
  // Negative means no size matched yet; 0 is a real distance, that of an exact match.
  int64_t bestDiff = -1;
  for (const auto& c : kCandidates) {
    int64_t diff = n > c.size ? n - c.size : c.size - n;
    // Compared in wide arithmetic so huge listed sizes cannot overflow.
    if (static_cast<__int128>(100) * diff > static_cast<__int128>(8) * c.size) continue;
    if (bestDiff < 0 || diff < bestDiff) {
      best = c.label;
      bestDiff = diff;
    }
  }
  return best;
}

URLParts parseURL(std::string_view url) {
  URLParts p;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return p;
  std::string_view scheme = url.substr(0, colon);
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme[0])) return p;
  for (char c : scheme)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return p;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return p;
  rest.remove_prefix(2);
  // Cut off before looking for "@" or ":", as both may also appear in a path or query.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" separates, so "a@b@host" has userinfo "a@b" and hostname "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.hasUserinfo = true;
    p.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return p;
  std::string_view hostname = authority, port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return p;
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return p;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    hostname = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!isPortDigits(port)) return p;
  p.ok = true;
  p.scheme = lowerASCII(scheme);
  p.host = lowerASCII(authority);
  p.hostname = lowerASCII(hostname);
  return p;
}

// Fails only for an entry that is no object or has a key of the wrong type. A blank id is let
// through here and dropped by parseModelList.
base::Result<UpstreamModel> traits(const Json& entry) {
  upstreamModel e;
  if (!entry.is_object()) return base::Fail(kUnreadableListText);
  if (auto s = FromJSON(entry, e); !s) return base::Fail(kUnreadableListText);
  UpstreamModel m;
  m.ID = trim(e.id);
  m.Name = trim(e.name);
  if (m.Name.empty()) m.Name = m.ID;

  bool paramReasoning = false;
  for (const auto& p : e.supportedParameters) {
    auto w = base::utf8::TrimSpace(p);
    if (base::utf8::EqualFold(w, "reasoning") || base::utf8::EqualFold(w, "include_reasoning")) paramReasoning = true;
  }
  // Providers announce reasoning in different ways, so one sign is enough.
  m.Thinking = e.supportsReasoning || e.effortLevels.has_value() || e.caps.thinking.value || e.reasoning.is_object() ||
               paramReasoning;

  if (e.outputModalities || e.architecture.output) {
    std::vector<std::string> outs;
    if (e.outputModalities) outs = *e.outputModalities;
    // The two lists are joined, so a word in either one counts.
    if (e.architecture.output) outs.insert(outs.end(), e.architecture.output->begin(), e.architecture.output->end());
    m.Output.Known = true;
    m.Output.Text = hasModality(outs, "text");
    m.Output.Image = hasModality(outs, "image");
    m.Output.Video = hasModality(outs, "video");
  }

  bool takesImages = e.supportsImageIn || hasModality(e.inputModalities, "image") ||
                     hasModality(e.architecture.input, "image") || e.caps.imageInput.value;
  // Taking images is not enough: an image generator that accepts a picture but gives no text is
  // not marked as Vision.
  m.Vision = takesImages && m.Output.Speaks();
  // Unlike Vision, this covers both directions: video taken in or put out.
  m.Video = e.supportsVideoIn || hasModality(e.inputModalities, "video") || m.Output.Video ||
            hasModality(e.architecture.input, "video");

  int64_t n = e.contextLength;
  if (n == 0) n = e.contextWindow;
  if (n == 0) n = e.maxInputTokens;
  // Only zero passes on to the next key. A negative size ends the search and becomes 0, which has
  // no label.
  m.Tokens = n < 0 ? 0 : n;
  m.Context = contextLabel(m.Tokens);
  return m;
}

base::Result<std::vector<UpstreamModel>> parseModelList(std::string_view body) {
  upstreamModels l;
  auto j = base::ParseJSON(body);
  // A body of null is treated as an empty list and ends in kNoModelsText, not as unreadable.
  if (!j || !(j->is_object() || j->is_null())) return base::Fail(kUnreadableListText);
  if (!j->is_null())
    if (auto s = FromJSON(*j, l); !s) return base::Fail(kUnreadableListText);
  std::vector<UpstreamModel> out;
  std::vector<std::string> seen;
  for (const auto& entry : l.data) {
    if (entry.is_null()) continue;
    auto m = traits(entry);
    // One undecodable entry fails the whole list, while null entries and bad ids are only skipped.
    if (!m) return base::Fail(m.error());
    // The untrimmed id is needed here because traits has already trimmed m->ID: " abc" is dropped,
    // not repaired, as is an id with a blank inside.
    const Json* rawID = ObjectReader(entry).Find("id");
    std::string raw = rawID && rawID->is_string() ? rawID->get<std::string>() : "";
    if (m->ID.empty() || raw.find_first_of(" \t\n\r") != std::string::npos || !startsWithLetterOrDigit(m->ID))
      continue;
    bool dup = false;
    for (const auto& s : seen)
      if (s == m->ID) dup = true;
    // The first entry with an id wins, which keeps the provider's order. Ids are compared exactly,
    // case included.
    if (dup) continue;
    seen.push_back(m->ID);
    out.push_back(std::move(*m));
  }
  // A successful result therefore holds at least one model.
  if (out.empty()) return base::Fail(kNoModelsText);
  return out;
}

base::Result<std::vector<UpstreamModel>> ListUpstream(const base::Context& ctx, std::string_view baseURL,
                                                      std::string_view apiKey) {
  std::string base = trim(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key = trim(apiKey);
  URLParts u = parseURL(base);
  if (!u.ok || (u.scheme != "http" && u.scheme != "https") || u.hostname.empty() || u.hasUserinfo)
    return base::Fail(kBadBaseURLText);

  // One deadline for both requests: a slow refusal of the filter leaves less time for the plain
  // request.
  base::Context listing = ctx.WithTimeout(listTimeout);
  net::Client client;
  auto first = fetchModelList(listing, client, base + kFilteredPath, key, true);
  if (!first) return base::Fail(first.error());
  std::string body = std::move(first->body);
  if (first->filterRefused) {
    auto plain = fetchModelList(listing, client, base + kPlainPath, key, false);
    if (!plain) return base::Fail(plain.error());
    body = std::move(plain->body);
  }
  return parseModelList(body);
}

}  // namespace model
