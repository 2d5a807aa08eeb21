#pragma once
// JSON Lines files (transcripts and tool logs): one record per text line, grown only by appending
// whole lines.
//
// Crash safety: an append is one write of the whole line on an O_APPEND descriptor, so the only
// damage a crash or a failed write can leave is an unterminated last line. Readers ignore such a
// torn tail when it does not decode (it was never stored), and the next append drops it, so every
// stored line stays readable. Any other undecodable line, or a line over the reader's cap, fails
// the whole file.
//
// Concurrency: appends of this process to one file are serialised (base::AppendLine), and the
// tail is looked at before each append under that lock, so one writer never takes another's line
// that is still being written for damage.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace store {

// The reader's cap on one line. Well above every writer's own bound (kMaxLineRecordBytes,
// kMaxToolLogRecordBytes), so anything a writer accepted reads back.
inline constexpr size_t kMaxJSONLineBytes = size_t{64} << 20;

// Decodes one trimmed, non-blank line; true when it decoded (the decoder keeps the record).
using LineDecoder = std::function<bool(std::string_view line)>;

// Reads path line by line: blank lines are skipped, every other line goes to decode. A missing
// file reads as empty; another failure to open it is returned unchanged. A line that does not
// decode, a line longer than kMaxJSONLineBytes or a read failure gives broken(rel), except for an
// unterminated last line that does not decode, which is ignored.
base::Status readJSONLines(const std::filesystem::path& path, std::string_view rel, const LineDecoder& decode);

// Appends record (one line, without its newline) and a newline in one write, creating the file
// with mode. Before every append, an unterminated last line is ended with a newline when it is
// blank or decodes, or cut off when it does not (a torn append).
// decodes must not keep the record it is given.
base::Status appendJSONLine(const std::filesystem::path& path, std::string_view record, const LineDecoder& decodes,
                            mode_t mode = 0644);

}  // namespace store
