/*
 * Keeps conversations on disk as threads/<id>/ with a thread.json and, under chats/, one folder
 * per chat holding chat.json and transcript.jsonl. Loading reads thread.json, lets ensureChats
 * convert an old transcript or create a first chat, then reads the chats. The transcript holds the
 * lines, and chat.json mirrors their title and times beside the read position. A chat folder
 * without its chat.json fails the load of its thread, so new folders are built hidden and renamed
 * into place. Appending, saving and read positions share one process-wide lock, with write counts
 * that let a batch notice newer writes.
 */
#include "store/chat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "store/fastjson.h"
#include "store/ids.h"
#include "store/images.h"
#include "store/jsonl.h"
#include "store/videos.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// chat.json is read, changed and written again by one writer of this process at a time, and each
// such write is counted per file: a batch of read positions written beside the running program
// (SetChatReads) leaves alone a chat written after the batch read it.
struct chatWrites {
  std::mutex mu;
  // The key is the path's text, so a reader and a writer share a count only when they reach the
  // file through the same spelling of the root.
  std::unordered_map<std::string, uint64_t> count;
};
chatWrites& writes() {
  static chatWrites* w = new chatWrites;  // outlives every thread that may still write
  return *w;
}

// The writes counted for a file so far; the lock is held.
uint64_t writesOf(const fs::path& file) {
  // A lookup with find adds no entry for a file that has never been written through chatWrite.
  auto it = writes().count.find(file.string());
  return it == writes().count.end() ? 0 : it->second;
}

// Holds the lock of chat.json writes and counts one for the file.
class chatWrite {
 public:
  // The lock is taken before the body raises the count. The count goes up even if the write then
  // fails, which at worst makes a batch give up a rename it could have done.
  explicit chatWrite(const fs::path& file) : lock_(writes().mu) { ++writes().count[file.string()]; }

 private:
  // Released when the object goes out of scope, so a caller must give it a name: an unnamed
  // temporary would unlock before the read and write it is meant to cover.
  std::lock_guard<std::mutex> lock_;
};

constexpr std::string_view kThreadFile = "thread.json";
constexpr std::string_view kChatFile = "chat.json";
constexpr std::string_view kTranscriptFile = "transcript.jsonl";
constexpr std::string_view kLegacyChatID = "chat-1";

// A list of names, held only when it has any.
bool getRare(fastjson::od::value& v, RareList<std::string>& out) {
  std::vector<std::string> list;
  if (!fastjson::getStrings(v, list)) return false;
  out = std::move(list);
  return true;
}

// The same nine keys appear in directRecord, ToJSON and FromJSON for Line. A new field has to be
// added in those places too, or it is lost on one of the paths.
const std::array<fastjson::Field<Line>, 9> kLineFields{{
    {"id", [](fastjson::od::value& v, Line& l) { return fastjson::getInt(v, l.ID); }},
    {"at", [](fastjson::od::value& v, Line& l) { return fastjson::getTime(v, l.At); }},
    {"author", [](fastjson::od::value& v, Line& l) { return fastjson::getSharedText(v, l.Author); }},
    {"content", [](fastjson::od::value& v, Line& l) { return fastjson::getText(v, l.Content); }},
    {"reasoning", [](fastjson::od::value& v, Line& l) { return fastjson::getText(v, l.Reasoning); }},
    {"fallback", [](fastjson::od::value& v, Line& l) { return fastjson::getText(v, l.Fallback); }},
    {"model", [](fastjson::od::value& v, Line& l) { return fastjson::getSharedText(v, l.Model); }},
    {"images", [](fastjson::od::value& v, Line& l) { return getRare(v, l.Images); }},
    {"videos", [](fastjson::od::value& v, Line& l) { return getRare(v, l.Videos); }},
}};

// Tries the fast parser first and falls back to the general decoder, so a line fails only when
// both refuse it or its id is above kMaxLineID. The argument readable counts the bytes that may be
// read from the start of text, padding included; left at 0 it means no more than the text itself.
bool decodeLineWith(fastjson::Parser& parser, std::string_view text, Line& out, size_t readable = 0) {
  out = Line{};
  if (parser.decode(text, std::max(readable, text.size()), kLineFields, out)) return out.ID <= kMaxLineID;
  // The fast parser may have filled some fields before giving up, so the general decoder starts
  // again from an empty record.
  out = Line{};
  return base::DecodeText(text, out) && out.ID <= kMaxLineID;
}

