#pragma once
// Reading many folders side by side with the result of reading them one after the other.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace store {

// The number of threads for reading a data folder: the machine's cores.
inline unsigned folderWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs read(0) .. read(n-1) on up to `workers` threads (the caller's among them) and gives the
// results in index order, or the error of the lowest failing index, as reading them one after the
// other would. Once an index fails, higher ones not yet started are skipped: their result could
// not matter. An exception thrown by a read is rethrown here after every worker has stopped.
// `order`, when given, is a permutation of 0 .. n-1: the order in which the reads are started
// (the results still come in index order).
template <class T, class Read>
base::Result<std::vector<T>> inOrder(size_t n, unsigned workers, const Read& read,
                                     const std::vector<size_t>& order = {}) {
  std::vector<std::optional<base::Result<T>>> slots(n);
  std::atomic<size_t> firstFailed{n};
  std::mutex mu;
  std::exception_ptr thrown;
  base::SideBySide(
      n,
      [&](size_t k) {
        const size_t i = order.empty() ? k : order[k];
        if (i > firstFailed.load(std::memory_order_relaxed)) return;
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
      },
      std::max(1u, workers));
  if (thrown) std::rethrow_exception(thrown);

  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) {
    if (!slot) break;  // not reached: every index up to the first failure was read
    if (!*slot) return base::Fail(slot->error());
    out.push_back(std::move(**slot));
  }
  return out;
}

}  // namespace store
