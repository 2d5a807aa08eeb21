// Transcripts and tool logs are read at start-up from files that grow with use and may have been
// cut by a crash. Whatever bytes such a file holds: reading must never crash; the fast record
// decoder must read every line exactly as the general lenient reader does; and after one more
// append the file must read back with every record it had plus the new one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "store/chat.h"
#include "store/disk.h"
#include "store/jsonl.h"
#include "store/toollog.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The fast path may only ever agree with the general reader.
template <class Rec>
void sameAsGeneral(std::string_view line, bool (*decode)(std::string_view, Rec&)) {
  Rec fast, general;
  bool fastOK = decode(line, fast);
  bool generalOK = static_cast<bool>(base::DecodeText(line, general));
  check(fastOK == generalOK);
  if (fastOK) check(fast == general);
}

const fs::path& scratch() {
  static const fs::path p = [] {
    std::string tmpl = (fs::temp_directory_path() / "fuzz-transcript-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    return fs::path(tmpl);
  }();
  return p;
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Appends one line to file and checks that it reads back with every record it had plus the new one.
void appendAndCheck(const fs::path& file) {
  auto before = store::loadLines(file, "transcript.jsonl");
  store::Line next;
  next.ID = 1;
  next.Author = "you";
  next.Content = "next";
  std::string record = store::marshalUTF8(store::ToJSON(next));
  auto s = store::appendJSONLine(file, record, [](std::string_view l) {
    store::Line probe;
    return store::decodeLine(l, probe);
  });
  check(static_cast<bool>(s));
  auto after = store::loadLines(file, "transcript.jsonl");
  if (before) {
    check(static_cast<bool>(after));
    check(after->size() == before->size() + 1);
    for (size_t i = 0; i < before->size(); ++i) check((*after)[i] == (*before)[i]);
    check(after->back() == next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view line = base::utf8::TrimSpace(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (!line.empty()) {
      sameAsGeneral<store::Line>(line, &store::decodeLine);
      sameAsGeneral<store::ToolLog>(line, &store::decodeToolLog);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  const fs::path& file = scratch();
  writeFile(file, text);
  appendAndCheck(file);

  // The same bytes again after blank lines, in place and to the very size our append left: a
  // tail torn later in the run (a write the disk took only in part, another writer) must be
  // mended before the next append too, not only before the first one.
  std::error_code ec;
  auto grown = fs::file_size(file, ec);
  if (!ec && grown >= text.size()) {
    std::string again(grown - text.size(), '\n');
    again.append(text);
    writeFile(file, again);
    appendAndCheck(file);
  }
  return 0;
}
