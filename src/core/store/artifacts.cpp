/*
 * Builds the paths of artifact folders and lists, reads and writes the files in them. Reads and
 * writes first pass the name through artifactPath, which refuses an unsafe one before the disk is
 * touched; listing applies the same name check to the entries it finds. Listing and reading
 * resolve links relative to an open folder descriptor, so a link leading outside counts as absent,
 * while writes hand the full path to writeAtomic. No state is kept between calls, and only the
 * writers create a folder.
 */
#include "store/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/beneath.h"
#include "base/utf8.h"
#include "store/disk.h"

namespace store {
namespace {

using base::Fail;

// The id becomes one path element, so checkID must pass before the join; an id like "a/b" would
// otherwise add a level.
base::Result<fs::path> folderUnder(const fs::path& root, std::string_view top, std::string_view id,
                                   std::string_view leaf) {
  if (auto s = checkRoot(root); !s) return Fail(s.error());
  if (auto s = checkID(id); !s) return Fail(s.error());
  return root / std::string(top) / std::string(id) / std::string(leaf);
}

// Looks only at the last path element, so a dot in a folder name does not count. "PHOTO.JPG" gives
// ".jpg", "odd." gives "." and "README" gives an empty string.
std::string extension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  return base::utf8::ToLower(base.substr(dot));
}

// Kinds whose content is shown as text when it is text.
bool textKind(std::string_view name) {
  std::string ext = extension(name);
  // These two are named because ArtifactKind puts them in one kind with .pdf and .docx, which must
  // not be read as text. Extensions it does not know, such as .csv, are tried as text below.
  if (ext == ".md" || ext == ".txt") return true;
  return ArtifactKind(name) == "文件";
}

base::Result<fs::path> artifactPath(const fs::path& folder, std::string_view name) {
  auto bad = [] { return Fail(std::string(kArtifactBadNameText), base::ErrorKind::Invalid); };
  if (!safeArtifactName(name)) return bad();
  if (folder.empty()) return Fail(std::string(kArtifactNoFolderText), base::ErrorKind::Invalid);
  fs::path p = folder / std::string(name);
  // A second barrier behind the name check, on spelling alone: the joined path must still lie
  // below the folder. Links are invisible here; OpenBeneath deals with them when reading.
  fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  std::string r = rel.generic_string();
  if (r.empty() || r == ".." || r.rfind("../", 0) == 0) return bad();
  return p;
}

base::Status writeBinaryArtifact(const fs::path& folder, std::string_view name, std::string_view bytes,
                                 size_t limit) {
  auto path = artifactPath(folder, name);
  if (!path) return Fail(path.error());
  // The size checks come before MkdirAll, so refused content leaves no new folder behind. Exactly
  // limit bytes are still accepted.
  if (bytes.empty()) return Fail(std::string(kArtifactEmptyText), base::ErrorKind::Invalid);
  if (bytes.size() > limit) return Fail(std::string(kArtifactTooBigText), base::ErrorKind::Invalid);
  if (!base::MkdirAll(folder, 0700) || !writeAtomic(*path, bytes, 0644))
    return Fail(std::string(kArtifactWriteFailedText));
  return base::Ok();
}

// Reads a text-kind artifact in chunks: keeps only what can be shown, but checks all of it for
// zero bytes and UTF-8.
struct TextRead {
  std::string head;  // the first kArtifactTextLimit + 4 bytes
  size_t total = 0;
  bool text = true;
};

// A failed read is an error, but content that is not text is a normal result with text false; head
// and total then cover only what was read so far.
base::Result<TextRead> readTextArtifact(int fd, const fs::path& path) {
  TextRead r;
  std::string carry;  // the start of a character split by the chunk boundary
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    r.total += chunk.size();
    // The bytes past the limit let ReadArtifact look at head[kArtifactTextLimit] when it searches
    // for a character boundary.
    size_t keep = kArtifactTextLimit + 4;
    if (r.head.size() < keep) r.head.append(chunk.substr(0, keep - r.head.size()));
    // A zero byte is valid UTF-8, so the check further down would let it through.
    if (chunk.find('\0') != std::string_view::npos) {
      r.text = false;
      return r;
    }
    // A full chunk of 65,536 bytes holds 21,845 three-byte characters and one byte of the next.
    // That byte is carried over and put in front of the next chunk, so the character is judged
    // whole.
    std::string joined = carry + std::string(chunk);
    size_t ok = base::utf8::ValidPrefix(joined);
    std::string_view rest = std::string_view(joined).substr(ok);
    if (!rest.empty() && !base::utf8::IncompleteSequence(rest)) {
      r.text = false;
      return r;
    }
    carry.assign(rest);
  }
  // The file ended in the middle of a character.
  if (!carry.empty()) r.text = false;
  return r;
}

}  // namespace

base::Result<fs::path> BotArtifactDir(const fs::path& root, std::string_view botID) {
  return folderUnder(root, "bots", botID, "artifacts");
}

base::Result<fs::path> ThreadArtifactDir(const fs::path& root, std::string_view threadID) {
  return folderUnder(root, "threads", threadID, "artifacts");
}

base::Result<fs::path> BotChromeProfile(const fs::path& root, std::string_view botID) {
  return folderUnder(root, "bots", botID, "chrome-profile");
}

std::string ArtifactKind(std::string_view name) {
  std::string ext = extension(name);
  if (ext == ".md" || ext == ".txt" || ext == ".pdf" || ext == ".doc" || ext == ".docx") return "文档";
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp") return "图片";
  if (ext == ".mp4" || ext == ".mov" || ext == ".webm") return "视频";
  if (ext == ".ppt" || ext == ".pptx") return "演示文稿";
  // textKind compares against this exact word, so changing it also changes which files
  // ReadArtifact opens as text.
  return "文件";
}

