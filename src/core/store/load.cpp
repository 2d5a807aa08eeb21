#include "store/load.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// Runs read(0) .. read(n-1) on up to `workers` threads (the caller's among them) and gives the
// results in index order, or the error of the lowest failing index, as reading them one after the
// other would. Once an index fails, higher ones not yet started are skipped: their result could
// not matter. An exception thrown by a read is rethrown here after every worker has stopped.
template <class T, class Read>
Result<std::vector<T>> inOrder(size_t n, unsigned workers, const Read& read) {
  std::vector<std::optional<Result<T>>> slots(n);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{n};
  std::mutex mu;
  std::exception_ptr thrown;
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n || i > firstFailed.load(std::memory_order_relaxed)) return;
      try {
        slots[i].emplace(read(i));
      } catch (...) {
        std::lock_guard lock(mu);
        if (!thrown) thrown = std::current_exception();
        firstFailed.store(0);
        return;
      }
      if (!*slots[i]) {
        size_t seen = firstFailed.load();
        while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  std::vector<std::thread> pool;
  size_t extra = std::min<size_t>(workers, n) > 0 ? std::min<size_t>(workers, n) - 1 : 0;
  for (size_t k = 0; k < extra; ++k) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than hoped: the ones running (and this one) do the rest
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (thrown) std::rethrow_exception(thrown);

  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) {
    if (!slot) break;  // not reached: every index up to the first failure was read
    if (!*slot) return Fail(slot->error());
    out.push_back(std::move(**slot));
  }
  return out;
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

  unsigned workers = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  // Every bot is read before any conversation, as one after the other would: a broken bot ends
  // the load before a conversation folder is repaired.
  auto bots = inOrder<Bot>(botIDs->size(), workers, [&](size_t i) { return loadBot(root, (*botIDs)[i]); });
  if (!bots) return Fail(bots.error());
  st.Bots = std::move(*bots);
  for (const auto& b : st.Bots) raise(st.LastID, b.Memories);

  // Each conversation's highest id is taken on its worker, before the hook may empty it.
  std::vector<int64_t> highest(threadIDs->size(), 0);
  auto threads = inOrder<Thread>(threadIDs->size(), workers, [&](size_t i) {
    auto t = loadThread(root, (*threadIDs)[i], ActiveLines::InChatOnly);
    if (t) {
      for (const auto& c : t->Chats) raise(highest[i], c.Lines);
      raise(highest[i], t->Memories);
      if (options.threadLoaded) options.threadLoaded(i, *t);
    }
    return t;
  });
  if (!threads) return Fail(threads.error());
  st.Threads = std::move(*threads);
  for (int64_t h : highest) st.LastID = std::max(st.LastID, h);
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
