#pragma once
// A map of at most a fixed number of entries by string key that drops the least recently used
// entry when a new one would go beyond it.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace base {

template <typename V>
class Lru {
 public:
  explicit Lru(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The entry of key, now the most recently used; null when there is none.
  V* Find(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.pos);
    return &it->second.value;
  }

  // Sets key's entry (the most recently used) and drops the oldest beyond the capacity.
  V& Put(const std::string& key, V value) {
    if (V* v = Find(key)) {
      *v = std::move(value);
      return *v;
    }
    order_.push_front(key);
    Entry& e = map_.emplace(key, Entry{std::move(value), order_.begin()}).first->second;
    while (map_.size() > capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return e.value;
  }

  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    V value;
    std::list<std::string>::iterator pos;
  };
  size_t capacity_;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // most recent first
};

}  // namespace base
