#pragma once
// A list that is empty for almost every record that has it (a chat line's images and videos, a
// message's tool steps), held in one pointer instead of a vector's three: with half a million
// lines in memory the empty ones would otherwise cost more than the lists that are used.
//
// It reads like a const std::vector<T> (and converts to one for functions that take it); writers
// assign a vector, append, or take the vector itself with edit(). Copies are deep.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace store {

template <class T>
class RareList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  RareList() noexcept = default;
  RareList(std::vector<T> v) { take(std::move(v)); }
  RareList(std::initializer_list<T> items) { take(std::vector<T>(items)); }
  RareList(const RareList& o) : p_(o.p_ ? std::make_unique<std::vector<T>>(*o.p_) : nullptr) {}
  RareList(RareList&&) noexcept = default;
  RareList& operator=(const RareList& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::vector<T>>(*o.p_) : nullptr;
    return *this;
  }
  RareList& operator=(RareList&&) noexcept = default;
  RareList& operator=(std::vector<T> v) {
    take(std::move(v));
    return *this;
  }
  RareList& operator=(std::initializer_list<T> items) {
    take(std::vector<T>(items));
    return *this;
  }

  const std::vector<T>& all() const noexcept { return p_ ? *p_ : none(); }
  operator const std::vector<T>&() const noexcept { return all(); }
  // The vector itself, made when the list is empty.
  std::vector<T>& edit() {
    if (!p_) p_ = std::make_unique<std::vector<T>>();
    return *p_;
  }

  const_iterator begin() const noexcept { return all().begin(); }
  const_iterator end() const noexcept { return all().end(); }
  size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return !p_ || p_->empty(); }
  const T& operator[](size_t i) const { return (*p_)[i]; }
  const T& front() const { return p_->front(); }
  const T& back() const { return p_->back(); }

  void push_back(T v) { edit().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return edit().emplace_back(std::forward<A>(a)...);
  }
  void clear() noexcept { p_.reset(); }

  friend bool operator==(const RareList& a, const RareList& b) { return a.all() == b.all(); }
  friend bool operator==(const RareList& a, const std::vector<T>& b) { return a.all() == b; }

 private:
  void take(std::vector<T>&& v) {
    if (v.empty())
      p_.reset();
    else
      p_ = std::make_unique<std::vector<T>>(std::move(v));
  }
  static const std::vector<T>& none() noexcept {
    static const std::vector<T> empty;
    return empty;
  }

  std::unique_ptr<std::vector<T>> p_;
};

}  // namespace store