// Reads whole transcripts into one padded buffer and decodes each line where it lies, straight
// into its record: no copy of a line before parsing and no growth of the list while filling it.
// Reads exactly as readJSONLines does (blank lines skipped, an over-long or undecodable line fails
// the file, an unterminated last line that does not decode is a torn append and ignored); files
// too large to hold at once go through readJSONLines itself.
class TranscriptReader {
 public:
  base::Result<std::vector<Line>> read(const fs::path& path, std::string_view rel) {
    std::vector<Line> lines;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing transcript reads as an empty chat, not as an error. Any other failure to open is
      // reported.
      if (errno == ENOENT) return lines;
      return base::Fail(base::ErrnoError("open", path.string(), errno));
    }
    struct stat st;
    // Only a regular file of up to 32 MiB is held whole. Anything else, or a file that cannot be
    // measured, goes through the chunked reader, since its size says nothing about the buffer
    // needed.
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kWholeFileBytes;
    if (!whole) {
      ::close(fd);
      return readInChunks(path, rel);
    }
    bool ok = fill(fd, size_t(st.st_size));
    ::close(fd);
    if (!ok) return base::Fail(broken(rel));
    auto s = decodeAll(lines);
    // Done before the result is checked, so a failed decode gives back a large buffer as well.
    // Records must own their text by now: the buffer may be freed here and is overwritten by the
    // next file.
    release();
    if (!s) return base::Fail(broken(rel));
    return lines;
  }

 private:
  // Beyond this a transcript is read in chunks rather than held whole.
  static constexpr size_t kWholeFileBytes = size_t{32} << 20;
  // A buffer kept for the next file is at most this large.
  static constexpr size_t kKeptBufferBytes = size_t{1} << 20;
  // simdjson may read this many bytes past the end of its input, so the buffer carries that much
  // extra beyond cap_.
  static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

  // Reads the file to its end (it may have grown since it was measured) into buf_.
  bool fill(int fd, size_t expected) {
    size_ = 0;
    // The extra byte lets an unchanged file finish without growing the buffer: 100 bytes expected
    // gives room for at least 101, the first read can fill 100, and the next one returns 0. It
    // also keeps cap_ above zero, so the doubling below makes progress.
    reserve(expected + 1);
    for (;;) {
      if (size_ == cap_) reserve(cap_ * 2);
      ssize_t n = ::read(fd, buf_.get() + size_, cap_ - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      size_ += size_t(n);
    }
    // Gives the bytes behind the last line a defined value, and spaces mean nothing to a JSON
    // parser. They fit because reserve allocates the padding on top of cap_.
    std::memset(buf_.get() + size_, ' ', kPadding);
    return true;
  }

  void reserve(size_t n) {
    if (n <= cap_) return;
    auto next = std::make_unique_for_overwrite<char[]>(n + kPadding);
    // Only bytes already read from the current file are carried over. fill sets size_ to 0 first,
    // so content of an earlier file is not copied.
    if (size_) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    cap_ = n;
  }

  void release() {
    // The reader lives as long as its thread, so without this limit one large transcript would
    // keep its buffer of up to 32 MiB or more on that thread.
    if (cap_ > kKeptBufferBytes) {
      buf_.reset();
      cap_ = size_ = 0;
    }
  }

  bool decodeAll(std::vector<Line>& lines) {
    const char* data = buf_.get();
    const size_t end = size_;
    // One slot per newline plus one for an unterminated tail. For "a\nb" that is one newline and
    // two slots, so filling the list does not move it.
    lines.reserve(size_t(std::count(data, data + end, '\n')) + 1);
    size_t begin = 0;
    while (begin < end) {
      const void* p = std::memchr(data + begin, '\n', end - begin);
      if (!p) break;
      size_t nl = size_t(static_cast<const char*>(p) - data);
      // The limit applies to the raw line before trimming, so a line stuffed with blanks counts at
      // its full length.
      if (nl - begin > kMaxJSONLineBytes) return false;
      std::string_view line = base::utf8::TrimSpace(std::string_view(data + begin, nl - begin));
      if (!line.empty()) {
        lines.emplace_back();
        // Bytes from the start of this line to the end of the padding: a line starting at 60 in a
        // file of 100 bytes may be read for 40 bytes plus kPadding. This is what spares copying
        // the line into a padded buffer of its own.
        if (!decodeLineWith(parser_, line, lines.back(), size_t(data + end + kPadding - line.data()))) return false;
      }
      begin = nl + 1;
    }
    // An over-long tail still fails the file. Only a tail within the limit gets the benefit of the
    // doubt below.
    if (end - begin > kMaxJSONLineBytes) return false;
    std::string_view tail = base::utf8::TrimSpace(std::string_view(data + begin, end - begin));
    if (!tail.empty()) {
      lines.emplace_back();
      // A tail that decodes is kept, since only its newline is absent. One that does not is
      // dropped together with the slot just added for it, and the read still succeeds.
      if (!decodeLineWith(parser_, tail, lines.back(), size_t(data + end + kPadding - tail.data()))) lines.pop_back();
    }
    return true;
  }

  base::Result<std::vector<Line>> readInChunks(const fs::path& path, std::string_view rel) {
    std::vector<Line> lines;
    // The text handed in here is not known to have padding behind it, so no readable size is
    // passed. Returning false tells readJSONLines that the line does not decode.
    auto s = readJSONLines(path, rel, [&](std::string_view text) {
      Line l;
      if (!decodeLineWith(parser_, text, l)) return false;
      lines.push_back(std::move(l));
      return true;
    });
    if (!s) return base::Fail(s.error());
    return lines;
  }

  fastjson::Parser parser_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;   // bytes of buf_ before its padding
  size_t size_ = 0;  // bytes read
};

std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return s;
}

// Chat folder paths after the root, thread id and chat id checks.
struct ChatPaths {
  fs::path threadDir;
  std::string threadRel;
  fs::path dir;
  std::string rel;
  fs::path chatFile() const { return dir / kChatFile; }
  std::string chatRel() const { return join(rel, kChatFile); }
  fs::path transcript() const { return dir / kTranscriptFile; }
  std::string transcriptRel() const { return join(rel, kTranscriptFile); }
};

base::Result<ChatPaths> chatPaths(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  // Both ids become folder names, so they are checked before any path is put together. Nothing is
  // looked up on disk here: the paths may name a chat that does not exist.
  auto td = threadDir(root, threadID);
  if (!td) return base::Fail(td.error());
  if (auto s = checkID(chatID); !s) return base::Fail(s.error());
  ChatPaths p;
  p.threadDir = td->first;
  p.threadRel = td->second;
  p.dir = p.threadDir / "chats" / std::string(chatID);
  p.rel = join(join(p.threadRel, "chats"), chatID);
  return p;
}

base::Result<threadFile> readThreadFile(const fs::path& dir, std::string_view rel) {
  threadFile tf;
  // Missing, unreadable and malformed all become the same message, which carries the path relative
  // to the data folder and not the absolute one.
  if (!readJSON(dir / kThreadFile, tf)) return base::Fail(broken(join(rel, kThreadFile)));
  return tf;
}

base::Result<Chat> readChatFile(const fs::path& file, std::string_view rel) {
  Chat c;
  if (!readJSON(file, c)) return base::Fail(broken(rel));
  return c;
}

bool validKind(std::string_view kind) { return kind == "direct" || kind == "group"; }

base::Time nowIfZero(base::Time t) { return t.IsZero() ? base::Time::Now() : t; }

