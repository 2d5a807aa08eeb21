/*
 * Reads a whole data folder into one FolderState, and answers smaller questions about its folders.
 * Load goes from cheap to costly: root check, settings, model catalog, the two folder listings,
 * then all bots and finally all conversations, the last two groups spread over workers. The first
 * failing stage ends the load, so later stages can rely on the earlier ones. LastID is gathered
 * along the way from bot notes, chat lines and conversation notes.
 */
#include "store/load.h"

#include <algorithm>
#include <numeric>

#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "store/in_order.h"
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

// Only these four keys are asked for, so an odd value elsewhere in a model entry does not spoil
// the catalog.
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

// The mark only ever rises, so an empty list leaves it alone and the order of calls does not
// matter.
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
  // Whatever made the file unreadable, the caller gets one fixed text of kind Invalid, not the
  // reader's own error.
  if (auto s = readJSON(path, doc); !s) return Fail(std::string(kProvidersBrokenText), base::ErrorKind::Invalid);
  for (const auto& p : doc.providers) {
    // A blank mode counts as byok. Only surrounding space is forgiven: " byok " passes, "BYOK"
    // does not.
    auto mode = base::utf8::TrimSpace(p.mode);
    if (!mode.empty() && mode != "byok") continue;
    for (const auto& m : p.models)
      out.push_back(CatalogModel{p.id, p.name, m.id, m.name, m.upstreamId.empty() ? m.id : m.upstreamId,
                                 NormalizeCapabilities(m.capabilities)});
  }
  return out;
}

Result<FolderState> Load(const fs::path& root, const LoadOptions& options) {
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

  unsigned workers = options.workers ? options.workers : folderWorkers();
  // Every bot is read before any conversation, as one after the other would: a broken bot ends
  // the load before a conversation folder is repaired.
  auto bots = inOrder<Bot>(botIDs->size(), workers, [&](size_t i) { return loadBot(root, (*botIDs)[i]); });
  if (!bots) return Fail(bots.error());
  st.Bots = std::move(*bots);
  for (const auto& b : st.Bots) raise(st.LastID, b.Memories);

  // The longest histories are started first: one taken up last would keep a single worker
  // reading it long after the others ran out of conversations.
  std::vector<size_t> order(threadIDs->size());
  // A start order only matters when several workers share several conversations; otherwise
  // measuring the transcripts would be wasted work.
  if (workers > 1 && order.size() > 1) {
    std::vector<uint64_t> bytes(order.size(), 0);
    // Each call writes only its own slot of a vector that is already full size, so no lock is
    // needed.
    base::SideBySide(order.size(), [&](size_t i) { bytes[i] = TranscriptBytes(root, (*threadIDs)[i]); }, workers);
    std::iota(order.begin(), order.end(), size_t{0});
    // Sizes of 10, 40 and 40 bytes give the order 1, 2, 0; being stable, the sort keeps folder
    // order among equals.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  } else {
    // The vector was created full of zeros, which would name the first conversation again and
    // again, so it must not be handed on as it is.
    order.clear();
  }
  // Each conversation's highest id is taken on its worker, before the hook may empty it.
  std::vector<int64_t> highest(threadIDs->size(), 0);
  auto threads = inOrder<Thread>(threadIDs->size(), workers, [&](size_t i) {
    // With InChatOnly the lines sit in the chats alone, so the loop over Chats below meets each of
    // them.
    auto t = loadThread(root, (*threadIDs)[i], ActiveLines::InChatOnly);
    if (t) {
      for (const auto& c : t->Chats) raise(highest[i], c.Lines);
      raise(highest[i], t->Memories);
      // The hook runs on a worker, so calls for different conversations can overlap, and it may
      // change the thread that is returned afterwards.
      if (options.threadLoaded) options.threadLoaded(i, *t);
    }
    return t;
  }, order);
  if (!threads) return Fail(threads.error());
  st.Threads = std::move(*threads);
  // Merging waits until the workers are done, which keeps LastID free of concurrent writes.
  for (int64_t h : highest) st.LastID = std::max(st.LastID, h);
  return st;
}

// A listing that fails is returned as an error, so a folder that cannot be listed is not mistaken
// for an empty one.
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
  // Links to folders count here, whereas a link under bots/ is passed over.
  return collectDirs(root / "skills", true);
}

}  // namespace store
