#pragma once
// Helpers shared by the test programs.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets an environment variable for the lifetime of the object, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Collects the lines of the line logger for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void WriteFile(const fs::path& p, std::string_view bytes);
std::string ReadFile(const fs::path& p);
mode_t Mode(const fs::path& p);  // permission bits
// The source tree and a file under testing/fixtures.
fs::path SourceDir();
fs::path Fixture(std::string_view rel);

}  // namespace testing_support
