/*
 * Keeps numbered notes in one memory.md per bot or group, and moves a bot's older
 * one-file-per-note folder into it. Each change loads all notes, edits the list in memory and
 * rewrites the whole file. parseMemory and formatMemory are counterparts: the escaping one adds is
 * what the other takes off, so they must change together. Bot calls go through loadBotNotes, which
 * merges in the older folder, and remove that folder only after the write; group calls use
 * memory.md alone.
 */
#include "store/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemoryFile = "memory.md";
constexpr std::string_view kOlderFolder = "memory";

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "# " and digits: a heading, or a line that would be one for some id.
bool headingLike(std::string_view line) { return line.size() > 2 && line.substr(0, 2) == "# " && isDigits(line.substr(2)); }

// A line that is heading-like after its leading backslashes, with at least one backslash.
bool escapedHeading(std::string_view line) {
  // n is 0 when there is no backslash, and npos when the line is empty or made of backslashes
  // only; neither is an escaped heading.
  size_t n = line.find_first_not_of('\\');
  return n != 0 && n != std::string_view::npos && headingLike(line.substr(n));
}

// Carriage-return line ends (alone or before a line feed) become line feeds.
std::string normalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // Skips the line feed of a pair, so "\r\n" gives one line end while "\r\r" gives two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Decimal id with an optional sign and leading zeros, as the older file names were read.
std::optional<int64_t> parseNoteNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also refuses a sign with nothing after it.
  if (!isDigits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Checking after every digit keeps v at no more than 2^53 before the next multiplication, so v
    // * 10 + 9 stays far below the int64_t limit however long the name is.
    if (v > kMaxNoteID) return std::nullopt;
  }
  // "+7" and "007" give 7, while "-7" and "0" give nothing.
  if (neg || v <= 0) return std::nullopt;
  return v;
}

bool validNoteID(int64_t id) { return id > 0 && id <= kMaxNoteID; }

void putNote(std::vector<Note>& notes, int64_t id, std::string_view content) {
  for (auto& n : notes)
    if (n.ID == id) {
      n.Content = std::string(content);
      return;
    }
  // Appended out of order; formatMemory sorts before writing.
  notes.push_back(Note{id, std::string(content)});
}

void dropNote(std::vector<Note>& notes, int64_t id) {
  std::erase_if(notes, [&](const Note& n) { return n.ID == id; });
}

// The older folder is a folder: true; missing or another kind of entry: false.
base::Result<bool> olderFolderExists(const fs::path& dir) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder. Only ENOENT means
  // missing; other failures are reported, so an unreadable folder is not taken for an absent one.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("stat", dir.string(), errno));
  }
  return S_ISDIR(st.st_mode);
}

base::Status removeAll(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::Fail(base::Error("remove " + dir.string() + ": " + ec.message(), base::ErrorKind::Io, ec.value()));
  return base::Ok();
}

}  // namespace

// Stricter than headingLike: "# 0" and numbers above 2^53 look like headings but give no id, so
// parseMemory keeps them as content. formatMemory escapes them all the same, and the reader takes
// the backslash off again.
std::optional<int64_t> memoryHeading(std::string_view line) {
  if (!headingLike(line)) return std::nullopt;
  int64_t v = 0;
  for (char c : line.substr(2)) {
    v = v * 10 + (c - '0');
    if (v > kMaxNoteID) return std::nullopt;
  }
  if (v <= 0) return std::nullopt;
  return v;
}

std::string formatMemory(const std::vector<Note>& notes) {
  std::vector<Note> sorted = notes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Note& a, const Note& b) { return a.ID < b.ID; });
  std::string out;
  bool first = true;
  for (const auto& n : sorted) {
    if (!first) out.push_back('\n');
    first = false;
    out += "# ";
    out += std::to_string(n.ID);
    out += "\n\n";
    // Line ends as the reader will see them, so escaping looks at the lines it will split.
    std::string content = normalizeLineEnds(n.Content);
    // Only line feeds are trimmed at the ends; spaces are content and stay.
    std::string_view body = trimChars(content, "\n");
    size_t pos = 0;
    // The <= lets an empty body pass once, so an empty note still gets its line.
    while (pos <= body.size()) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // Lines that are already escaped need one more backslash, since the reader removes one: "\#
      // 3" is written as "\\# 3" and comes back as "\# 3". Without it the note would return as "#
      // 3".
      if (headingLike(line) || escapedHeading(line)) out.push_back('\\');
      out += line;
      if (nl == std::string_view::npos) break;
      out.push_back('\n');
      pos = nl + 1;
    }
    out.push_back('\n');
  }
  return out;
}

