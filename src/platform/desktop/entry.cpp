/*
 * Puts the program into the user's desktop: it builds the text of a desktop entry, renders an
 * icon, stores both below the data folder and has xdg-mime make the entry the default for its link
 * scheme. Installing stops at the first failure, and a file that is already right is left
 * untouched. Registration passes the entry by file name alone, so the entry should be installed
 * before it. The installing and registering functions do not look at the skip variable themselves;
 * a caller has to ask DesktopWritesSkipped first.
 */
#include "desktop/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "desktop/mark.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOutput = 4096;
constexpr int kIconSize = 256;

// A string of nothing but white space becomes empty, which RegisterSchemeHandler relies on to fall
// back to its own wording.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

bool DesktopWritesSkipped() {
  const char* v = std::getenv(kSkipDesktopEnv);
  return v != nullptr && *v != '\0';
}

base::Result<bool> WriteIfChanged(const fs::path& path, std::string_view bytes, mode_t mode) {
  struct stat st;
  // lstat does not follow links, so a symbolic link does not count as up to date even if its
  // target holds the right bytes. Type, mode and size are compared before the file is read, and a
  // failed read leads to a write.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      size_t(st.st_size) == bytes.size()) {
    if (auto old = base::ReadFile(path); old && *old == bytes) return false;
  }
  if (auto ok = base::MkdirAll(path.parent_path(), 0755); !ok) {
    return base::Fail("建不开 " + path.parent_path().string() + "：" + ok.error().message, ok.error().kind);
  }
  base::AtomicOptions opt;
  opt.dirMode = 0755;
  if (auto ok = base::WriteAtomic(path, bytes, mode, opt); !ok) {
    return base::Fail("写不开 " + path.string() + "：" + ok.error().message, ok.error().kind);
  }
  return true;
}

std::string ExecQuote(std::string_view arg) {
  // Quoting of the Exec key, then the escapes of a string value (a backslash doubles again);
  // a literal percent sign is written twice so it is not taken for a field code. A plain path is
  // left unquoted: simple launchers (xdg-open without a desktop) take the first word as it is.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    std::string out;
    for (char c : arg) {
      if (c == '%') out += "%";
      out.push_back(c);
    }
    return out;
  }
  // Quoting comes first and string escaping second, so a"b turns into "a\"b" and then "a\\"b", and
  // one backslash ends up as four. An empty argument also comes this way and gives a bare pair of
  // quotes.
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  std::string out;
  for (char c : q) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> DesktopEntryText(const fs::path& executable) {
  const std::string exe = executable.string();
  for (unsigned char c : exe) {
    // A newline would end the Exec line and let the rest of the path start a key of its own. Bytes
    // from 0x80 up pass, so UTF-8 paths work.
    if (c < 0x20 || c == 0x7f) return base::Fail("程序路径里有控制字符，写不进桌面项：" + exe, base::ErrorKind::Invalid);
  }
  // GLib checks the program of an Exec line before it reads "%%" as "%", so it drops an entry
  // whose program path holds a percent sign; such a path is started through env instead.
  std::string exec = ExecQuote(exe);
  // Tests the raw path, since exec already holds doubled signs: /tmp/100%/k gives "/usr/bin/env
  // /tmp/100%%/k".
  if (exe.find('%') != std::string::npos) {
    exec = std::string(kExecWrapper) + " " + exec;
    base::LogCause("程序路径里有 %，桌面项经由 " + std::string(kExecWrapper) + " 启动它", exe);
  }
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Version=1.0\n";
  s += "Name=Kolvane\n";
  s += "Exec=" + exec + " %u\n";
  s += "Icon=" + std::string(kDesktopId) + "\n";
  s += "Terminal=false\n";
  s += "Categories=Utility;\n";
  s += "StartupWMClass=kolvane\n";
  s += "MimeType=" + std::string(kSchemeMime) + ";\n";
  return s;
}

base::Result<EntryWrites> InstallDesktopEntry(const fs::path& dataHome, const fs::path& executable) {
  auto text = DesktopEntryText(executable);
  if (!text) return tl::unexpected(text.error());
  EntryWrites w;
  auto entry = WriteIfChanged(dataHome / "applications" / kDesktopFile, *text, 0644);
  if (!entry) return tl::unexpected(entry.error());
  w.entry = *entry;
  const std::string png = EncodePng(RenderCube(kIconSize, kIconSize * 3.0 / 32));
  const fs::path icon = dataHome / "icons" / "hicolor" / (std::to_string(kIconSize) + "x" + std::to_string(kIconSize)) /
                        "apps" / (std::string(kDesktopId) + ".png");
  // If this write fails, the entry written above stays in place.
  auto wrote = WriteIfChanged(icon, png, 0644);
  if (!wrote) return tl::unexpected(wrote.error());
  w.icon = *wrote;
  return w;
}

fs::path FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative parts of PATH are skipped, so a program is not picked up from the current
    // folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      // Directories pass X_OK as well, hence the second test.
      if (access(candidate.c_str(), X_OK) == 0 && !base::DirExists(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

base::Status RegisterSchemeHandler(const base::Context& ctx) {
  const fs::path xdgMime = FindProgram("xdg-mime");
  if (xdgMime.empty()) return base::Fail("登记打开方式失败：找不到 xdg-mime。", base::ErrorKind::NotFound);
  std::string output;
  base::RunSpec spec;
  spec.argv = {xdgMime.string(), "default", std::string(kDesktopFile), std::string(kSchemeMime)};
  // Keeps the first 4096 bytes for the error message and goes on accepting chunks after that.
  spec.output = [&output](std::string_view chunk) {
    if (output.size() < kMaxOutput) output.append(chunk.substr(0, kMaxOutput - output.size()));
  };
  const base::RunOutcome out = base::RunProcess(ctx.WithTimeout(kRegisterTimeout), spec);
  if (!out.started) return base::Fail("登记打开方式失败：" + out.startError.message, out.startError.kind);
  if (out.exited && out.exitCode == 0) return base::Ok();
  std::string why = Trim(output);
  // What xdg-mime printed is preferred; the timeout or exit code is named only when it said
  // nothing.
  if (why.empty()) why = out.stopped ? "xdg-mime 没有及时结束" : "xdg-mime 退出码 " + std::to_string(out.exitCode);
  return base::Fail("登记打开方式失败：" + why);
}

}  // namespace desktop
