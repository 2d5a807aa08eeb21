#pragma once
// The provider catalog: a read-only snapshot of the data folder's providers.json that says where
// chat requests of a provider go, whether a provider can be called (has a key), which provider
// and model to use when nothing is chosen, and which upstream model id stands behind a model id.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace model {

struct catalogModel {
  std::string ID;          // as stored
  std::string UpstreamID;  // the stored upstream id trimmed, or ID
};

struct catalogProvider {
  std::string ID;  // as stored
  bool direct = false;
  std::string BaseURL;  // direct providers only
  std::string APIKey;   // direct providers only, trimmed
  std::vector<catalogModel> Models;
};

class Catalog {
 public:
  std::string Root;

  bool AnyLive() const;
  model::Endpoint Endpoint(const std::string& provider) const;
  // (provider id, model id, found)
  std::tuple<std::string, std::string, bool> FirstLive() const;
  bool Live(const std::string& provider) const;
  std::string SecretsPath() const;
  std::string Upstream(const std::string& provider, const std::string& model) const;

  const std::vector<catalogProvider>& items() const { return items_; }

 private:
  friend base::Result<Catalog> Open(const std::string& root);
  friend Catalog Override(const model::Endpoint& e);
  std::optional<model::Endpoint> override_;
  std::vector<catalogProvider> items_;
};

// Reads root/providers.json. A missing file gives an empty catalog; an unreadable file its
// error; content of the wrong shape "providers.json 无法读取。" (the caller keeps an empty one).
base::Result<Catalog> Open(const std::string& root);
// A catalog that answers every provider with one fixed endpoint.
Catalog Override(const model::Endpoint& e);

// Whether a provider's mode, trimmed, is the keyed one (empty or exactly "byok").
bool directProvider(const std::string& mode);
// A stored base URL trimmed of white space and trailing "/"; the "deepseek" provider without one
// gets defaultBaseURL.
std::string providerBase(const std::string& id, const std::string& baseURL);

}  // namespace model
