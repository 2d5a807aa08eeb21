#include "store/load.h"

#include <algorithm>

#include "base/utf8.h"
#include "store/disk.h"
#include "store/providers.h"

namespace store {

using base::Fail;
using base::Json;
using base::Result;
using base::Status;

namespace {

// The reduced view of providers.json that the catalog needs.
struct catalogProviderModel {
  std::string id, name, upstreamId;
  std::vector<std::string> capabilities;
};
struct catalogProvider {
  std::string id, name, mode;
  std::vector<catalogProviderModel> models;
};
struct catalogDoc {
  std::vector<catalogProvider> providers;
};

Status FromJSON(const Json& j, catalogProviderModel& m) {
  base::ObjectReader o(j);
  if (auto s = o.Get("id", m.id); !s) return s;
  if (auto s = o.Get("name", m.name); !s) return s;
  if (auto s = o.Get("upstreamId", m.upstreamId); !s) return s;
  return o.Get("capabilities", m.capabilities);
}
Status FromJSON(const Json& j, catalogProvider& p) {
  base::ObjectReader o(j);
  if (auto s = o.Get("id", p.id); !s) return s;
  if (auto s = o.Get("name", p.name); !s) return s;
  if (auto s = o.Get("mode", p.mode); !s) return s;
  return o.Get("models", p.models);
}
Status FromJSON(const Json& j, catalogDoc& d) { return base::ObjectReader(j).Get("providers", d.providers); }

void raise(int64_t& last, const std::vector<Note>& notes) {
  for (const auto& n : notes) last = std::max(last, n.ID);
}
void raise(int64_t& last, const std::vector<Line>& lines) {
  for (const auto& l : lines) last = std::max(last, l.ID);
}

}  // namespace

Result<std::vector<CatalogModel>> readModels(const fs::path& root) {
  fs::path path = root / kProvidersFile;
  std::vector<CatalogModel> out;
  if (!fileExists(path)) return out;
  catalogDoc doc;
  if (auto s = readJSON(path, doc); !s) return Fail(std::string(kProvidersBrokenText), base::ErrorKind::Invalid);
  for (const auto& p : doc.providers) {
    auto mode = base::utf8::TrimSpace(p.mode);
    if (!mode.empty() && mode != "byok") continue;
    for (const auto& m : p.models)
      out.push_back(CatalogModel{p.id, p.name, m.id, m.name, m.upstreamId.empty() ? m.id : m.upstreamId,
                                 NormalizeCapabilities(m.capabilities)});
  }
  return out;
}

Result<FolderState> Load(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  FolderState st;
  auto settings = readSettings(root);
  if (!settings) return Fail(settings.error());
  st.Settings = std::move(*settings);
  auto models = readModels(root);
  if (!models) return Fail(models.error());
  st.Models = std::move(*models);
  auto botIDs = listDirs(root / "bots");
  if (!botIDs) return Fail(botIDs.error());
  auto threadIDs = listDirs(root / "threads");
  if (!threadIDs) return Fail(threadIDs.error());

  st.Bots.reserve(botIDs->size());
  for (const auto& id : *botIDs) {
    auto b = loadBot(root, id);
    if (!b) return Fail(b.error());
    raise(st.LastID, b->Memories);
    st.Bots.push_back(std::move(*b));
  }
  st.Threads.reserve(threadIDs->size());
  for (const auto& id : *threadIDs) {
    auto t = loadThread(root, id);
    if (!t) return Fail(t.error());
    for (const auto& c : t->Chats) raise(st.LastID, c.Lines);
    raise(st.LastID, t->Lines);
    raise(st.LastID, t->Memories);
    st.Threads.push_back(std::move(*t));
  }
  return st;
}

Result<bool> Empty(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  auto bots = listDirs(root / "bots");
  if (!bots) return Fail(bots.error());
  auto threads = listDirs(root / "threads");
  if (!threads) return Fail(threads.error());
  return bots->empty() && threads->empty();
}

Result<std::vector<std::string>> ListSkills(const fs::path& root) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  return collectDirs(root / "skills", true);
}

}  // namespace store
