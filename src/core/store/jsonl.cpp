#include "store/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly n bytes at off; false on a failure or a short file.
bool preadAll(int fd, char* buf, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// Ends or cuts an unterminated last line before an append (one byte read when the tail is whole).
// Returns the bytes to put before the record ("" or "\n").
base::Result<std::string> mendTail(int fd, off_t size, const std::filesystem::path& path, const LineDecoder& decodes) {
  if (size == 0) return std::string();
  char last = 0;
  if (!preadAll(fd, &last, 1, size - 1) || last == '\n') return std::string();

  // Find the start of the last line, looking back no further than one line may be long.
  off_t limit = size > static_cast<off_t>(kMaxJSONLineBytes) + 1 ? size - static_cast<off_t>(kMaxJSONLineBytes) - 1 : 0;
  off_t start = -1;
  std::string chunk;
  for (off_t end = size; end > limit && start < 0;) {
    off_t from = end - static_cast<off_t>(std::min<off_t>(end - limit, 64 * 1024));
    chunk.resize(static_cast<size_t>(end - from));
    if (!preadAll(fd, chunk.data(), chunk.size(), from)) return std::string("\n");
    if (auto nl = chunk.rfind('\n'); nl != std::string::npos) start = from + static_cast<off_t>(nl) + 1;
    end = from;
  }
  if (start < 0) {
    if (limit > 0) return std::string("\n");  // longer than any line: damage, not a torn append
    start = 0;
  }
  std::string tail(static_cast<size_t>(size - start), '\0');
  if (!preadAll(fd, tail.data(), tail.size(), start)) return std::string("\n");
  std::string_view line = base::utf8::TrimSpace(tail);
  if (line.empty() || decodes(line)) return std::string("\n");
  if (::ftruncate(fd, start) != 0) return base::Fail(base::ErrnoError("truncate", path.string(), errno));
  return std::string();
}

}  // namespace

base::Status readJSONLines(const std::filesystem::path& path, std::string_view rel, const LineDecoder& decode) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("open", path.string(), errno));
  }
  FD fd(raw);
  // Small files (most logs) need no megabyte buffer.
  size_t chunk = kReadChunk;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    chunk = std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, 4096, kReadChunk);
  std::string buf;
  size_t begin = 0;  // start of the line being collected
  size_t scanned = 0;
  for (;;) {
    if (begin > 0 && (begin >= buf.size() / 2 || buf.size() - begin < 4096)) {
      buf.erase(0, begin);
      scanned -= begin;
      begin = 0;
    }
    size_t have = buf.size();
    buf.resize(have + chunk);
    ssize_t n = ::read(fd.get(), buf.data() + have, chunk);
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    if (n < 0) return base::Fail(broken(rel));
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    for (;;) {
      const void* p = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
      if (!p) {
        scanned = buf.size();
        break;
      }
      size_t nl = static_cast<size_t>(static_cast<const char*>(p) - buf.data());
      if (nl - begin > kMaxJSONLineBytes) return base::Fail(broken(rel));
      std::string_view line = base::utf8::TrimSpace(std::string_view(buf).substr(begin, nl - begin));
      if (!line.empty() && !decode(line)) return base::Fail(broken(rel));
      begin = scanned = nl + 1;
    }
    if (buf.size() - begin > kMaxJSONLineBytes) return base::Fail(broken(rel));
  }
  // An unterminated last line that does not decode is a torn append: never stored, ignored.
  std::string_view tail = base::utf8::TrimSpace(std::string_view(buf).substr(begin));
  if (!tail.empty()) decode(tail);
  return base::Ok();
}

base::Status appendJSONLine(const std::filesystem::path& path, std::string_view record, const LineDecoder& decodes,
                            mode_t mode) {
  std::string bytes;
  bytes.reserve(record.size() + 1);
  bytes.append(record);
  bytes.push_back('\n');
  return base::AppendLine(path, bytes, mode, [&](int fd, off_t size) { return mendTail(fd, size, path, decodes); });
}

}  // namespace store