// A line may be written when it says something or carries media.
base::Status checkLineMedia(const Line& line) {
  for (const auto& n : line.Images)
    if (auto s = ValidImageName(n); !s) return s;
  for (const auto& n : line.Videos)
    if (auto s = ValidVideoName(n); !s) return s;
  return base::Ok();
}

// s as a JSON string, escaped as the general encoder escapes valid UTF-8: quote, backslash and
// control characters only (short forms where JSON has them, else \u00xx), everything else as is.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Start of the bytes not yet copied. Clean stretches are appended in one go: for a"b the loop
  // copies a, adds the escaped quote and moves run to 2, and the append after the loop brings the
  // b.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, the bytes of a multi-byte character would be negative and look like
    // control characters. Unsigned, they are 0x80 and above and pass through.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// The record of a line whose texts are all valid UTF-8, built straight into one string with the
// bytes the general encoder (ToJSON, then marshalUTF8) gives: a chat rewritten whole encodes every
// one of its lines, and a JSON value built per line first cost most of that. Anything else (a text
// to repair) takes the general path.
std::optional<std::string> directRecord(const Line& l) {
  // Texts are checked before anything is built, because appendQuoted copies bytes as they are and
  // would write invalid UTF-8 into the record.
  const std::string_view texts[] = {l.Author, l.Content, l.Reasoning, l.Fallback, l.Model};
  for (std::string_view t : texts)
    if (!base::utf8::Valid(t)) return std::nullopt;
  for (const auto* names : {&l.Images, &l.Videos})
    for (const auto& n : *names)
      if (!base::utf8::Valid(n)) return std::nullopt;
  std::string r;
  // The 160 bytes are headroom for keys, id, time and short texts. Escapes and long lists may
  // exceed it, and the string then grows as usual.
  r.reserve(l.Content.size() + l.Reasoning.size() + l.Fallback.size() + 160);
  r += "{\"id\":";
  r += std::to_string(l.ID);
  r += ",\"at\":";
  appendQuoted(r, base::FormatRFC3339Nano(l.At));
  r += ",\"author\":";
  appendQuoted(r, l.Author);
  r += ",\"content\":";
  appendQuoted(r, l.Content);
  // Empty values leave their key out, exactly as ToJSON does. Author and content are written even
  // when empty, so these calls and the unconditional ones above must keep the order and conditions
  // of ToJSON(const Line&).
  auto optional = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    r += ",\"";
    r += key;
    r += "\":";
    appendQuoted(r, value);
  };
  optional("reasoning", l.Reasoning);
  optional("fallback", l.Fallback);
  optional("model", l.Model);
  auto list = [&](std::string_view key, const RareList<std::string>& names) {
    if (names.empty()) return;
    r += ",\"";
    r += key;
    r += "\":[";
    bool first = true;
    for (const auto& n : names) {
      if (!first) r.push_back(',');
      first = false;
      appendQuoted(r, n);
    }
    r.push_back(']');
  };
  list("images", l.Images);
  list("videos", l.Videos);
  r.push_back('}');
  return r;
}

base::Result<std::string> encodeLine(const Line& line) {
  std::optional<std::string> direct = directRecord(line);
  std::string record = direct ? std::move(*direct) : marshalUTF8(ToJSON(line));
  // The limit is on the encoded record without its newline, not on the text: a quote costs two
  // bytes and a control character without a short form six.
  if (record.size() > kMaxLineRecordBytes) return base::Fail(std::string(kLineTooLongText), base::ErrorKind::Invalid);
  return record;
}

bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

base::Json ToJSON(const Line& l) {
  base::Json j = base::Json::object();
  j["id"] = l.ID;
  j["at"] = base::TimeJSON(l.At);
  j["author"] = l.Author;
  j["content"] = l.Content;
  if (!l.Reasoning.empty()) j["reasoning"] = l.Reasoning;
  if (!l.Fallback.empty()) j["fallback"] = l.Fallback;
  if (!l.Model.empty()) j["model"] = l.Model;
  if (!l.Images.empty()) j["images"] = l.Images.all();
  if (!l.Videos.empty()) j["videos"] = l.Videos.all();
  return j;
}

base::Json ToJSON(const Chat& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["openedAt"] = base::TimeJSON(c.OpenedAt);
  j["updatedAt"] = base::TimeJSON(c.UpdatedAt);
  // Read is written only when it was ever set, so a chat with no stored position stays
  // distinguishable from one whose position is 0.
  if (c.Read) j["read"] = *c.Read;
  if (!c.LateUnread.empty()) j["lateUnread"] = c.LateUnread;
  return j;
}

base::Json ToJSON(const threadFile& t) {
  base::Json j = base::Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["kind"] = t.Kind;
  // Created as an array up front, so a thread without members writes [] instead of null.
  j["members"] = base::Json::array();
  for (const auto& m : t.Members) j["members"].push_back(m);
  j["openedAt"] = base::TimeJSON(t.OpenedAt);
  if (!t.Dir.empty()) j["dir"] = t.Dir;
  if (!t.ActiveChat.empty()) j["activeChat"] = t.ActiveChat;
  return j;
}

base::Status FromJSON(const base::Json& j, Line& l) {
  base::ObjectReader r(j);
  if (auto s = r.Get("id", l.ID); !s) return s;
  if (auto s = r.Get("at", l.At); !s) return s;
  if (auto s = r.Get("author", l.Author); !s) return s;
  if (auto s = r.Get("content", l.Content); !s) return s;
  if (auto s = r.Get("reasoning", l.Reasoning); !s) return s;
  if (auto s = r.Get("fallback", l.Fallback); !s) return s;
  if (auto s = r.Get("model", l.Model); !s) return s;
  // Both lists are read before either is moved into the record, so a bad "videos" value leaves the
  // media of l as it was. The plain fields above may already have changed by then, so callers drop
  // the record on an error.
  std::vector<std::string> images, videos;
  if (auto s = r.Get("images", images); !s) return s;
  if (auto s = r.Get("videos", videos); !s) return s;
  l.Images = std::move(images);
  l.Videos = std::move(videos);
  return base::Ok();
}

