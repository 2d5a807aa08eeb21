#pragma once
// Opening files below a folder so that a symbolic link swapped in after a path was checked cannot
// lead elsewhere. Uses openat2 with RESOLVE_BENEATH; on kernels without it, a walk of O_NOFOLLOW
// opens (or, where links are allowed, a check of what was actually opened).
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Links {
  Refuse,       // any symbolic link on the way (also the last component) fails with ELOOP
  StayBeneath,  // links are followed as long as every step stays below the folder
};

// Opens rel (a relative path without "..") below the folder dirfd; flags as for open(2) (O_CLOEXEC
// is added). A path that would leave the folder fails with EXDEV, a refused link with ELOOP; the
// error's code carries errno.
Result<Fd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, Links links);

// Opens an absolute path without following any symbolic link on the way.
Result<Fd> OpenNoLinks(std::string_view abs, int flags, mode_t mode = 0);

// Makes the opens above take their fallback paths, as on a kernel without openat2 (for tests).
void DisableOpenat2ForTest(bool off);

// The error means the open was refused because of a link or an escape, not a missing entry.
bool IsEscape(const Error& e);

}  // namespace base
