/*
 * Turns tool calls into JSON lines, appends them to one private log per bot and thread, and reads
 * them back in file order. An append checks the ids and the thread, fills in a missing time,
 * shrinks the record to the size bound and hands the line to appendJSONLine together with a
 * decoder. Reading runs the same decoder over the lines, so both sides agree on what counts as a
 * record. That decoder tries a field table first and falls back to the general base::DecodeText.
 */
#include "store/toollog.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"
#include "store/fastjson.h"
#include "store/jsonl.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// The keys must match those in ToJSON and FromJSON. A field added to only some of the three would
// make the two decoders disagree, or be written and then lost on reading.
const std::array<fastjson::Field<ToolLog>, 7> kToolLogFields{{
    {"at", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getTime(v, t.At); }},
    {"chat", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getString(v, t.Chat); }},
    {"name", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getString(v, t.Name); }},
    {"arguments", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getString(v, t.Arguments); }},
    {"result", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getString(v, t.Result); }},
    {"error", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getString(v, t.Error); }},
    {"line", [](fastjson::od::value& v, ToolLog& t) { return fastjson::getInt(v, t.Line); }},
}};

// out is reset before both attempts, because a failed first pass may have filled some fields that
// the second must not inherit. Callers use out only when this returns true.
bool decodeWith(fastjson::Parser& parser, std::string_view text, ToolLog& out) {
  out = ToolLog{};
  if (parser.decode(text, kToolLogFields, out)) return true;
  out = ToolLog{};
  return static_cast<bool>(base::DecodeText(text, out));
}

// Bytes one code point takes in the encoded record (raw UTF-8, short or \u00xx escapes, U+FFFD
// for an invalid byte).
size_t encodedCost(std::string_view s, size_t i, size_t& len) {
  bool ok;
  char32_t c = base::utf8::Decode(s, i, len, ok);
  if (!ok) return 3;
  // A line feed becomes a backslash and a letter, two bytes, while 0x01 has no short form and
  // takes six.
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20) return 6;
  return len;
}

size_t encodedSize(std::string_view s) {
  size_t total = 0;
  // len starts at 0 but is set by encodedCost in the body before the step adds it to i.
  for (size_t i = 0, len = 0; i < s.size(); i += len) total += encodedCost(s, i, len);
  return total;
}

// The longest start of s whose encoding fits budget bytes, cut between code points.
std::string_view fitStart(std::string_view s, size_t budget) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    size_t len;
    size_t cost = encodedCost(s, i, len);
    // Stops at the first code point that does not fit, even if a cheaper one follows, since the
    // result must be a prefix. With budget 5, "a" costs 1 and a following 0x01 costs 6, so only
    // "a" is kept.
    if (used + cost > budget) break;
    used += cost;
    i += len;
  }
  return s.substr(0, i);
}

// Cuts the longest texts of the record until its encoding fits the bound.
std::string boundedRecord(ToolLog& log) {
  static constexpr std::string_view kEllipsis = "…";
  // One round shortens one text, which may not be enough. With three texts of 3 MiB, the other two
  // alone exceed the 4 MiB bound, so the first shrinks to "…" and the next round cuts the second
  // to about 1 MiB.
  for (;;) {
    std::string record = marshalUTF8(ToJSON(log));
    if (record.size() <= kMaxToolLogRecordBytes) return record;
    std::array<std::string*, 5> texts{&log.Result, &log.Arguments, &log.Error, &log.Name, &log.Chat};
    std::string* longest = texts[0];
    size_t longestSize = encodedSize(*longest);
    // Compares encoded sizes, since control characters weigh six times their raw length. On a tie
    // the text earlier in the list is cut, so Result goes first.
    for (auto* t : texts) {
      size_t n = encodedSize(*t);
      if (n > longestSize) {
        longest = t;
        longestSize = n;
      }
    }
    // What is left after the longest text is taken out: keys, quotes, the time and the other
    // texts. The sum below is compared before subtracting, because size_t would wrap instead of
    // going negative.
    size_t others = record.size() - longestSize;
    size_t budget = others + kEllipsis.size() < kMaxToolLogRecordBytes
                        ? kMaxToolLogRecordBytes - others - kEllipsis.size()
                        : 0;
    std::string cut(fitStart(*longest, budget));
    cut += kEllipsis;
    *longest = std::move(cut);
  }
}