base::Status FromJSON(const base::Json& j, Chat& c) {
  base::ObjectReader r(j);
  if (auto s = r.Get("id", c.ID); !s) return s;
  if (auto s = r.Get("title", c.Title); !s) return s;
  if (auto s = r.Get("openedAt", c.OpenedAt); !s) return s;
  if (auto s = r.Get("updatedAt", c.UpdatedAt); !s) return s;
  if (auto s = r.Get("read", c.Read); !s) return s;
  return r.Get("lateUnread", c.LateUnread);
}

base::Status FromJSON(const base::Json& j, threadFile& t) {
  base::ObjectReader r(j);
  if (auto s = r.Get("id", t.ID); !s) return s;
  if (auto s = r.Get("title", t.Title); !s) return s;
  if (auto s = r.Get("kind", t.Kind); !s) return s;
  if (auto s = r.Get("members", t.Members); !s) return s;
  if (auto s = r.Get("openedAt", t.OpenedAt); !s) return s;
  if (auto s = r.Get("dir", t.Dir); !s) return s;
  return r.Get("activeChat", t.ActiveChat);
}

bool decodeLine(std::string_view text, Line& out) {
  // Sets up a parser for this one line. Code that decodes many lines should go through
  // TranscriptReader, which keeps its parser.
  fastjson::Parser parser;
  return decodeLineWith(parser, text, out);
}

// ---- Titles ----------------------------------------------------------------------------------

std::string ChatTitle(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  bool inSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    bool ok;
    char32_t c = base::utf8::Decode(text, i, len, ok);
    // A run of blanks is only remembered here and becomes one space when the next character
    // arrives, so leading and trailing blanks vanish: "  a \n b " becomes "a b". Bytes that do not
    // decode are no blanks and are copied unchanged.
    if (ok && base::utf8::IsSpace(c)) {
      inSpace = true;
    } else {
      if (inSpace && !folded.empty()) folded.push_back(' ');
      inSpace = false;
      folded.append(text.substr(i, len));
    }
    i += len;
  }
  // The length is counted in characters, not bytes. The ellipsis comes on top of the cut, so a
  // shortened title is slightly longer than kChatTitleLength.
  if (base::utf8::Count(folded) <= kChatTitleLength) return folded;
  std::string cut(base::utf8::Cut(folded, kChatTitleLength));
  cut += "…";
  return cut;
}

std::string FallbackNote(std::string_view label) {
  std::string_view t = base::utf8::TrimSpace(label);
  if (t.empty()) return {};
  return std::string(kFallbackNotePrefix) + std::string(t);
}

// ---- Building blocks -------------------------------------------------------------------------

base::Result<std::pair<fs::path, std::string>> threadDir(const fs::path& root, std::string_view threadID) {
  // The checks come before the join, as the id becomes a folder name. The pair holds the path to
  // use on disk and the relative one for messages; neither is tested for existence.
  if (auto s = checkRoot(root); !s) return base::Fail(s.error());
  if (auto s = checkID(threadID); !s) return base::Fail(s.error());
  return std::make_pair(root / "threads" / std::string(threadID), join("threads", threadID));
}

base::Result<std::vector<std::string>> chatIDs(const fs::path& dir) { return listDirs(dir / "chats"); }

Chat chatFromLines(std::string_view chatID, base::Time start, const std::vector<Line>& lines) {
  // Derives a chat record from its lines: opened at the first line's time, updated at the last
  // one's, with start used for a missing or zero time. The lines themselves are not copied into
  // the result, so a caller who needs them sets them.
  start = nowIfZero(start);
  Chat c;
  c.ID = std::string(chatID);
  c.OpenedAt = !lines.empty() && !lines.front().At.IsZero() ? lines.front().At : start;
  c.UpdatedAt = !lines.empty() && !lines.back().At.IsZero() ? lines.back().At : start;
  for (const auto& l : lines) {
    // The title comes from the first line by "you" that has text. With a bot line "hi", an
    // image-only line by "you" and then "Plan a trip", it is "Plan a trip".
    if (l.Author != "you") continue;
    if (std::string t = ChatTitle(l.Content); !t.empty()) {
      c.Title = std::move(t);
      break;
    }
  }
  if (c.Title.empty()) c.Title = std::string(kNewChatTitle);
  return c;
}

namespace {

// A folder built under a hidden name (listings skip names beginning with ".") and renamed into
// place once whole, so a crash never leaves a chat or thread folder without its record. What a
// crash leaves under the hidden name is swept at preparation.
base::Result<fs::path> hiddenBuildDir(const fs::path& parent, std::string_view id,
                                      std::string_view prefix = kBuildingPrefix) {
  auto suffix = base::RandomHex(4);
  if (!suffix) return base::Fail(suffix.error());
  // The hidden folder sits beside its target, so the later rename stays within one folder and
  // happens in one step. The random part keeps it clear of leftovers from an earlier crash. Only
  // the name is made here, not the folder.
  return parent / (std::string(prefix) + std::string(id) + "-" + *suffix);
}

base::Status putInPlace(const fs::path& built, const fs::path& target) {
  // Takes over the built folder: if the rename fails it is removed, so callers have nothing left
  // to clean up.
  if (auto s = base::Rename(built, target); !s) {
    (void)base::RemoveAll(built);
    return s;
  }
  return base::Ok();
}

// chats/<id>/ with chat.json and, when transcript is set, that transcript.
base::Status buildChatFolder(const fs::path& dir, std::string_view chatID, const Chat& c, const std::string* transcript) {
  fs::path chats = dir / "chats";
  auto building = hiddenBuildDir(chats, chatID);
  if (!building) return base::Fail(building.error());
  if (auto s = base::MkdirAll(*building, 0700); !s) return s;
  if (auto s = writeJSON(*building / kChatFile, ToJSON(c)); !s) {
    (void)base::RemoveAll(*building);
    return s;
  }
  // A null transcript is the conversion's case, where the old file is moved in afterwards. Writing
  // in place is enough here because the folder is still hidden and shows up only through the
  // rename.
  if (transcript)
    if (auto s = base::WriteFileInPlace(*building / kTranscriptFile, *transcript, 0644); !s) {
      (void)base::RemoveAll(*building);
      return s;
    }
  return putInPlace(*building, chats / std::string(chatID));
}

}  // namespace

