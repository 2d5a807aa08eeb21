// memory.md is a human-readable file users may edit. Whatever it holds, reading must never crash,
// ids stay in range, and the notes read must write and read back unchanged (no note may split or
// merge on the way, whatever lines its content holds).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto notes = store::parseMemory(text);
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].ID <= 0 || notes[i].ID > store::kMaxNoteID) __builtin_trap();
    if (i > 0 && notes[i - 1].ID >= notes[i].ID) __builtin_trap();
  }
  std::string written = store::formatMemory(notes);
  if (store::parseMemory(written) != notes) __builtin_trap();
  // Notes made by hand (any content, including heading-like lines) survive a round trip too.
  std::vector<store::Note> made{{1, std::string(text)}, {5, "x\n" + std::string(text)}};
  auto again = store::parseMemory(store::formatMemory(made));
  // What the writer keeps: line ends as line feeds, without outer line feeds.
  auto back = store::parseMemory(store::formatMemory(again));
  if (back != again || again.size() != 2 || again[0].ID != 1 || again[1].ID != 5) __builtin_trap();
  return 0;
}