// Holds the locations twice: as paths under root for file access, and as strings relative to root
// for error messages.
struct LogPaths {
  fs::path threadDir;
  std::string threadRel;
  fs::path file;
  std::string rel;
};

base::Result<LogPaths> logPaths(const fs::path& root, std::string_view threadID, std::string_view botID) {
  // The ids are checked before they become parts of a path, so ".." fails here.
  if (auto s = checkRoot(root); !s) return base::Fail(s.error());
  if (auto s = checkID(threadID); !s) return base::Fail(s.error());
  if (auto s = checkID(botID); !s) return base::Fail(s.error());
  LogPaths p;
  p.threadDir = root / "threads" / std::string(threadID);
  p.threadRel = "threads/" + std::string(threadID);
  p.file = p.threadDir / "private" / (std::string(botID) + ".jsonl");
  p.rel = p.threadRel + "/private/" + std::string(botID) + ".jsonl";
  return p;
}

}  // namespace

base::Json ToJSON(const ToolLog& t) {
  base::Json j = base::Json::object();
  j["at"] = base::TimeJSON(t.At);
  // chat and name are written even when empty; only the fields below are left out at their
  // defaults.
  j["chat"] = t.Chat;
  j["name"] = t.Name;
  if (!t.Arguments.empty()) j["arguments"] = t.Arguments;
  if (!t.Result.empty()) j["result"] = t.Result;
  if (!t.Error.empty()) j["error"] = t.Error;
  if (t.Line != 0) j["line"] = t.Line;
  return j;
}

base::Status FromJSON(const base::Json& j, ToolLog& t) {
  base::ObjectReader r(j);
  // Stops at the first field that does not convert, leaving the later ones as they were.
  if (auto s = r.Get("at", t.At); !s) return s;
  if (auto s = r.Get("chat", t.Chat); !s) return s;
  if (auto s = r.Get("name", t.Name); !s) return s;
  if (auto s = r.Get("arguments", t.Arguments); !s) return s;
  if (auto s = r.Get("result", t.Result); !s) return s;
  if (auto s = r.Get("error", t.Error); !s) return s;
  return r.Get("line", t.Line);
}

bool decodeToolLog(std::string_view text, ToolLog& out) {
  // Makes a parser for a single line; the append and read paths keep one parser for many lines and
  // call decodeWith themselves.
  fastjson::Parser parser;
  return decodeWith(parser, text, out);
}

base::Status AppendToolLog(const fs::path& root, std::string_view threadID, std::string_view botID, ToolLog log) {
  auto p = logPaths(root, threadID, botID);
  if (!p) return base::Fail(p.error());
  // The name and thread.json are checked before MkdirAll, so a refused call leaves no new folder
  // behind.
  if (base::utf8::TrimSpace(log.Name).empty()) return base::Fail(std::string(kNoToolLogText), base::ErrorKind::Invalid);
  struct stat st;
  if (::stat((p->threadDir / "thread.json").c_str(), &st) != 0) return base::Fail(broken(p->threadRel + "/thread.json"));
  if (auto s = base::MkdirAll(p->file.parent_path(), 0700); !s) return s;
  // Set before encoding so that the time counts towards the size bound.
  if (log.At.IsZero()) log.At = base::Time::Now();
  std::string record = boundedRecord(log);
  fastjson::Parser parser;
  // What bots typed and read is private: the log is kept like the other private files.
  return appendJSONLine(
      p->file, record,
      [&](std::string_view text) {
        // The decoded value is dropped; only whether the line decodes matters here.
        ToolLog probe;
        return decodeWith(parser, text, probe);
      },
      kToolLogMode);
}

base::Result<std::vector<ToolLog>> ReadToolLogs(const fs::path& root, std::string_view threadID,
                                                std::string_view botID) {
  auto p = logPaths(root, threadID, botID);
  if (!p) return base::Fail(p.error());
  std::vector<ToolLog> logs;
  fastjson::Parser parser;
  auto s = readJSONLines(p->file, p->rel, [&](std::string_view text) {
    ToolLog t;
    // A record joins the list only after it has decoded in full. If the read fails, the records
    // gathered so far are dropped with the error.
    if (!decodeWith(parser, text, t)) return false;
    logs.push_back(std::move(t));
    return true;
  });
  if (!s) return base::Fail(s.error());
  return logs;
}

}  // namespace store