base::Result<Chat> writeNewChat(const fs::path& dir, std::string_view chatID, base::Time start) {
  if (auto s = checkID(chatID); !s) return base::Fail(s.error());
  Chat c = chatFromLines(chatID, start, {});
  // The empty transcript file matters: a chat-1 without one, next to an old transcript, is taken
  // by migrateLegacyTranscript for a conversion that was cut short.
  const std::string empty;
  if (auto s = buildChatFolder(dir, chatID, c, &empty); !s) return base::Fail(s.error());
  return c;
}

base::Status setActiveChatFile(const fs::path& dir, std::string_view rel, std::string_view chatID) {
  // Reads thread.json and writes it back whole to change one value. Whether the chat exists is not
  // checked here, so callers must make sure of that first.
  auto tf = readThreadFile(dir, rel);
  if (!tf) return base::Fail(tf.error());
  tf->ActiveChat = std::string(chatID);
  return writeJSON(dir / kThreadFile, ToJSON(*tf));
}

base::Result<std::vector<Line>> loadLines(const fs::path& path, std::string_view rel) {
  // One reader per thread, kept between files: the folder load reads thousands of transcripts on
  // each of its workers, and the parser and buffer sized by the first ones serve the rest.
  thread_local TranscriptReader reader;
  return reader.read(path, rel);
}

base::Result<std::vector<Chat>> readChats(const fs::path& dir, std::string_view rel) {
  auto ids = chatIDs(dir);
  if (!ids) return base::Fail(ids.error());
  std::vector<Chat> chats;
  chats.reserve(ids->size());
  for (const auto& id : *ids) {
    std::string chatRel = join(join(rel, "chats"), id);
    fs::path chatDir = dir / "chats" / id;
    auto c = readChatFile(chatDir / kChatFile, join(chatRel, kChatFile));
    // One damaged chat fails the whole list rather than being left out, so a thread does not load
    // with a conversation silently missing.
    if (!c) return base::Fail(c.error());
    // The folder name supplies the id when the record has none.
    if (c->ID.empty()) c->ID = id;
    if (c->Title.empty()) c->Title = std::string(kNewChatTitle);
    auto lines = loadLines(chatDir / kTranscriptFile, join(chatRel, kTranscriptFile));
    if (!lines) return base::Fail(lines.error());
    c->Lines = std::move(*lines);
    chats.push_back(std::move(*c));
  }
  // Oldest first, with the id deciding between equal times, so the order does not depend on how
  // the folder was listed.
  std::stable_sort(chats.begin(), chats.end(), [](const Chat& a, const Chat& b) {
    if (a.OpenedAt != b.OpenedAt) return a.OpenedAt < b.OpenedAt;
    return a.ID < b.ID;
  });
  return chats;
}

base::Result<std::string> newestChat(const fs::path& dir, std::string_view rel, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Fail(std::string(kNoChatText));
  std::string best;
  base::Time bestAt;
  bool have = false;
  for (const auto& id : ids) {
    auto c = readChatFile(dir / "chats" / id / kChatFile, join(join(join(rel, "chats"), id), kChatFile));
    if (!c) return base::Fail(c.error());
    // A chat without an update time competes with its opening time. On equal times the greater id
    // wins, so chat-b beats chat-a and the choice is the same on each start. Transcripts are not
    // read for this.
    base::Time at = c->UpdatedAt.IsZero() ? c->OpenedAt : c->UpdatedAt;
    if (!have || at > bestAt || (at == bestAt && id > best)) {
      best = id;
      bestAt = at;
      have = true;
    }
  }
  return best;
}

base::Status migrateLegacyTranscript(const fs::path& dir, std::string_view rel, base::Time openedAt) {
  auto ids = chatIDs(dir);
  if (!ids) return base::Fail(ids.error());
  fs::path old = dir / kTranscriptFile;
  fs::path chatDir = dir / "chats" / std::string(kLegacyChatID);
  fs::path moved = chatDir / kTranscriptFile;
  const bool haveLegacyChat = std::find(ids->begin(), ids->end(), kLegacyChatID) != ids->end();
  if (!ids->empty()) {
    // chat-1 in place without its transcript while the old one is still there: a conversion
    // that stopped between its two steps, finished now. Any other chat: already converted.
    struct stat st;
    // Goes on only when chat-1 exists and its transcript is definitely missing. If stat fails for
    // another reason, that cannot be known, and the folder is left alone.
    if (!haveLegacyChat || ::stat(moved.c_str(), &st) == 0 || errno != ENOENT) return base::Ok();
  }
  struct stat st;
  if (::stat(old.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("stat", old.string(), errno));
  }
  // Decoded before anything is written, so a damaged old transcript fails the conversion with the
  // folder unchanged.
  auto lines = loadLines(old, join(rel, kTranscriptFile));
  if (!lines) return base::Fail(lines.error());
  // chat.json is in place before the transcript moves: at no moment is there a chat folder that
  // a start-up cannot read, and the old file stays where it was until it is safe beside it.
  Chat c = chatFromLines(kLegacyChatID, openedAt, *lines);
  // When resuming, the folder already exists and only chat.json is written again from the lines.
  // Otherwise the folder is built without a transcript, and the rename below completes it.
  if (haveLegacyChat) {
    if (auto s = writeJSON(chatDir / kChatFile, ToJSON(c)); !s) return s;
  } else if (auto s = buildChatFolder(dir, kLegacyChatID, c, nullptr); !s) {
    return s;
  }
  return base::Rename(old, moved);
}

