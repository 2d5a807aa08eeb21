/*
 * Keeps symbolic links in a skills folder in step with skill folders found under several roots.
 * linkSkills cleans the roots, has discoverSkills pick one target per name, creates or redirects
 * links through ensureSkillLink, and last lets removeStaleSkillLinks drop what no root offers any
 * more. The cleaned root list is shared by all three steps: discoverSkills narrows it, and the
 * later two use the narrowed list to tell managed links from the user's own. Paths are compared as
 * text after cleaning, so both sides have to be cleaned in the same way.
 */
#include "store/skills.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {

namespace {

// lexically_normal keeps a trailing slash, so "/a/b/" would not equal "/a/b" in the comparisons
// below. "/" itself is kept, and an empty path becomes ".".
fs::path cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return fs::path(s);
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The entry names of a folder, sorted byte-wise; errno of the failure otherwise.
base::Result<std::vector<std::string>> readNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::ErrnoError("open", dir.string(), errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      // Taken before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(base::ErrnoError("readdirent", dir.string(), err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Error linkError(std::string_view op, const fs::path& target, const fs::path& link, int err) {
  return base::ErrnoError(op, target.string() + " " + link.string(), err);
}

}  // namespace

SkillRootsFunc skillRoots = defaultSkillRoots;

base::Result<std::vector<fs::path>> defaultSkillRoots() {
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    // HOME is unset or empty, so the password database is asked. A zero return with res still null
    // means there is no entry for this user.
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
      home = res->pw_dir;
    else
      return base::Fail("$HOME is not defined", base::ErrorKind::NotFound);
  }
  // The order is the precedence: discoverSkills lets the earlier root win a name.
  return std::vector<fs::path>{home / ".agents/skills", home / ".claude/skills", home / ".codex/skills",
                               home / ".cursor/skills", home / ".grok/skills"};
}

base::Result<fs::path> absClean(const fs::path& p) {
  if (p.is_absolute()) return cleanPath(p);
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return base::Fail(base::ErrnoError("abs", p.string(), ec.value()));
  return cleanPath(a);
}

fs::path absPath(const fs::path& p) {
  auto a = absClean(p);
  return a ? *a : cleanPath(p);
}

bool within(const fs::path& base, const fs::path& path) {
  fs::path rel = cleanPath(path).lexically_relative(cleanPath(base));
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == ".") return true;
  // Testing for "../" and not just ".." matters because "..b" is an ordinary name: "/a/..b" lies
  // within "/a". A sibling such as "/a/bc" seen from "/a/b" gives "../bc" and is outside.
  return r != ".." && r.rfind("../", 0) != 0;
}

bool dirWithSkill(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::stat((path / "SKILL.md").c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

base::Result<fs::path> linkTarget(const fs::path& link) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::ErrnoError("readlink", link.string(), errno));
    // readlink does not report truncation, so a completely filled buffer counts as possibly cut
    // off and is doubled, 256 to 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  fs::path t(buf);
  if (buf.empty() || buf.front() != '/') t = link.parent_path() / t;
  return cleanPath(t);
}

base::Result<bool> sameLinkTarget(const fs::path& link, const fs::path& target) {
  auto t = linkTarget(link);
  if (!t) return base::Fail(t.error());
  return t->string() == cleanPath(target).string();
}

base::Result<bool> linkIsManaged(const fs::path& link, const std::vector<fs::path>& roots) {
  auto t = linkTarget(link);
  if (!t) return base::Fail(t.error());
  // Only the direct parent counts: a link to <root>/x is managed, one to <root>/x/y is not. The
  // roots must already be clean, as linkSkills makes them.
  fs::path holder = t->parent_path();
  for (const auto& r : roots)
    if (holder == r) return true;
  return false;
}

base::Status replaceLink(const fs::path& link, const fs::path& target) {
  fs::path tmp = link.parent_path() / (std::string(kSkillLinkTempPrefix) + link.filename().string());
  ::unlink(tmp.c_str());  // a leftover of an interrupted replacement; failure is no matter
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::Fail(linkError("symlink", target, tmp, errno));
  // rename swaps the link in one step, so the name never goes missing in between. The temporary
  // name starts with a dot, which makes the scans skip a leftover.
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    // Saved first, since the clean-up unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(linkError("rename", tmp, link, err));
  }
  return base::Ok();
}

