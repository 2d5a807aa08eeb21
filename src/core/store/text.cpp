#include "store/text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <unordered_map>

namespace store {

namespace {

// A thread's packing blocks start large and grow to the largest: an unused end of a block costs
// address space only, while each block left behind keeps its last, partly filled huge page.
constexpr size_t kFirstPackedBlock = size_t{32} << 20;
constexpr size_t kLargestPackedBlock = size_t{64} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// The calling thread's current packing block and the free room in it. The thread holds one
// reference of its own, dropped when it moves on to a new block or ends.
struct PackedBlocks {
  Text::Block* block = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  size_t grow = kFirstPackedBlock;

  ~PackedBlocks() { leave(); }

  void leave() {
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Text::drop(block);
    block = nullptr;
    next = end = nullptr;
  }

  // Room for n bytes, in a new block when the current one is short; false when none can be mapped.
  bool room(size_t n) {
    if (block && size_t(end - next) >= n) return true;
    size_t bytes = std::max(grow, roundUp(n + sizeof(Text::Block), kHugePage));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Huge pages where the system grants them: far fewer first-touch faults for the same bytes.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    leave();
    block = new (p) Text::Block{};
    block->mapped = bytes;
    next = static_cast<char*>(p) + sizeof(Text::Block);
    end = static_cast<char*>(p) + bytes;
    grow = std::min(grow * 2, kLargestPackedBlock);
    return true;
  }
};

namespace {
thread_local PackedBlocks packed;
}  // namespace

Text::Text(std::string_view s) {
  if (s.empty()) return;
  void* mem = std::malloc(sizeof(Block) + s.size() + 1);
  if (!mem) throw std::bad_alloc();
  b_ = new (mem) Block{};
  char* bytes = static_cast<char*>(mem) + sizeof(Block);
  std::memcpy(bytes, s.data(), s.size());
  bytes[s.size()] = '\0';
  p_ = bytes;
  n_ = s.size();
}

Text Text::Shared(std::string_view s) {
  if (s.empty()) return Text();
  // Keyed by each kept text's own bytes; bounded, so a thread meeting endless distinct values
  // keeps only the first ones and makes the rest on their own.
  constexpr size_t kMostKept = 4096;
  thread_local std::unordered_map<std::string_view, Text> kept;
  if (auto it = kept.find(s); it != kept.end()) return it->second;
  Text t(s);
  if (kept.size() < kMostKept) kept.emplace(t.view(), t);
  return t;
}

Text Text::Packed(std::string_view s) {
  if (s.empty()) return Text();
  if (!packed.room(s.size() + 1)) return Text(s);
  char* bytes = packed.next;
  std::memcpy(bytes, s.data(), s.size());
  bytes[s.size()] = '\0';
  packed.next += s.size() + 1;
  return Text(bytes, s.size(), packed.block);
}

void Text::drop(Block* b) noexcept {
  size_t mapped = b->mapped;
  b->~Block();
  if (mapped)
    ::munmap(b, mapped);
  else
    std::free(b);
}

Text& Text::operator+=(std::string_view s) {
  std::string joined;
  joined.reserve(n_ + s.size());
  joined.append(p_, n_).append(s);
  return *this = Text(joined);
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

void to_json(base::Json& j, const Text& t) { j = t.str(); }

base::Status DecodeValue(const base::Json& j, Text& out, std::string_view field) {
  std::string s;
  if (auto st = base::DecodeValue(j, s, field); !st) return st;
  out = Text(s);
  return base::Ok();
}

}  // namespace store