bool safeArtifactName(std::string_view name) {
  // The empty test must come first, as name[0] needs a character. The dot rule covers "." and ".."
  // as well as hidden files.
  if (name.empty() || name[0] == '.') return false;
  if (base::utf8::TrimSpace(name).size() != name.size()) return false;
  // No control character (C0, DEL, C1): the listing shows one name per line.
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 characters are two bytes in UTF-8, C2 80 to C2 9F: U+0085 is C2 85 and is refused, while
    // C2 A0 passes this test.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  // Holding no separator, the name is its own last path element.
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

base::Result<std::vector<Artifact>> ListArtifacts(const fs::path& folder) {
  std::vector<Artifact> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(base::ErrnoError("open", folder.string(), errno));
  }
  // The descriptor belongs to d and is closed by closedir, so it must not be closed separately.
  int dfd = ::dirfd(d);
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !safeArtifactName(name)) continue;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    // O_PATH resolves the link without opening its target for reading, so a link to a FIFO cannot
    // block the listing.
    if (S_ISLNK(st.st_mode)) {
      // A link is an artifact only while it stays inside the folder (a dangling one still lists).
      auto target = base::OpenBeneath(dfd, name, O_PATH, 0, base::Links::StayBeneath);
      if (!target && base::IsEscape(target.error())) continue;
    }
    out.push_back({name, ArtifactKind(name)});
  }
  ::closedir(d);
  // A listing that broke off is reported as an error; the entries gathered so far are dropped.
  if (err != 0) return Fail(base::ErrnoError("read", folder.string(), err));
  std::sort(out.begin(), out.end(), [](const Artifact& a, const Artifact& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> ReadArtifact(const fs::path& folder, std::string_view name) {
  auto path = artifactPath(folder, name);
  if (!path) return Fail(path.error());
  auto missing = [] { return Fail(std::string(kArtifactMissingText), base::ErrorKind::NotFound); };
  int dfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return missing();
    return Fail(base::ErrnoError("open", path->string(), errno));
  }
  base::Fd dir(dfd);
  // O_NONBLOCK: a FIFO put into the folder must not hang the reader.
  auto f = base::OpenBeneath(dir.Get(), name, O_RDONLY | O_NONBLOCK, 0, base::Links::StayBeneath);
  if (!f) {
    // An escaping link gets the same answer as a missing file, in line with ListArtifacts leaving
    // it out.
    if (f.error().code == ENOENT || base::IsEscape(f.error())) return missing();
    return Fail(base::ErrnoError("open", path->string(), f.error().code));
  }
  struct stat st;
  if (::fstat(f->Get(), &st) != 0) return Fail(base::ErrnoError("stat", path->string(), errno));
  // Opening a folder read-only succeeds, so it has to be turned away here, as do FIFOs and devices
  // on the next line.
  if (S_ISDIR(st.st_mode)) return Fail(base::ErrnoError("read", path->string(), EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(base::ErrnoError("read", path->string(), EINVAL));

  std::string kind = ArtifactKind(name);
  std::string notText = "这是一份" + kind + "，不能按文本打开。";
  // Reached only after the file was opened, so a missing picture is reported as missing. The
  // sentence is returned as a successful result, not as an error.
  if (!textKind(name)) return notText;
  auto r = readTextArtifact(f->Get(), *path);
  if (!r) return Fail(r.error());
  if (!r->text) return notText;
  // total decides, not head.size(), because head can run up to four bytes past the limit.
  if (r->total <= kArtifactTextLimit) return std::move(r->head);
  // Cut at a character boundary so the text stays valid UTF-8.
  size_t cut = kArtifactTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(r->head[cut]) & 0xC0) == 0x80) --cut;
  // With 6,667 three-byte characters (20,001 bytes), head[20000] and head[19999] are continuation
  // bytes, so cut steps back to 19,998. The ellipsis comes on top of the limit.
  return r->head.substr(0, cut) + "…";
}

base::Status WriteArtifact(const fs::path& folder, std::string_view name, std::string_view text) {
  auto path = artifactPath(folder, name);
  if (!path) return Fail(path.error());
  if (base::utf8::TrimSpace(text).empty()) return Fail(std::string(kArtifactEmptyText), base::ErrorKind::Invalid);
  // Too long a text is refused rather than cut; the limit matches the one in ReadArtifact, so
  // accepted text is short enough to be read back without a cut.
  if (text.size() > kArtifactTextLimit) return Fail(std::string(kArtifactTooLongText), base::ErrorKind::Invalid);
  // Here the cause of a failure is passed on, whereas writeBinaryArtifact replaces it with one
  // fixed sentence.
  if (auto s = base::MkdirAll(folder, 0700); !s) return s;
  return writeAtomic(*path, text, 0644);
}

base::Status WriteBinaryArtifact(const fs::path& folder, std::string_view name, std::string_view bytes) {
  return writeBinaryArtifact(folder, name, bytes, kArtifactImageLimit);
}

// Differs from WriteBinaryArtifact only in the limit, 64 MiB instead of 8 MiB; neither compares
// the extension with the content.
base::Status WriteVideoArtifact(const fs::path& folder, std::string_view name, std::string_view bytes) {
  return writeBinaryArtifact(folder, name, bytes, kArtifactVideoLimit);
}

}  // namespace store
