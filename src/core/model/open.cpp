/*
 * Loads providers.json from a root folder into a Catalog and answers which endpoint, model and
 * upstream id to use. Open normalises entries through readProvider and readModel, and the lookups
 * then walk them in file order. A catalog made by Override has no list; its one endpoint answers
 * for every provider name.
 */
#include "model/open.h"

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

namespace model {
namespace {

using base::Json;

constexpr const char* kFileName = "providers.json";
constexpr const char* kUnreadable = "providers.json 无法读取。";

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

base::Status readModel(const Json& j, catalogModel& m) {
  if (!j.is_object()) return base::Fail(base::TypeError(j, "models", "object"));
  base::ObjectReader r(j);
  std::string upstream;
  if (auto s = r.Get("id", m.ID); !s) return s;
  if (auto s = r.Get("upstreamId", upstream); !s) return s;
  // A blank upstream id falls back to the model's own id, so id "a" with upstreamId "  " is sent
  // as "a".
  m.UpstreamID = trimmed(upstream);
  if (m.UpstreamID.empty()) m.UpstreamID = m.ID;
  return base::Ok();
}

base::Status readProvider(const Json& j, catalogProvider& p) {
  if (!j.is_object()) return base::Fail(base::TypeError(j, "providers", "object"));
  base::ObjectReader r(j);
  std::string mode, baseURL, key;
  if (auto s = r.Get("id", p.ID); !s) return s;
  if (auto s = r.Get("mode", mode); !s) return s;
  if (auto s = r.Get("baseUrl", baseURL); !s) return s;
  if (auto s = r.Get("apiKey", key); !s) return s;
  if (const Json* models = r.Find("models"); models && !models->is_null()) {
    if (!models->is_array()) return base::Fail(base::TypeError(*models, "models", "array"));
    for (const auto& e : *models) {
      catalogModel m;
      if (!e.is_null())
        if (auto s = readModel(e, m); !s) return s;
      m.UpstreamID = m.UpstreamID.empty() ? m.ID : m.UpstreamID;
      p.Models.push_back(std::move(m));
    }
  }
  // A provider in another mode keeps its id and models, but its address and key are not copied
  // into the catalog.
  p.direct = directProvider(mode);
  if (p.direct) {
    p.BaseURL = providerBase(p.ID, baseURL);
    p.APIKey = trimmed(key);
  }
  return base::Ok();
}

}  // namespace

// A missing mode reads as empty and therefore counts as direct. The comparison with "byok" is
// case-sensitive.
bool directProvider(const std::string& mode) {
  std::string_view m = base::utf8::TrimSpace(mode);
  return m.empty() || m == "byok";
}

std::string providerBase(const std::string& id, const std::string& baseURL) {
  std::string b = trimmed(baseURL);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Tested after blanks and trailing slashes are gone, so a base URL of "/" also gets the default.
  if (b.empty() && id == "deepseek") return defaultBaseURL;
  return b;
}

base::Result<Catalog> Open(const std::string& root) {
  std::filesystem::path path = std::filesystem::path(root) / kFileName;
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    // A missing file is a normal start and gives an empty catalog; other read errors are passed
    // on.
    if (bytes.error().kind == base::ErrorKind::NotFound) {
      Catalog c;
      c.Root = root;
      return c;
    }
    return base::Fail(bytes.error());
  }
  auto j = base::ParseJSON(*bytes);
  if (!j) return base::Fail(kUnreadable);
  Catalog c;
  c.Root = root;
  if (j->is_null()) return c;
  if (!j->is_object()) return base::Fail(kUnreadable);
  const Json* list = base::ObjectReader(*j).Find("providers");
  if (!list || list->is_null()) return c;
  if (!list->is_array()) return base::Fail(kUnreadable);
  for (const auto& e : *list) {
    catalogProvider p;
    // A null entry becomes a default provider, while one malformed entry fails the whole load.
    if (!e.is_null())
      if (!readProvider(e, p)) return base::Fail(kUnreadable);
    c.items_.push_back(std::move(p));
  }
  return c;
}

Catalog Override(const model::Endpoint& e) {
  Catalog c;
  c.Root = e.Root;
  c.override_ = e;
  return c;
}

model::Endpoint Catalog::Endpoint(const std::string& provider) const {
  if (override_) {
    model::Endpoint e = *override_;
    if (e.Root.empty()) e.Root = Root;
    return e;
  }
  for (const auto& p : items_) {
    if (p.ID != provider || !p.direct) continue;
    // Key and address are handed out together or not at all. The first direct entry with this id
    // decides, even if a later duplicate is complete.
    if (base::utf8::TrimSpace(p.APIKey).empty() || p.BaseURL.empty()) return model::Endpoint{"", "", Root};
    return model::Endpoint{p.BaseURL, p.APIKey, Root};
  }
  return model::Endpoint{"", "", Root};
}

bool Catalog::Live(const std::string& provider) const { return Endpoint(provider).Live(); }

std::tuple<std::string, std::string, bool> Catalog::FirstLive() const {
  if (override_) return {"", "", override_->Live()};
  for (const auto& p : items_) {
    // Stricter than Live: a provider with key and address but no models is skipped, since there
    // would be no model id to return.
    if (!p.direct || base::utf8::TrimSpace(p.APIKey).empty() || p.BaseURL.empty() || p.Models.empty()) continue;
    return {p.ID, p.Models.front().ID, true};
  }
  return {"", "", false};
}

bool Catalog::AnyLive() const { return std::get<2>(FirstLive()); }

// Ids not found are returned unchanged. The search goes on through later entries with the same
// provider id, direct or not.
std::string Catalog::Upstream(const std::string& provider, const std::string& model) const {
  if (override_) return model;
  for (const auto& p : items_) {
    if (p.ID != provider) continue;
    for (const auto& m : p.Models)
      if (m.ID == model) return m.UpstreamID;
  }
  return model;
}

std::string Catalog::SecretsPath() const {
  std::string folder = Root;
  if (override_ && !base::utf8::TrimSpace(override_->Root).empty()) folder = override_->Root;
  // With no folder at all the path is relative to the working directory.
  if (base::utf8::TrimSpace(folder).empty()) return kFileName;
  return (std::filesystem::path(folder) / kFileName).string();
}

}  // namespace model