base::Result<std::vector<Note>> loadMemoryFile(const fs::path& path) {
  auto raw = base::ReadFile(path);
  if (!raw) {
    // A file that does not exist yet means no notes; any other error must surface, or the next
    // write would replace notes that could not be read.
    if (raw.error().code == ENOENT) return std::vector<Note>{};
    return base::Fail(raw.error());
  }
  return parseMemory(*raw);
}

std::vector<Note> parseMemory(std::string_view raw) {
  std::string text = normalizeLineEnds(raw);
  if (base::utf8::TrimSpace(text).empty()) return std::vector<Note>{};

  std::map<int64_t, std::string> sections;
  // Points into the map. std::map does not move its elements on insertion, so the pointer stays
  // valid as sections are added.
  std::string* open = nullptr;
  bool firstLine = true;
  bool any = false;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (auto id = memoryHeading(line)) {
      any = true;
      open = &sections[*id];
      open->clear();  // a later section of the same id replaces the earlier one
      // Line feeds go between content lines, not before the first one.
      firstLine = true;
    } else if (open) {
      if (!firstLine) open->push_back('\n');
      firstLine = false;
      // Takes off exactly one backslash, the one formatMemory added. Lines such as "\x" are no
      // escaped headings and stay whole.
      if (escapedHeading(line)) line.remove_prefix(1);
      open->append(line);
    }
    // Tested after the line is handled, so a last line without a line feed is kept.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::vector<Note> notes;
  // Text without any heading becomes note 1 as a whole, with no backslashes removed. Once there is
  // a heading, text before the first one is dropped.
  if (!any) {
    std::string_view body = trimChars(text, "\n");
    if (!body.empty()) notes.push_back(Note{1, std::string(body)});
    return notes;
  }
  notes.reserve(sections.size());
  // The map yields ascending ids. The trim removes the empty lines that formatMemory puts around
  // the content.
  for (auto& [id, content] : sections) notes.push_back(Note{id, std::string(trimChars(content, "\n"))});
  return notes;
}

base::Status writeMemory(const fs::path& folder, const std::vector<Note>& notes) {
  fs::path path = folder / kMemoryFile;
  if (notes.empty()) {
    // No notes means no file; one that is already gone is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path.string(), errno));
    return base::Ok();
  }
  std::string text = formatMemory(notes);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return writeAtomic(path, text, 0644);
}

base::Status removeMemoryDir(const fs::path& botDir) {
  fs::path dir = botDir / kOlderFolder;
  auto exists = olderFolderExists(dir);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Ok();
  return removeAll(dir);
}

std::vector<Note> mergeNotes(const std::vector<Note>& primary, const std::vector<Note>& older) {
  std::map<int64_t, std::string> byID;
  // emplace does not overwrite, so primary must go in first to win. Within one list the first note
  // of an id wins too.
  for (const auto& n : primary) byID.emplace(n.ID, n.Content);
  for (const auto& n : older) byID.emplace(n.ID, n.Content);
  std::vector<Note> out;
  out.reserve(byID.size());
  for (auto& [id, content] : byID) out.push_back(Note{id, std::move(content)});
  return out;
}

base::Result<std::vector<Note>> loadNotes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Note>{};
    return base::Fail(base::Error("open " + folder.string() + ": " + ec.message(), base::ErrorKind::Io, ec.value()));
  }
  std::vector<std::pair<std::string, int64_t>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    // Asks about the entry itself, not a link's target, so only real folders are skipped here.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    if (name.size() <= 3 || name.substr(name.size() - 3) != ".md") continue;
    if (auto id = parseNoteNumber(std::string_view(name).substr(0, name.size() - 3))) files.emplace_back(name, *id);
  }
  // On an error increment turns the iterator into the end, which looks like a finished loop; this
  // check tells the two apart and prevents a partial list.
  if (ec) return base::Fail(base::Error("read " + folder.string() + ": " + ec.message(), base::ErrorKind::Io, ec.value()));
  // Sorting by name settles which file comes first when two share an id: "03.md" precedes "3.md",
  // the stable sort by id below keeps that order, and mergeNotes then takes the first.
  std::sort(files.begin(), files.end());
  std::vector<Note> notes;
  for (const auto& [name, id] : files) {
    auto text = base::ReadText(folder / name);
    if (!text) return base::Fail(text.error());
    notes.push_back(Note{id, std::move(*text)});
  }
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.ID < b.ID; });
  return notes;
}