// Creates a missing link and redirects only a managed one. A link that already has the right
// target is left untouched, so repeated runs change nothing.
base::Status ensureSkillLink(const fs::path& skillsDir, const std::vector<fs::path>& roots, std::string_view name,
                             const fs::path& target) {
  fs::path link = skillsDir / std::string(name);
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", link.string(), errno));
    if (::symlink(target.c_str(), link.c_str()) != 0) return base::Fail(linkError("symlink", target, link, errno));
    return base::Ok();
  }
  if (!S_ISLNK(st.st_mode)) return base::Ok();  // the user's own folder or file wins
  auto same = sameLinkTarget(link, target);
  if (!same) return base::Fail(same.error());
  if (*same) return base::Ok();
  auto managed = linkIsManaged(link, roots);
  if (!managed) return base::Fail(managed.error());
  if (!*managed) return base::Ok();  // a link the user made
  return replaceLink(link, target);
}

base::Result<std::vector<skillLink>> discoverSkills(const fs::path& skillsDir, std::vector<fs::path>& roots) {
  // The skills folder as the system sees it too, so that a data folder reached through a link
  // still recognises skill folders that resolve back into it.
  std::vector<fs::path> selves{cleanPath(skillsDir)};
  if (char* real = ::realpath(skillsDir.c_str(), nullptr)) {
    selves.push_back(cleanPath(real));
    std::free(real);
  }

  std::vector<skillLink> found;
  std::set<std::string> taken;
  std::vector<fs::path> usable;
  for (const auto& root : roots) {
    auto names = readNames(root);
    if (!names) {
      // A missing root stays in the list so that links still pointing into it count as managed and
      // can be replaced or removed.
      if (names.error().code == ENOENT) {
        usable.push_back(root);
        continue;
      }
      base::LogCause("跳过无法读取的技能目录 " + root.string(), names.error().message);
      continue;
    }
    usable.push_back(root);
    for (const auto& name : *names) {
      if (hidden(name) || taken.count(name)) continue;
      if (!checkID(name)) continue;
      fs::path dir = root / name;
      if (!dirWithSkill(dir)) continue;
      auto target = absClean(dir);
      if (!target) return base::Fail(target.error());
      // A root may itself be a link into the skills folder. Linking its entries would produce
      // links that lead back into the same folder, so anything resolving there is passed over.
      if (char* real = ::realpath(target->c_str(), nullptr)) {
        fs::path resolved = absPath(real);
        std::free(real);
        bool intoSelf = false;
        for (const auto& self : selves) intoSelf = intoSelf || within(self, resolved);
        if (intoSelf) continue;
      }
      // The name is claimed only after every check has passed, so a folder without SKILL.md in an
      // earlier root does not hide a real skill in a later one.
      taken.insert(name);
      found.push_back({name, *target});
    }
  }
  roots = std::move(usable);
  return found;
}

base::Status removeStaleSkillLinks(const fs::path& skillsDir, const std::vector<fs::path>& roots,
                                   const std::set<std::string>& discovered) {
  auto names = readNames(skillsDir);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    if (hidden(name) || discovered.count(name)) continue;
    fs::path link = skillsDir / name;
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto managed = linkIsManaged(link, roots);
    if (!managed) return base::Fail(managed.error());
    if (!*managed) continue;
    // An entry that vanished since the listing is already in the wanted state.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::ErrnoError("remove", link.string(), errno));
  }
  return base::Ok();
}

base::Status linkSkills(const fs::path& root, const std::vector<fs::path>& roots) {
  if (root.empty()) return base::Fail(std::string(kNoRootText));
  auto skillsDir = absClean(root / "skills");
  if (!skillsDir) return base::Fail(skillsDir.error());
  // The folder has to exist before discoverSkills runs, because realpath resolves only existing
  // paths.
  if (auto s = base::MkdirAll(*skillsDir, 0700); !s) return s;

  std::vector<fs::path> clean;
  for (const auto& r : roots) {
    std::string_view t = base::utf8::TrimSpace(r.native());
    if (t.empty()) continue;
    auto a = absClean(fs::path(std::string(t)));
    if (!a) return base::Fail(a.error());
    // Overlap is refused in both directions: a root inside the skills folder would offer its own
    // entries, and a root above it would contain the links being made.
    if (within(*skillsDir, *a) || within(*a, *skillsDir)) continue;
    clean.push_back(*a);
  }

  auto found = discoverSkills(*skillsDir, clean);
  if (!found) return base::Fail(found.error());
  std::set<std::string> discovered;
  for (const auto& s : *found) {
    discovered.insert(s.name);
    if (auto st = ensureSkillLink(*skillsDir, clean, s.name, s.target); !st) return st;
  }
  // Runs after the links are in place; names in discovered are skipped, so this pass touches only
  // names that no usable root supplied.
  return removeStaleSkillLinks(*skillsDir, clean, discovered);
}

}  // namespace store
