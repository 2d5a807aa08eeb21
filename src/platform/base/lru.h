#pragma once
// A map of at most a fixed number of entries by string key that drops the least recently used
// entry when a new one would go beyond it. Entries may also weigh something (bytes, say): beyond
// a total weight the oldest go too, though never the most recent one.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace base {

template <typename V>
class Lru {
 public:
  explicit Lru(size_t capacity, size_t maxWeight = SIZE_MAX)
      : capacity_(capacity < 1 ? 1 : capacity), maxWeight_(maxWeight) {}

  // The entry of key, now the most recently used; null when there is none.
  V* Find(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.pos);
    return &it->second.value;
  }

  // Sets key's entry (the most recently used) with its weight and drops the oldest beyond the
  // capacity or the total weight.
  V& Put(const std::string& key, V value, size_t weight = 0) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.pos);
      it->second.value = std::move(value);
      weight_ = weight_ - it->second.weight + weight;
      it->second.weight = weight;
    } else {
      order_.push_front(key);
      it = map_.emplace(key, Entry{std::move(value), order_.begin(), weight}).first;
      weight_ += weight;
    }
    while (map_.size() > capacity_ || (weight_ > maxWeight_ && map_.size() > 1)) {
      auto oldest = map_.find(order_.back());
      weight_ -= oldest->second.weight;
      map_.erase(oldest);
      order_.pop_back();
    }
    return it->second.value;
  }

  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    V value;
    std::list<std::string>::iterator pos;
    size_t weight = 0;
  };
  size_t capacity_, maxWeight_;
  size_t weight_ = 0;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // most recent first
};

}  // namespace base