base::Result<std::string> ensureChats(const fs::path& dir, std::string_view rel, base::Time openedAt,
                                      std::string_view wanted) {
  // Has to run before the listing: if a new chat were created first, the next call would find a
  // chat other than chat-1, take the thread as converted and leave the old transcript unread.
  if (auto s = migrateLegacyTranscript(dir, rel, openedAt); !s) return base::Fail(s.error());
  auto ids = chatIDs(dir);
  if (!ids) return base::Fail(ids.error());
  if (!ids->empty()) {
    // The wanted chat wins only if its folder exists. A thread.json naming a chat that is gone
    // therefore falls back to the most recent one.
    if (!wanted.empty() && std::find(ids->begin(), ids->end(), wanted) != ids->end()) return std::string(wanted);
    return newestChat(dir, rel, *ids);
  }
  std::string id;
  // With no chats at all, a valid wanted id is reused for the new chat, so a thread.json that
  // already names it stays correct. Otherwise a new id is drawn.
  if (checkID(wanted)) {
    id = std::string(wanted);
  } else {
    auto fresh = NewFolderID("chat-");
    if (!fresh) return base::Fail(fresh.error());
    id = std::move(*fresh);
  }
  auto c = writeNewChat(dir, id, openedAt);
  if (!c) return base::Fail(c.error());
  return id;
}

// ---- Operations ------------------------------------------------------------------------------

base::Result<Chat> CreateChat(const fs::path& root, std::string_view threadID, base::Time openedAt) {
  auto td = threadDir(root, threadID);
  if (!td) return base::Fail(td.error());
  const auto& [dir, rel] = *td;
  // Without this check a chat could be created in a folder that has no thread.json, which a later
  // load would refuse.
  if (!fileExists(dir / kThreadFile)) return base::Fail(broken(join(rel, kThreadFile)));
  openedAt = nowIfZero(openedAt);
  auto ids = chatIDs(dir);
  if (!ids) return base::Fail(ids.error());
  std::set<std::string> taken(ids->begin(), ids->end());
  auto id = NewFolderID("chat-", [&](const std::string& candidate) { return taken.count(candidate) > 0; });
  if (!id) return base::Fail(id.error());
  auto c = writeNewChat(dir, *id, openedAt);
  if (!c) return c;
  // The chat is in place before thread.json names it. If this step fails, the caller gets an
  // error, the new chat stays on disk and the earlier one stays active.
  if (auto s = setActiveChatFile(dir, rel, *id); !s) return base::Fail(s.error());
  return c;
}

base::Status RemoveChat(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  auto p = chatPaths(root, threadID, chatID);
  if (!p) return base::Fail(p.error());
  auto ids = chatIDs(p->threadDir);
  if (!ids) return base::Fail(ids.error());
  if (std::find(ids->begin(), ids->end(), chatID) == ids->end()) return base::Fail(broken(p->rel));
  // The refusals run from cheap to costly, and nothing is moved until they have passed. A thread
  // keeps at least one chat, and an unreadable transcript blocks removal because it cannot be
  // shown to be empty.
  if (ids->size() < 2) return base::Fail(std::string(kAtLeastOneChatText));
  auto tf = readThreadFile(p->threadDir, p->threadRel);
  if (!tf) return base::Fail(tf.error());
  if (tf->ActiveChat == chatID) return base::Fail(std::string(kActiveChatText));
  auto lines = loadLines(p->transcript(), p->transcriptRel());
  if (!lines) return base::Fail(lines.error());
  if (!lines->empty()) return base::Fail(std::string(kChatHasLinesText));
  // Moved aside first: a removal cut short leaves a hidden folder (swept at preparation), never a
  // chat folder that lost its chat.json.
  auto aside = hiddenBuildDir(p->threadDir / "chats", chatID, kRemovingPrefix);
  if (!aside) return base::Fail(aside.error());
  if (auto s = base::Rename(p->dir, *aside); !s) return s;
  return base::RemoveAll(*aside);
}

base::Status SetChatRead(const fs::path& root, std::string_view threadID, std::string_view chatID, int64_t read,
                         const std::vector<int64_t>& lateUnread) {
  auto p = chatPaths(root, threadID, chatID);
  if (!p) return base::Fail(p.error());
  if (read < 0) return base::Fail(std::string(kBadReadText), base::ErrorKind::Invalid);
  // Taken before chat.json is read, so no append or save can fall between the read and the write
  // and be overwritten with older values.
  chatWrite writing(p->chatFile());
  auto c = readChatFile(p->chatFile(), p->chatRel());
  if (!c) return base::Fail(c.error());
  if (c->ID.empty()) c->ID = std::string(chatID);
  c->Read = read;
  // Replaces the stored list as a whole, so an empty argument clears it. SetChatReads, in
  // contrast, keeps the list it finds.
  c->LateUnread = lateUnread;
  return writeJSON(p->chatFile(), ToJSON(*c));
}

std::vector<base::Status> SetChatReads(const fs::path& root, const std::vector<ChatRead>& reads) {
  // Results match reads by position. Records are read and encoded side by side, the entries that
  // failed are dropped, and the rest are written together with a check just before each rename.
  // One entry's failure does not stop the others.
  std::vector<base::Status> out(reads.size(), base::Ok());
  std::vector<std::optional<base::AtomicFile>> made(reads.size());
  std::vector<uint64_t> seen(reads.size(), 0);  // the file's write count when it was read
  // Each call writes only to slot i of the three vectors, which were sized beforehand, so the
  // workers need no lock for them.
  base::SideBySide(reads.size(), [&](size_t i) {
    const ChatRead& r = reads[i];
    auto p = chatPaths(root, r.threadID, r.chatID);
    if (!p) {
      out[i] = base::Fail(p.error());
      return;
    }
    if (r.read < 0) {
      out[i] = base::Fail(std::string(kBadReadText), base::ErrorKind::Invalid);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(writes().mu);
      // The count is taken before the file is read. A write landing in between then makes the
      // counts differ and the entry is refused; taken afterwards, the count would already include
      // that write and hide it. The lock is released at once so the reads can overlap.
      seen[i] = writesOf(p->chatFile());
    }
    auto c = readChatFile(p->chatFile(), p->chatRel());
    if (!c) {
      out[i] = base::Fail(c.error());
      return;
    }
    if (c->ID.empty()) c->ID = r.chatID;
    c->Read = r.read;
    std::string bytes = marshalUTF8(ToJSON(*c), 2);
    bytes.push_back('\n');
    made[i] = base::AtomicFile{p->chatFile(), std::move(bytes)};
  });
  std::vector<base::AtomicFile> files;
  std::vector<size_t> of;  // the entry of each file
  // Closes the gaps left by failed entries: if entry 1 of 0, 1 and 2 failed, files holds two
  // items, of is {0, 2}, and the result of file 1 goes to out[2].
  for (size_t i = 0; i < made.size(); ++i) {
    if (!made[i]) continue;
    files.push_back(std::move(*made[i]));
    of.push_back(i);
  }
  // A file written since it was read keeps what was written: the rename would undo it.
  auto gate = [&](size_t k, const std::function<base::Status()>& rename) -> base::Status {
    // Held across both the comparison and the rename, so no chatWrite can slip between them. If
    // the count was 3 at the read and an append has raised it to 4, the entry is refused and the
    // append's chat.json stays.
    std::lock_guard<std::mutex> lock(writes().mu);
    if (writesOf(files[k].path) != seen[of[k]])
      return base::Fail(std::string(kChatWrittenMeanwhileText), base::ErrorKind::Exists);
    return rename();
  };
  // A lost rename only means the position is written again at the next start.
  std::vector<base::Status> written = base::WriteAtomicMany(files, 0644, gate);
  for (size_t k = 0; k < written.size(); ++k) out[of[k]] = std::move(written[k]);
  return out;
}

