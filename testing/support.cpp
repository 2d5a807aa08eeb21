/*
 * Gives tests temporary folders, scoped environment changes, captured log lines and small file
 * helpers. The classes make their change in the constructor and end it in the destructor, so
 * overlapping ScopedEnv objects for one variable must end in reverse order.
 */
#include "testing/support.h"

#include "base/log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kolvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp writes the chosen name into tmpl, so the path is taken afterwards.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Opening a folder before the iterator advances lets it descend there; links are skipped
    // because the change would reach their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // had_ tells a variable set to an empty string from one that was unset.
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
  });
}

// The sink holds this object's address, so it is replaced before the members go.
LogCapture::~LogCapture() { base::SetLogSink({}); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

fs::path SourceDir() { return KOLVANE_SOURCE_DIR; }
fs::path Fixture(std::string_view rel) { return SourceDir() / "testing" / "fixtures" / std::string(rel); }

}  // namespace testing_support
