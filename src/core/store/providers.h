#pragma once
// The model providers of providers.json: the file's records, the read-only views the rest of the
// system sees, and every edit with its input checks. Keys stay in the file (mode 0600) and leave
// this file only through ProviderKey.
//
// Every read-change-write of the file, the rewrite that folds older context forms during a read
// included, runs under one process-wide lock, so a fold written by a reader on another task can
// never replace an edit.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/roles.h"

namespace store {

namespace fs = std::filesystem;

inline constexpr std::string_view kProvidersFile = "providers.json";

struct ProviderModelInfo {
  std::string ID;
  std::string Name;        // trimmed, or the id when blank
  std::string UpstreamID;  // trimmed, or the id when blank
  std::vector<std::string> Capabilities;  // normalised, never empty
  std::string Context;     // one of the five labels, or empty
  bool Thinking = false;
  bool Video = false;
};

struct ProviderInfo {
  std::string ID;
  std::string Name;     // trimmed, or the id when blank
  std::string Mode;     // as stored
  std::string BaseURL;  // trimmed, trailing "/" removed
  bool HasKey = false;  // the stored key is not blank
  std::vector<ProviderModelInfo> Models;
};

// One model as stored.
struct providerModel {
  std::string ID;
  std::string Name;
  std::string UpstreamID;
  std::vector<std::string> Capabilities;
  std::string Context;
  bool Thinking = false;
  bool Video = false;
};

// One provider as stored.
struct providerEntry {
  std::string ID;
  std::string Name;
  std::string Mode;
  std::string BaseURL;
  std::string APIKey;
  std::vector<providerModel> Models;
};

// Reads a model, folding the older context forms (a number, a text of digits, "contextTokens").
base::Status UnmarshalJSON(const base::Json& j, providerModel& m);
inline base::Status FromJSON(const base::Json& j, providerModel& m) { return UnmarshalJSON(j, m); }
base::Status FromJSON(const base::Json& j, providerEntry& e);
base::Json ToJSON(const providerModel& m);
base::Json ToJSON(const providerEntry& e);

ProviderInfo providerInfo(const providerEntry& e);

// The lock every read-change-write of providers.json holds. Writers outside this file (the
// conversion of older provider files) take it around their own cycle.
std::unique_lock<std::mutex> lockProviders();

// Writes {"providers": entries} with two-space indentation and a final newline, atomically with
// mode 0600. The caller holds lockProviders().
base::Status writeProviders(const fs::path& path, const std::vector<providerEntry>& entries);

// ---- Operations (each takes the data folder first) -------------------------------------------

struct ProviderList {
  std::vector<ProviderInfo> Providers;
  bool Exists = false;  // providers.json exists
};

base::Result<ProviderList> ListProviders(const fs::path& root);
base::Result<ProviderInfo> InsertProvider(const fs::path& root, std::string_view id, std::string_view name,
                                          std::string_view baseURL, std::string_view mode);
base::Result<ProviderInfo> AddProviderWithModel(const fs::path& root, std::string_view name,
                                                std::string_view baseURL, std::string_view apiKey,
                                                std::string_view modelID, std::string_view modelName,
                                                const std::vector<std::string>& capabilities);
base::Result<std::string> ProviderKey(const fs::path& root, std::string_view id);
base::Status UpdateProvider(const fs::path& root, std::string_view id, std::string_view name,
                            std::string_view baseURL);
base::Status SetProviderKey(const fs::path& root, std::string_view id, std::string_view key);
base::Status DeleteProvider(const fs::path& root, std::string_view id);
base::Status AddProviderModelWithWindow(const fs::path& root, std::string_view providerID,
                                        std::string_view modelID, std::string_view modelName,
                                        const std::vector<std::string>& capabilities,
                                        std::string_view contextLabel, int64_t contextTokens);
base::Status SetModelThinking(const fs::path& root, std::string_view providerID, std::string_view modelID, bool on);
base::Status SetModelVideo(const fs::path& root, std::string_view providerID, std::string_view modelID, bool on);
base::Status SetModelWindow(const fs::path& root, std::string_view providerID, std::string_view modelID,
                            std::string_view contextLabel, int64_t contextTokens);
base::Status SetModelCapabilities(const fs::path& root, std::string_view providerID, std::string_view modelID,
                                  const std::vector<std::string>& capabilities);
base::Status DeleteProviderModel(const fs::path& root, std::string_view providerID, std::string_view modelID);

// Token count of a context label; 0 for no label.
int64_t ContextWindow(std::string_view label);

// ---- Context labels and input checks ---------------------------------------------------------

// The label when the trimmed text is exactly one of the five labels, else empty.
std::string cleanContext(std::string_view label);
// The label of the nearest size within 8 %, else empty.
std::string contextLabel(int64_t tokens);
// A count above 0 wins; else a label; else the label text read as a decimal count.
std::string resolveContext(std::string_view label, int64_t tokens);
// The raw file holds an older context form.
bool contextNeedsFold(std::string_view raw);

base::Result<std::string> cleanProviderName(std::string_view name);
base::Result<std::string> cleanBaseURL(std::string_view url);
base::Result<std::string> cleanModelID(std::string_view id);
base::Result<std::string> cleanModelName(std::string_view name, std::string_view modelID);
base::Result<providerModel> cleanProviderModel(std::string_view name, std::string_view id, std::string_view upstreamID,
                                               const std::vector<std::string>& capabilities,
                                               std::string_view context, bool thinking, bool video);

// Message texts.
inline constexpr std::string_view kProvidersBrokenText = "providers.json 无法读取。";
inline constexpr std::string_view kNoProviderText = "没有这个供应商。";
inline constexpr std::string_view kAccountProviderText = "这个供应商要等账号服务接上。";
inline constexpr std::string_view kModelExistsText = "这个供应商里已经有这个模型。";
inline constexpr std::string_view kNoModelText = "没有这个模型。";
inline constexpr std::string_view kNoProviderIDText = "没能分配供应商 id。";
inline constexpr std::string_view kBadProviderIDText = "供应商 id 不正确。";

}  // namespace store
