/*
 * Loads, edits and saves the provider list kept as JSON under a data folder, and checks user input
 * before it gets there. An operation validates its arguments first, then takes the process-wide
 * lock, reads the whole file into records, changes them in memory and writes the whole file back.
 * Two shared templates carry that cycle for model edits and for edits limited to providers whose
 * key the user supplies. Decoding also turns older context sizes into one of five labels, so even
 * a plain listing may write. Callers get views that carry a has-key flag instead of the key
 * itself.
 */
#include "store/providers.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {

using base::Fail;
using base::Json;
using base::Ok;
using base::Result;
using base::Status;
namespace utf8 = base::utf8;

namespace {

// A label stored in the file and the token count it stands for.
struct ContextSize {
  std::string_view label;
  int64_t tokens;
};
// K counts 1024 tokens here, so 200K is 204800 and 1M is 1048576. Labels are what the file stores:
// taking one out of this table makes contextNeedsFold report files that hold it, and the next read
// then drops it from them.
constexpr ContextSize kContextSizes[] = {
    {"128K", 131072}, {"200K", 204800}, {"256K", 262144}, {"500K", 512000}, {"1M", 1048576},
};

// Both limits count characters through utf8::Count, not bytes, so 80 three-byte characters (240
// bytes) still fit a name.
constexpr size_t kMaxNameChars = 80;
constexpr size_t kMaxModelIDChars = 200;
constexpr int kProviderIDDraws = 8;

// The function-local static is created on first use, and C++ makes that initialisation
// thread-safe. The mutex covers this process alone and is not recursive, so code that already
// holds it must not call an operation that locks again.
std::mutex& providersMutex() {
  static std::mutex mu;
  return mu;
}

// Builds an Error from one of the string_view message texts. Invalid is the default kind because
// most callers here report bad input; lookups pass NotFound and duplicates pass Exists.
Error failText(std::string_view text, base::ErrorKind kind = base::ErrorKind::Invalid) {
  return Error(std::string(text), kind);
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Compares lengths before and after trimming, so it notices whatever TrimSpace strips at either
// end, the ideographic space U+3000 included.
bool hasSurroundingSpace(std::string_view s) { return utf8::TrimSpace(s).size() != s.size(); }

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of an absolute URL that the base-URL check needs. False when the text does not parse.
struct urlParts {
  // Filled before the host is looked at, so it may be set while host is still empty.
  std::string scheme;  // lower case
  // True when the authority holds an "@", even if nothing stands before it.
  bool user = false;
  // For a bracketed IPv6 address the brackets are left out: "[::1]:8080" gives "::1".
  std::string host;    // without port
};

// Works left to right: scheme, then authority, then user part, host and port. True means the text
// could be split, not that it is usable as a base URL; cleanBaseURL still has to look at the
// scheme, the host and the user flag. On false, out may be partly filled.
bool parseURL(std::string_view s, urlParts& out) {
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would
  // be negative and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  // Without a scheme the text is at best a relative reference, which has no host either.
  size_t colon = s.find(':');
  // "a.com/v1" has no colon and stops here. "a.com:8080/v1" gets past, because "a.com" is a
  // well-formed scheme, and ends below without a host.
  if (colon == std::string_view::npos || colon == 0 || !isASCIILetter(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!isASCIILetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  out.scheme = utf8::ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return true;  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" separates the user part, so an "@" inside a password stays out of the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.user = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal contains colons of its own, so the port is looked for only after the closing
  // bracket. For "[::1]:8080" close is 4, after is ":8080", port is "8080" and host is "::1".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  for (unsigned char c : host)
    if (c == ' ' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`' || c == '"') return false;
  out.host = std::string(host);
  return true;
}

// The "context" value split into a label (a JSON string) or a count (a whole number).
void contextParts(const Json* v, std::string& label, int64_t& count) {
  label.clear();
  count = 0;
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    label = v->get<std::string>();
    return;
  }
  // Signed and unsigned numbers are read through their own types. An unsigned value above
  // INT64_MAX would not fit count, so it is left at 0 rather than wrapped to a negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    count = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) count = static_cast<int64_t>(u);
  }
}

// The decoded file. exists tells a missing file apart from one that holds an empty list.
struct providerDoc {
  std::vector<providerEntry> providers;
  bool exists = false;
};

// Decoding target for the outermost JSON object; other top-level keys are not kept and vanish with
// the next write.
struct providerRoot {
  std::vector<providerEntry> providers;
};

Status FromJSON(const Json& j, providerRoot& r) { return base::ObjectReader(j).Get("providers", r.providers); }

fs::path providersPath(const fs::path& root) { return root / kProvidersFile; }

Status saveProviderDoc(const fs::path& root, const std::vector<providerEntry>& entries) {
  return writeProviders(providersPath(root), entries);
}

// Reads the file and folds older context forms into labels, rewriting the file when it held any.
// The caller holds the providers lock.
Result<providerDoc> readProviderDoc(const fs::path& root) {
  // Order matters for what the caller sees: an unusable folder is an error, a missing file is an
  // empty list, and a file that can't be read or decoded is an error that leaves its bytes
  // untouched.
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  fs::path path = providersPath(root);
  if (!fileExists(path)) return providerDoc{};
  auto raw = base::ReadFile(path);
  if (!raw) return Fail(failText(kProvidersBrokenText));
  providerRoot doc;
  if (auto s = base::DecodeText(*raw, doc); !s) return Fail(failText(kProvidersBrokenText));
  // The raw text is tested because the decoded records no longer show which form they came from. A
  // failed rewrite is only logged: the folded records are still right in memory, and the old form
  // on disk triggers another attempt at the next read. The rewrite also drops keys the records
  // don't know.
  if (contextNeedsFold(*raw)) {
    if (auto s = saveProviderDoc(root, doc.providers); !s) base::LogCause("providers.json 没能改写", s.error().message);
  }
  return providerDoc{std::move(doc.providers), true};
}

// Returns the first match or null. The pointer reaches into the vector, so adding or erasing
// entries may leave it dangling.
providerEntry* findProvider(std::vector<providerEntry>& list, std::string_view id) {
  for (auto& e : list)
    if (e.ID == id) return &e;
  return nullptr;
}

providerModel* findModel(providerEntry& e, std::string_view id) {
  for (auto& m : e.Models)
    if (m.ID == id) return &m;
  return nullptr;
}

// Draws 8 random bytes, written as 16 hex digits after the prefix, until the id is unused. The
// caller keeps the lock from reading the list to saving it, otherwise another insert could take
// the same id in between. A failing random source ends the loop at once; eight clashes in a row
// give an error.
Result<std::string> newProviderID(const std::vector<providerEntry>& list) {
  for (int i = 0; i < kProviderIDDraws; ++i) {
    auto hex = base::RandomHex(8);
    if (!hex) return Fail(hex.error());
    std::string id = "provider-" + *hex;
    bool taken = std::any_of(list.begin(), list.end(), [&](const providerEntry& e) { return e.ID == id; });
    if (!taken) return id;
  }
  return Fail(failText(kNoProviderIDText, base::ErrorKind::Other));
}

// Finds provider and model (any mode) and applies a change; the file is written only when the
// change reports that it changed something.
template <class F>
Status editModel(const fs::path& root, std::string_view providerID, std::string_view modelID, F&& change) {
  // Held until return, so reading, changing and writing form one step. The change callback runs
  // under it and must not call an operation that locks.
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  providerEntry* e = findProvider(doc->providers, providerID);
  if (!e) return Fail(failText(kNoProviderText, base::ErrorKind::NotFound));
  providerModel* m = findModel(*e, modelID);
  if (!m) return Fail(failText(kNoModelText, base::ErrorKind::NotFound));
  // Nothing to save is still success; the decoded copy is simply discarded.
  if (!change(*m)) return Ok();
  return saveProviderDoc(root, doc->providers);
}

// Finds a provider the user keys (empty or "byok" mode) and applies a change that may refuse; the
// file is written when the change succeeds.
template <class F>
Status editDirectProvider(const fs::path& root, std::string_view id, F&& change) {
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  providerEntry* e = findProvider(doc->providers, id);
  if (!e) return Fail(failText(kNoProviderText, base::ErrorKind::NotFound));
  // Tested after the lookup, so an unknown id reports NotFound and a known account provider
  // reports its own message.
  if (!DirectProvider(e->Mode)) return Fail(failText(kAccountProviderText, base::ErrorKind::Other));
  // A refusal returns before the save, so whatever the callback already altered in memory never
  // reaches the file.
  if (auto s = change(*e); !s) return s;
  return saveProviderDoc(root, doc->providers);
}

// Takes a plain function pointer, which suffices because the setters capture nothing. The setter
// stores the flag and returns whether it differed from the old one.
Status setModelFlag(const fs::path& root, std::string_view providerID, std::string_view modelID,
                    bool (*set)(providerModel&, bool), bool on) {
  return editModel(root, providerID, modelID, [&](providerModel& m) { return set(m, on); });
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------

Status UnmarshalJSON(const Json& j, providerModel& m) {
  base::ObjectReader o(j);
  if (auto s = o.Get("id", m.ID); !s) return s;
  if (auto s = o.Get("name", m.Name); !s) return s;
  if (auto s = o.Get("upstreamId", m.UpstreamID); !s) return s;
  if (auto s = o.Get("capabilities", m.Capabilities); !s) return s;
  if (auto s = o.Get("thinking", m.Thinking); !s) return s;
  if (auto s = o.Get("video", m.Video); !s) return s;
  int64_t tokens = 0;
  if (auto s = o.Get("contextTokens", tokens); !s) return s;
  std::string label;
  int64_t count = 0;
  contextParts(o.Find("context"), label, count);
  // "contextTokens" outranks "context": with "context": "1M" and "contextTokens": 200000 the
  // result is "200K". A value of 0 or less gives way to the count or label found in "context".
  m.Context = resolveContext(label, tokens > 0 ? tokens : count);
  return Ok();
}

Status FromJSON(const Json& j, providerEntry& e) {
  base::ObjectReader o(j);
  if (auto s = o.Get("id", e.ID); !s) return s;
  if (auto s = o.Get("name", e.Name); !s) return s;
  if (auto s = o.Get("mode", e.Mode); !s) return s;
  if (auto s = o.Get("baseUrl", e.BaseURL); !s) return s;
  if (auto s = o.Get("apiKey", e.APIKey); !s) return s;
  return o.Get("models", e.Models);
}

// Empty texts and false flags are left out, while id is always present. Only the label form of the
// context is written, so a file saved from folded records doesn't ask for another fold.
Json ToJSON(const providerModel& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.UpstreamID.empty()) j["upstreamId"] = m.UpstreamID;
  if (!m.Capabilities.empty()) j["capabilities"] = m.Capabilities;
  if (!m.Context.empty()) j["context"] = m.Context;
  if (m.Thinking) j["thinking"] = true;
  if (m.Video) j["video"] = true;
  return j;
}

Json ToJSON(const providerEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  if (!e.Name.empty()) j["name"] = e.Name;
  if (!e.Mode.empty()) j["mode"] = e.Mode;
  if (!e.BaseURL.empty()) j["baseUrl"] = e.BaseURL;
  // Written even when empty, unlike the other optional texts.
  j["apiKey"] = e.APIKey;
  if (!e.Models.empty()) {
    Json models = Json::array();
    for (const auto& m : e.Models) models.push_back(ToJSON(m));
    j["models"] = std::move(models);
  }
  return j;
}

// Builds the outward view without changing the record: blanks fall back to the id here, and the
// file keeps what was stored. The key is reduced to whether it has any non-space content.
ProviderInfo providerInfo(const providerEntry& e) {
  ProviderInfo v;
  v.ID = e.ID;
  v.Name = std::string(utf8::TrimSpace(e.Name));
  if (v.Name.empty()) v.Name = e.ID;
  v.Mode = e.Mode;
  // Spaces go first, because a space after the last "/" would hide the slashes from the trimming.
  v.BaseURL = trimTrailingSlashes(utf8::TrimSpace(e.BaseURL));
  v.HasKey = !utf8::TrimSpace(e.APIKey).empty();
  for (const auto& m : e.Models) {
    ProviderModelInfo mi;
    mi.ID = m.ID;
    mi.Name = std::string(utf8::TrimSpace(m.Name));
    if (mi.Name.empty()) mi.Name = m.ID;
    mi.UpstreamID = std::string(utf8::TrimSpace(m.UpstreamID));
    if (mi.UpstreamID.empty()) mi.UpstreamID = m.ID;
    // An empty stored list comes out as "chat", so a view has at least one capability.
    mi.Capabilities = NormalizeCapabilities(m.Capabilities);
    mi.Context = cleanContext(m.Context);
    mi.Thinking = m.Thinking;
    mi.Video = m.Video;
    v.Models.push_back(std::move(mi));
  }
  return v;
}

std::unique_lock<std::mutex> lockProviders() { return std::unique_lock<std::mutex>(providersMutex()); }

Status writeProviders(const fs::path& path, const std::vector<providerEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(ToJSON(e));
  Json doc = Json::object();
  doc["providers"] = std::move(list);
  std::string bytes = marshalUTF8(doc, 2);
  bytes.push_back('\n');
  // Mode 0600 keeps the file to its owner, since the API keys are in it as plain text.
  return writeAtomic(path, bytes, 0600);
}

// ---- Context labels ------------------------------------------------------------------------

std::string cleanContext(std::string_view label) {
  auto t = utf8::TrimSpace(label);
  for (const auto& s : kContextSizes)
    if (t == s.label) return std::string(t);
  return {};
}

// Accepts a size when the distance is at most 8 % of that size. For 128K the limit is 10485.76, so
// 120587 (distance 10485) fits and 120586 (10486) doesn't. The bands of the present five sizes
// don't overlap; the nearest-size test decides only if closer sizes are added.
std::string contextLabel(int64_t tokens) {
  if (tokens <= 0) return {};
  std::string_view best;
  int64_t bestDist = 0;
  for (const auto& s : kContextSizes) {
    // tokens > 0 and sizes are small, so the difference fits; the product may not.
    __int128 dist = tokens >= s.tokens ? static_cast<__int128>(tokens) - s.tokens
                                       : static_cast<__int128>(s.tokens) - tokens;
    // Compares in whole numbers, dist * 100 against size * 8, to avoid rounding at the edge. The
    // 128-bit type is needed because a count near INT64_MAX times 100 overflows 64 bits.
    if (dist * 100 > static_cast<__int128>(s.tokens) * 8) continue;
    if (best.empty() || dist < bestDist) {
      best = s.label;
      bestDist = static_cast<int64_t>(dist);
    }
  }
  return std::string(best);
}

std::string resolveContext(std::string_view label, int64_t tokens) {
  // A positive count settles the matter even when it fits no size: "1M" with 100000 gives an empty
  // label, not "1M".
  if (tokens > 0) return contextLabel(tokens);
  if (auto c = cleanContext(label); !c.empty()) return c;
  auto t = utf8::TrimSpace(label);
  if (t.empty()) return {};
  std::string_view digits = t;
  bool negative = false;
  // from_chars does not accept a leading "+", so the sign is taken off by hand.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Rejects a lone sign and a second one; without the digit test from_chars would accept the minus
  // in "+-5".
  if (digits.empty() || !isDigit(digits[0])) return {};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // Overflow sets ec, and trailing text such as "131072x" leaves p short of the end; both give no
  // label.
  if (ec != std::errc() || p != digits.data() + digits.size()) return {};
  if (negative) return {};  // a negative count has no label
  return contextLabel(n);
}

// Scans the text without parsing it, and answers true when a rewrite would turn a value into a
// label or drop it. "contextTokens" counts whatever its value, since the writer doesn't produce
// that key.
bool contextNeedsFold(std::string_view raw) {
  if (raw.find("\"contextTokens\"") != std::string_view::npos) return true;
  constexpr std::string_view key = "\"context\"";
  auto skipSpace = [&](size_t i) {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')) ++i;
    return i;
  };
  for (size_t at = raw.find(key); at != std::string_view::npos; at = raw.find(key, at + 1)) {
    size_t i = skipSpace(at + key.size());
    // Without a colon the match is a value, such as a model named "context", and the search goes
    // on.
    if (i >= raw.size() || raw[i] != ':') continue;
    i = skipSpace(i + 1);
    if (i >= raw.size()) return false;
    if (raw[i] == '"') {
      // Looking for the next quote without regard to escapes is enough: no label contains a
      // backslash, so a text cut at an escaped quote fails cleanContext and reports true. An empty
      // text does too, and the rewrite then omits the key.
      size_t close = raw.find('"', i + 1);
      if (close == std::string_view::npos) return true;
      if (cleanContext(raw.substr(i + 1, close - i - 1)).empty()) return true;
      continue;
    }
    // null and negative numbers are passed over. They already decode to no label, so rewriting the
    // file would gain nothing.
    if (isDigit(raw[i])) return true;
  }
  return false;
}

// Gives the table size, not the count a label came from: 200000 is stored as "200K" and comes back
// as 204800.
int64_t ContextWindow(std::string_view label) {
  auto c = cleanContext(label);
  for (const auto& s : kContextSizes)
    if (c == s.label) return s.tokens;
  return 0;
}

// ---- Input checks --------------------------------------------------------------------------

Result<std::string> cleanProviderName(std::string_view name) {
  if (utf8::TrimSpace(name).empty()) return Fail(failText("请填写服务商名称。"));
  if (hasSurroundingSpace(name)) return Fail(failText("名称不能以空格开头或结尾。"));
  if (name.find('\n') != std::string_view::npos || utf8::Count(name) > kMaxNameChars)
    return Fail(failText("名称最多 80 个字符，不能换行。"));
  return std::string(name);
}

Result<std::string> cleanBaseURL(std::string_view url) {
  if (utf8::TrimSpace(url).empty()) return Fail(failText("请填写接口地址。"));
  if (hasSurroundingSpace(url)) return Fail(failText("接口地址不能以空格开头或结尾。"));
  urlParts p;
  // One message covers every rejected shape: unparsable text, a missing host, another scheme, or
  // user data in the URL.
  if (!parseURL(url, p) || p.host.empty() || (p.scheme != "http" && p.scheme != "https") || p.user)
    return Fail(failText("接口地址需要以 http:// 或 https:// 开头。"));
  // The host is known to be non-empty, so trimming can't eat into "://". It works on the raw text,
  // so slashes at the end of a query or fragment go as well.
  return trimTrailingSlashes(url);
}

Result<std::string> cleanModelID(std::string_view id) {
  if (utf8::TrimSpace(id).empty()) return Fail(failText("请填写模型 id。"));
  // The trim test catches other kinds of space at the ends; the character search catches space,
  // tab and newline inside.
  if (hasSurroundingSpace(id) || id.find_first_of(" \t\n") != std::string_view::npos)
    return Fail(failText("模型 id 不能包含空格或换行。"));
  if (utf8::Count(id) > kMaxModelIDChars) return Fail(failText("模型 id 太长。"));
  return std::string(id);
}

// A blank display name is no error; it becomes the model id, which the caller must have checked
// already.
Result<std::string> cleanModelName(std::string_view name, std::string_view modelID) {
  if (utf8::TrimSpace(name).empty()) return std::string(modelID);
  if (hasSurroundingSpace(name)) return Fail(failText("显示名不能以空格开头或结尾。"));
  if (name.find('\n') != std::string_view::npos || utf8::Count(name) > kMaxNameChars)
    return Fail(failText("显示名最多 80 个字符，不能换行。"));
  return std::string(name);
}

// Gathers the checks into one record ready to store. Only id and name can fail: an unknown context
// text turns into no label, and the upstream id is just trimmed.
Result<providerModel> cleanProviderModel(std::string_view name, std::string_view id, std::string_view upstreamID,
                                         const std::vector<std::string>& capabilities, std::string_view context,
                                         bool thinking, bool video) {
  // The id goes first because the name falls back to it, and so its message wins when both are
  // bad.
  auto cid = cleanModelID(id);
  if (!cid) return Fail(cid.error());
  auto cname = cleanModelName(name, *cid);
  if (!cname) return Fail(cname.error());
  providerModel m;
  m.ID = *cid;
  m.Name = *cname;
  m.UpstreamID = std::string(utf8::TrimSpace(upstreamID));
  if (m.UpstreamID.empty()) m.UpstreamID = m.ID;
  m.Capabilities = NormalizeCapabilities(capabilities);
  m.Context = cleanContext(context);
  m.Thinking = thinking;
  m.Video = video;
  return m;
}

// ---- Operations ----------------------------------------------------------------------------

Result<ProviderList> ListProviders(const fs::path& root) {
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  ProviderList out;
  out.Exists = doc->exists;
  for (const auto& e : doc->providers) out.Providers.push_back(providerInfo(e));
  return out;
}

Result<ProviderInfo> InsertProvider(const fs::path& root, std::string_view id, std::string_view name,
                                    std::string_view baseURL, std::string_view mode) {
  std::string cid(utf8::TrimSpace(id));
  // "/" is refused inside the id along with whitespace; spaces around it were trimmed just before.
  if (cid.empty() || cid.find_first_of(" \t\n/") != std::string::npos) return Fail(failText(kBadProviderIDText));
  auto cname = cleanProviderName(name);
  if (!cname) return Fail(cname.error());
  std::string cmode, curl;
  // The mode is reduced to two stored values: what DirectProvider accepts becomes "byok" with a
  // checked URL, anything else "account" with a URL that is only trimmed and may be empty.
  if (DirectProvider(mode)) {
    auto u = cleanBaseURL(baseURL);
    if (!u) return Fail(u.error());
    cmode = "byok";
    curl = *u;
  } else {
    cmode = "account";
    curl = trimTrailingSlashes(utf8::TrimSpace(baseURL));
  }
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  // An id already present makes the call a no-op that returns the stored provider; the new name,
  // URL and mode are ignored.
  if (const providerEntry* e = findProvider(doc->providers, cid)) return providerInfo(*e);
  providerEntry e;
  e.ID = cid;
  e.Name = *cname;
  e.Mode = cmode;
  e.BaseURL = curl;
  doc->providers.push_back(e);
  if (auto s = saveProviderDoc(root, doc->providers); !s) return Fail(s.error());
  return providerInfo(e);
}

// Creates provider and first model in a single write, so the file can't end up with the provider
// alone. All input is checked before the lock is taken. The model starts without context label or
// flags, and its upstream id equals its id.
Result<ProviderInfo> AddProviderWithModel(const fs::path& root, std::string_view name, std::string_view baseURL,
                                          std::string_view apiKey, std::string_view modelID,
                                          std::string_view modelName, const std::vector<std::string>& capabilities) {
  auto model = cleanProviderModel(modelName, modelID, "", capabilities, "", false, false);
  if (!model) return Fail(model.error());
  auto cname = cleanProviderName(name);
  if (!cname) return Fail(cname.error());
  auto curl = cleanBaseURL(baseURL);
  if (!curl) return Fail(curl.error());
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  auto id = newProviderID(doc->providers);
  if (!id) return Fail(id.error());
  providerEntry e;
  e.ID = *id;
  e.Name = *cname;
  e.Mode = "byok";
  e.BaseURL = *curl;
  e.APIKey = std::string(utf8::TrimSpace(apiKey));
  e.Models.push_back(std::move(*model));
  // Copied, not moved, because e is still needed for the returned view.
  doc->providers.push_back(e);
  if (auto s = saveProviderDoc(root, doc->providers); !s) return Fail(s.error());
  return providerInfo(e);
}

// Returns the key exactly as stored, spaces included; an empty key is a success with an empty
// string.
Result<std::string> ProviderKey(const fs::path& root, std::string_view id) {
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  const providerEntry* e = findProvider(doc->providers, id);
  if (!e) return Fail(failText(kNoProviderText, base::ErrorKind::NotFound));
  if (!DirectProvider(e->Mode)) return Fail(failText(kAccountProviderText, base::ErrorKind::Other));
  return e->APIKey;
}

// Input is checked before the provider is looked up, so a bad name is reported even for an unknown
// id.
Status UpdateProvider(const fs::path& root, std::string_view id, std::string_view name, std::string_view baseURL) {
  auto cname = cleanProviderName(name);
  if (!cname) return Fail(cname.error());
  auto curl = cleanBaseURL(baseURL);
  if (!curl) return Fail(curl.error());
  return editDirectProvider(root, id, [&](providerEntry& e) {
    e.Name = *cname;
    e.BaseURL = *curl;
    return Ok();
  });
}

// A blank key clears the stored one, which the view then shows as HasKey false.
Status SetProviderKey(const fs::path& root, std::string_view id, std::string_view key) {
  return editDirectProvider(root, id, [&](providerEntry& e) {
    e.APIKey = std::string(utf8::TrimSpace(key));
    return Ok();
  });
}

// Works for any mode and removes every entry with the id, where lookups stop at the first. An
// unchanged list size means nothing matched.
Status DeleteProvider(const fs::path& root, std::string_view id) {
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  auto& list = doc->providers;
  size_t before = list.size();
  std::erase_if(list, [&](const providerEntry& e) { return e.ID == id; });
  if (list.size() == before) return Fail(failText(kNoProviderText, base::ErrorKind::NotFound));
  return saveProviderDoc(root, list);
}

Status AddProviderModelWithWindow(const fs::path& root, std::string_view providerID, std::string_view modelID,
                                  std::string_view modelName, const std::vector<std::string>& capabilities,
                                  std::string_view contextLabelText, int64_t contextTokens) {
  // The result is already a label or empty, so the cleanContext call inside cleanProviderModel
  // passes it through.
  std::string context = resolveContext(contextLabelText, contextTokens);
  auto model = cleanProviderModel(modelName, modelID, "", capabilities, context, false, false);
  if (!model) return Fail(model.error());
  return editDirectProvider(root, providerID, [&](providerEntry& e) -> Status {
    if (findModel(e, model->ID)) return Fail(failText(kModelExistsText, base::ErrorKind::Exists));
    // Moving out of model is fine because editDirectProvider runs the callback at most once, and
    // the duplicate test has already used the id.
    e.Models.push_back(std::move(*model));
    return Ok();
  });
}

// std::exchange stores the new flag and returns the old one; comparing the two tells editModel
// whether a write is needed.
Status SetModelThinking(const fs::path& root, std::string_view providerID, std::string_view modelID, bool on) {
  return setModelFlag(root, providerID, modelID,
                      [](providerModel& m, bool v) { return std::exchange(m.Thinking, v) != v; }, on);
}

Status SetModelVideo(const fs::path& root, std::string_view providerID, std::string_view modelID, bool on) {
  return setModelFlag(root, providerID, modelID,
                      [](providerModel& m, bool v) { return std::exchange(m.Video, v) != v; }, on);
}

Status SetModelWindow(const fs::path& root, std::string_view providerID, std::string_view modelID,
                      std::string_view contextLabelText, int64_t contextTokens) {
  std::string context = resolveContext(contextLabelText, contextTokens);
  // An unresolvable size is ignored, so this call can't clear a window that is already set.
  if (context.empty()) return Ok();
  return editModel(root, providerID, modelID, [&](providerModel& m) { return std::exchange(m.Context, context) != context; });
}

Status SetModelCapabilities(const fs::path& root, std::string_view providerID, std::string_view modelID,
                            const std::vector<std::string>& capabilities) {
  auto caps = NormalizeCapabilities(capabilities);
  // Reports a change each time, so the file is rewritten even when the list stays the same.
  return editModel(root, providerID, modelID, [&](providerModel& m) {
    m.Capabilities = caps;
    return true;
  });
}

// Looks in the first provider with the id, whatever its mode, and removes every model with the
// given id there.
Status DeleteProviderModel(const fs::path& root, std::string_view providerID, std::string_view modelID) {
  auto lock = lockProviders();
  auto doc = readProviderDoc(root);
  if (!doc) return Fail(doc.error());
  providerEntry* e = findProvider(doc->providers, providerID);
  if (!e) return Fail(failText(kNoProviderText, base::ErrorKind::NotFound));
  size_t before = e->Models.size();
  std::erase_if(e->Models, [&](const providerModel& m) { return m.ID == modelID; });
  if (e->Models.size() == before) return Fail(failText(kNoModelText, base::ErrorKind::NotFound));
  return saveProviderDoc(root, doc->providers);
}

}  // namespace store