base::Status SetActiveChat(const fs::path& root, std::string_view threadID, std::string_view chatID) {
  auto p = chatPaths(root, threadID, chatID);
  if (!p) return base::Fail(p.error());
  // Keeps thread.json from naming a chat that does not exist.
  if (!fileExists(p->chatFile())) return base::Fail(broken(p->chatRel()));
  return setActiveChatFile(p->threadDir, p->threadRel, chatID);
}

base::Status AppendChatLine(const fs::path& root, std::string_view threadID, std::string_view chatID,
                            const Line& line) {
  auto p = chatPaths(root, threadID, chatID);
  if (!p) return base::Fail(p.error());
  // Text or media is required here. Reasoning or a fallback note alone is not enough, whereas
  // SaveChatLines accepts a line with only those.
  if (blank(line.Content) && line.Images.empty() && line.Videos.empty())
    return base::Fail(std::string(kNoLineText), base::ErrorKind::Invalid);
  if (auto s = checkLineMedia(line); !s) return s;
  // Encoded before the lock is taken, so a line that is too long is refused with nothing touched
  // and other writers are not kept waiting for the encoding.
  auto record = encodeLine(line);
  if (!record) return base::Fail(record.error());
  chatWrite writing(p->chatFile());
  // Read before the append on purpose: a missing or damaged chat.json refuses the line while
  // nothing has been stored yet.
  auto c = readChatFile(p->chatFile(), p->chatRel());
  if (!c) return base::Fail(c.error());

  fastjson::Parser parser;
  // Gives appendJSONLine the same test for a whole line that the transcript reader applies, so
  // both agree on what counts as a record.
  auto decodes = [&](std::string_view text) {
    Line probe;
    return decodeLineWith(parser, text, probe);
  };
  if (auto s = appendJSONLine(p->transcript(), *record, decodes); !s) return s;

  // From here on the line is stored; chat.json only mirrors it.
  c->UpdatedAt = nowIfZero(line.At);
  // The title is derived only while it is empty or still the default. Once a line by "you" has
  // supplied one, later lines leave it alone.
  if (c->Title.empty() || c->Title == kNewChatTitle) {
    if (line.Author == "you")
      if (std::string t = ChatTitle(line.Content); !t.empty()) c->Title = std::move(t);
  }
  if (c->Title.empty()) c->Title = std::string(kNewChatTitle);
  if (c->ID.empty()) c->ID = std::string(chatID);
  // Only logged, because the line is already in the transcript. An error returned here would say
  // the append failed, and a caller trying again would store the line twice.
  if (auto s = writeJSON(p->chatFile(), ToJSON(*c)); !s)
    base::LogCause("发言已经写入，但没能更新 " + p->chatRel(), s.error().message);
  return base::Ok();
}

base::Status SaveChatLines(const fs::path& root, std::string_view threadID, std::string_view chatID,
                           const std::vector<Line>& lines) {
  auto p = chatPaths(root, threadID, chatID);
  if (!p) return base::Fail(p.error());
  // The whole list is checked before the transcript is opened for writing, so one bad line refuses
  // the save.
  for (const auto& l : lines) {
    if (blank(l.Content) && blank(l.Reasoning) && blank(l.Fallback) && l.Images.empty() && l.Videos.empty())
      return base::Fail(std::string(kNoLineText), base::ErrorKind::Invalid);
    if (auto s = checkLineMedia(l); !s) return s;
  }
  chatWrite writing(p->chatFile());
  auto c = readChatFile(p->chatFile(), p->chatRel());
  if (!c) return base::Fail(c.error());
  // A long chat is written a line at a time: its whole text is never built in memory. A line that
  // cannot be encoded leaves the transcript as it was.
  auto encoded = [&](const base::PutBytes& put) -> base::Status {
    for (const auto& l : lines) {
      auto record = encodeLine(l);
      if (!record) return base::Fail(record.error());
      record->push_back('\n');
      if (auto s = put(*record); !s) return s;
    }
    return base::Ok();
  };
  if (auto s = base::WriteAtomicPieces(p->transcript(), 0644, encoded); !s) return s;
  // The title is always derived anew from the lines, even if one was stored. Opening time and read
  // state stay as they were. For an empty list this gives the default title and, where set, the
  // opening time as the update time.
  Chat fresh = chatFromLines(chatID, c->OpenedAt, lines);
  c->Title = std::move(fresh.Title);
  c->UpdatedAt = fresh.UpdatedAt;
  if (c->ID.empty()) c->ID = std::string(chatID);
  // Unlike the append, a failure here is returned although the transcript is already replaced.
  // Saving the same list again simply writes the same lines, so a retry duplicates nothing.
  return writeJSON(p->chatFile(), ToJSON(*c));
}

