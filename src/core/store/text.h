#pragma once
// The long texts of chat lines (a line's content and reasoning), held as immutable shared bytes.
//
// A Text reads like a const std::string: it converts to std::string_view and std::string, compares
// with every kind of string, and is always followed by a NUL (c_str). Copies share the bytes
// (a counted reference, no copy of the text); assigning or appending makes new bytes, never
// changing what other copies see, so a copy handed to another thread stays valid and unchanged.
//
// Texts made with Packed() are laid one after the other into large blocks owned by the calling
// thread, instead of one allocation each: loading a long history then costs a few large mappings
// (backed by huge pages where the system allows) rather than a million small heap blocks that are
// each first touched, page by page, under the address-space lock that every loading thread shares.
// A block is returned to the system when the last text in it goes, so texts dropped later (a chat
// rewritten, say) keep their block until all its other texts are gone too.
#include <atomic>
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/json.h"

namespace store {

class Text {
 public:
  static constexpr size_t npos = std::string_view::npos;

  Text() noexcept = default;
  Text(std::string_view s);  // a copy of its own
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const Text& o) noexcept : p_(o.p_), n_(o.n_), b_(o.b_) { retain(); }
  Text(Text&& o) noexcept : p_(o.p_), n_(o.n_), b_(o.b_) {
    o.p_ = kEmpty;
    o.n_ = 0;
    o.b_ = nullptr;
  }
  Text& operator=(const Text& o) noexcept {
    Text(o).swap(*this);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    Text(std::move(o)).swap(*this);
    return *this;
  }
  Text& operator=(std::string_view s) { return *this = Text(s); }
  Text& operator=(const std::string& s) { return *this = Text(s); }
  Text& operator=(const char* s) { return *this = Text(s); }
  ~Text() { release(); }

  // A copy laid into the calling thread's current block (see the top of this file).
  static Text Packed(std::string_view s);
  // For the short values that repeat on line after line (an author, a model name): the same
  // bytes as an earlier equal text made this way on the calling thread, shared, so a long history
  // holds each such value a few times rather than once per line.
  static Text Shared(std::string_view s);

  std::string_view view() const noexcept { return {p_, n_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(p_, n_); }
  operator std::string() const { return str(); }

  const char* data() const noexcept { return p_; }
  const char* c_str() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  size_t length() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const char* begin() const noexcept { return p_; }
  const char* end() const noexcept { return p_ + n_; }
  char operator[](size_t i) const noexcept { return p_[i]; }
  char front() const noexcept { return p_[0]; }
  char back() const noexcept { return p_[n_ - 1]; }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  std::string substr(size_t pos, size_t count = npos) const { return std::string(view().substr(pos, count)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  // New bytes for this text; other copies keep the old ones.
  Text& operator+=(std::string_view s);
  Text& operator+=(char c) { return *this += std::string_view(&c, 1); }
  Text& append(std::string_view s) { return *this += s; }
  void clear() noexcept { Text().swap(*this); }
  void swap(Text& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(b_, o.b_);
  }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Text& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(const Text& a, const std::string& b) { return a.str().append(b); }
  friend std::string operator+(const Text& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const Text& a, const Text& b) { return a.str().append(b.view()); }
  friend std::string operator+(std::string_view a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const std::string& a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(std::string&& a, const Text& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a).append(b.view()); }

  // The share of blocks: whether two texts lie in the same block (for tests of the packing).
  bool SharesBlockWith(const Text& o) const noexcept { return b_ != nullptr && b_ == o.b_; }

  // The counted owner of the bytes: a heap block of one text, or a mapped block of many.
  struct Block {
    std::atomic<size_t> refs{1};
    size_t mapped = 0;  // bytes of the mapping; 0 for a heap block
  };

 private:
  static constexpr const char* kEmpty = "";
  Text(const char* p, size_t n, Block* b) noexcept : p_(p), n_(n), b_(b) { retain(); }
  void retain() const noexcept {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) drop(b_);
  }
  static void drop(Block* b) noexcept;
  friend struct PackedBlocks;

  const char* p_ = kEmpty;
  size_t n_ = 0;
  Block* b_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Text& t);
void to_json(base::Json& j, const Text& t);
base::Status DecodeValue(const base::Json& j, Text& out, std::string_view field);

}  // namespace store