base::Result<std::vector<Note>> loadBotNotes(const fs::path& botDir, std::string_view rel) {
  auto primary = loadMemoryFile(botDir / kMemoryFile);
  // The read error is replaced by one naming the file relative to the data folder; errors from the
  // older folder pass unchanged.
  if (!primary) return base::Fail(broken(std::string(rel) + "/" + std::string(kMemoryFile)));
  auto older = loadNotes(botDir / kOlderFolder);
  if (!older) return base::Fail(older.error());
  return mergeNotes(*primary, *older);
}

base::Status foldMemory(const fs::path& botDir, std::string_view rel) {
  auto exists = olderFolderExists(botDir / kOlderFolder);
  if (!exists) return base::Fail(exists.error());
  // With no older folder, memory.md is not even read.
  if (!*exists) return base::Ok();
  auto notes = loadBotNotes(botDir, rel);
  if (!notes) return base::Fail(notes.error());
  // The older folder goes only once memory.md holds its notes.
  if (auto s = writeMemory(botDir, *notes); !s) return s;
  return removeAll(botDir / kOlderFolder);
}

base::Status SaveMemory(const fs::path& root, std::string_view botID, int64_t noteID, std::string_view content) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(botID); !s) return s;
  if (!validNoteID(noteID)) return base::Fail(std::string(kNoMemoryText));
  fs::path dir = root / "bots" / std::string(botID);
  // Must come before the write, as a bot's first note may find no folder yet.
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  auto notes = loadBotNotes(dir, "bots/" + std::string(botID));
  if (!notes) return base::Fail(notes.error());
  putNote(*notes, noteID, content);
  if (auto s = writeMemory(dir, *notes); !s) return s;
  return removeMemoryDir(dir);
}

base::Status DeleteMemory(const fs::path& root, std::string_view botID, int64_t noteID) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(botID); !s) return s;
  if (!validNoteID(noteID)) return base::Fail(std::string(kNoMemoryText));
  fs::path dir = root / "bots" / std::string(botID);
  auto notes = loadBotNotes(dir, "bots/" + std::string(botID));
  if (!notes) return base::Fail(notes.error());
  dropNote(*notes, noteID);
  if (auto s = writeMemory(dir, *notes); !s) return s;
  // A file left in the older folder would be merged in on the next load and bring the dropped note
  // back. For a bot without a folder every step finds nothing and the call succeeds.
  return removeMemoryDir(dir);
}

base::Status SaveThreadMemory(const fs::path& root, std::string_view threadID, int64_t noteID,
                              std::string_view content) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(threadID); !s) return s;
  // A bad id and blank content share one message here, unlike SaveMemory, which accepts blank
  // content.
  if (!validNoteID(noteID) || base::utf8::TrimSpace(content).empty())
    return base::Fail(std::string(kNothingToRememberText));
  fs::path dir = root / "threads" / std::string(threadID);
  struct stat st;
  // The thread folder is not created here; a missing one ends in the stat error.
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", dir.string(), errno));
  std::string rel = "threads/" + std::string(threadID) + "/" + std::string(kMemoryFile);
  auto notes = loadMemoryFile(dir / kMemoryFile);
  if (!notes) return base::Fail(broken(rel));
  putNote(*notes, noteID, content);
  return writeMemory(dir, *notes);
}

// Unlike saving, this does not ask for the thread folder: a missing one reads as no notes, and the
// unlink in writeMemory accepts that.
base::Status DeleteThreadMemory(const fs::path& root, std::string_view threadID, int64_t noteID) {
  if (auto s = checkRoot(root); !s) return s;
  if (auto s = checkID(threadID); !s) return s;
  if (!validNoteID(noteID)) return base::Fail(std::string(kNoMemoryText));
  fs::path dir = root / "threads" / std::string(threadID);
  std::string rel = "threads/" + std::string(threadID) + "/" + std::string(kMemoryFile);
  auto notes = loadMemoryFile(dir / kMemoryFile);
  if (!notes) return base::Fail(broken(rel));
  dropNote(*notes, noteID);
  return writeMemory(dir, *notes);
}

}  // namespace store