base::Status AppendLine(const fs::path& root, std::string_view threadID, const Line& line) {
  auto td = threadDir(root, threadID);
  if (!td) return base::Fail(td.error());
  auto tf = readThreadFile(td->first, td->second);
  if (!tf) return base::Fail(tf.error());
  // thread.json is read only to find the active chat. AppendChatLine then does the checks and the
  // writing.
  if (tf->ActiveChat.empty()) return base::Fail(std::string(kNoChatText));
  return AppendChatLine(root, threadID, tf->ActiveChat, line);
}

base::Status SaveThread(const fs::path& root, const Thread& thread) {
  auto td = threadDir(root, thread.ID);
  if (!td) return base::Fail(td.error());
  const auto& [dir, rel] = *td;
  if (!validKind(thread.Kind)) return base::Fail(std::string(kBadKindText), base::ErrorKind::Invalid);
  // A new thread is built whole under a hidden name and renamed into place, so a crash never
  // leaves a thread folder without thread.json (which would fail every later start-up).
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing and
  // is not treated as a new thread. Errors other than "not found" do not count as new either.
  const bool fresh = ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
  fs::path work = dir;
  if (fresh) {
    auto building = hiddenBuildDir(dir.parent_path(), thread.ID);
    if (!building) return base::Fail(building.error());
    work = *building;
  }
  if (auto s = base::MkdirAll(work, 0700); !s) return s;
  auto abandon = [&](base::Status s) {
    // Only a folder built by this call is removed. A thread that existed before keeps its files
    // when a step fails.
    if (fresh) (void)base::RemoveAll(work);
    return s;
  };
  threadFile existing;
  // A missing thread.json is normal for a new thread. One that exists but cannot be read stops the
  // save, since writing over it would lose what it holds.
  if (auto s = readJSON(work / kThreadFile, existing); !s && s.error().code != ENOENT)
    return base::Fail(broken(join(rel, kThreadFile)));
  std::string wanted = thread.ActiveChat.empty() ? existing.ActiveChat : thread.ActiveChat;
  // Works in the hidden folder for a new thread, yet rel names the final place, so messages show
  // the path the thread will have. At least one chat exists afterwards.
  auto active = ensureChats(work, rel, thread.OpenedAt, wanted);
  if (!active) return abandon(base::Fail(active.error()));
  // The values follow the declaration order of threadFile. Lines, chats and memories in the given
  // thread are not written by this function.
  threadFile tf{thread.ID, thread.Title, thread.Kind, thread.Members, thread.OpenedAt, thread.Dir, *active};
  if (auto s = writeJSON(work / kThreadFile, ToJSON(tf)); !s) return abandon(s);
  if (fresh) return putInPlace(work, dir);
  return base::Ok();
}

base::Result<Thread> loadThread(const fs::path& root, std::string_view threadID, ActiveLines lines) {
  auto td = threadDir(root, threadID);
  if (!td) return base::Fail(td.error());
  const auto& [dir, rel] = *td;
  auto tf = readThreadFile(dir, rel);
  if (!tf || !validKind(tf->Kind)) return base::Fail(broken(join(rel, kThreadFile)));
  // Loading may write: an old transcript is converted or a first chat created here. It therefore
  // has to come before readChats.
  auto active = ensureChats(dir, rel, tf->OpenedAt, tf->ActiveChat);
  if (!active) return base::Fail(active.error());
  // Stores the corrected choice, so the next load finds a chat that exists and need not search
  // again.
  if (*active != tf->ActiveChat) {
    tf->ActiveChat = *active;
    if (auto s = writeJSON(dir / kThreadFile, ToJSON(*tf)); !s) return base::Fail(s.error());
  }
  auto chats = readChats(dir, rel);
  if (!chats) return base::Fail(chats.error());
  auto notes = loadMemoryFile(dir / "memory.md");
  if (!notes) return base::Fail(broken(join(rel, "memory.md")));

  Thread t;
  // The folder name is the id, whatever thread.json says, because paths are built from it.
  t.ID = std::string(threadID);
  t.Title = tf->Title.empty() ? std::string(threadID) : tf->Title;
  t.Kind = tf->Kind;
  t.Members = tf->Members;
  t.OpenedAt = tf->OpenedAt;
  t.Dir = tf->Dir;
  t.ActiveChat = *active;
  t.Chats = std::move(*chats);
  // Depends on Chats and ActiveChat being set above, as ActiveChatLines looks the lines up inside
  // t itself.
  if (lines == ActiveLines::Copy) t.Lines = ActiveChatLines(t);
  t.Memories = std::move(*notes);
  return t;
}

uint64_t TranscriptBytes(const fs::path& root, std::string_view threadID) {
  // A size estimate that has no error to return: an invalid id or an unreadable folder counts as
  // 0, and a transcript that cannot be examined adds nothing. Transcripts of 100 and 250 bytes
  // give 350.
  if (!checkID(threadID)) return 0;
  const fs::path chats = root / "threads" / std::string(threadID) / "chats";
  const int dirFd = ::open(chats.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // On success d owns dirFd and closedir closes it, so it must not be closed separately. Only when
  // this call fails is the descriptor still ours to close.
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return 0;
  }
  uint64_t bytes = 0;
  const std::string file = "/" + std::string(kTranscriptFile);
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".." and also hidden folders still being built or set aside for removal, as
    // the chat listings do.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(dirFd, (e->d_name + file).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) bytes += uint64_t(st.st_size);
  }
  ::closedir(d);
  return bytes;
}

// Returns a reference into t, or to a shared empty list when no chat matches. It is valid only
// while t lives and its Chats stay unchanged, so it must not be kept from a temporary Thread.
const std::vector<Line>& ActiveChatLines(const Thread& t) {
  static const std::vector<Line> none;
  for (const auto& c : t.Chats)
    if (c.ID == t.ActiveChat) return c.Lines;
  return none;
}

}  // namespace store
