#include "workbench/updates.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "connect/mcp_server.h"
#include "net/http.h"

// Build settings (empty: the program does not update itself).
#ifndef KOLVANE_UPDATE_FEED
#define KOLVANE_UPDATE_FEED ""
#endif
#ifndef KOLVANE_UPDATE_KEY
#define KOLVANE_UPDATE_KEY ""
#endif
#ifndef KOLVANE_APP_VERSION
#define KOLVANE_APP_VERSION ""
#endif

namespace workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFeedUnreadText = "更新清单没能读出来。";
constexpr std::string_view kFeedSignatureText = "更新清单的签名不对。";
constexpr std::string_view kFeedBrokenText = "更新清单无法读取。";
constexpr std::string_view kArchiveUnreadText = "更新包没能下载。";
constexpr std::string_view kArchiveTooLargeText = "更新包太大。";
constexpr std::string_view kArchiveHashText = "更新包的校验值不对。";
constexpr std::string_view kArchiveBrokenText = "更新包无法解开。";
constexpr std::string_view kArchivePathText = "更新包里有不安全的路径。";
constexpr std::string_view kStageFailedText = "更新没能放好。";
constexpr std::string_view kNothingStagedText = "没有准备好的更新。";

base::Error fail(std::string_view text) { return base::Error(std::string(text)); }

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// White space anywhere is skipped: `openssl base64` wraps its output at 64 characters.
std::string decodeBase64(std::string_view text) {
  std::string in;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') in.push_back(c);
  if (in.empty() || in.size() % 4 != 0) return {};
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// https anywhere, or http to a loopback host.
bool feedAddress(std::string_view url) { return connectors::httpsServer(url) || connectors::allowedAuthURL(url); }

net::Request getRequest(const std::string& url, const feedLimits& l, size_t maxBody) {
  net::Request r;
  r.url = url;
  r.limits.connect = l.connect;
  r.limits.tls = l.connect;
  r.limits.headers = l.stall;
  r.limits.stall = l.stall;
  r.maxBody = maxBody;
  return r;
}

base::Result<std::string> fetchSmall(const base::Context& ctx, const net::Client& client, const std::string& url,
                                     const feedLimits& l, size_t cap) {
  auto resp = client.Do(ctx, getRequest(url, l, cap));
  if (!resp || resp->head.status != 200 || resp->truncated) return base::Fail(fail(kFeedUnreadText));
  return std::move(resp->body);
}

// Leading numbers of a version ("1.2.10" → 1, 2, 10); anything after a "-" or "+" is ignored.
bool versionParts(std::string_view v, std::vector<long>& out) {
  std::string s = trimmed(v);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  s = s.substr(0, s.find_first_of("-+"));
  if (s.empty()) return false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t dot = s.find('.', i);
    std::string part = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    out.push_back(std::stol(part));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return true;
}

bool usableVersion(std::string_view version) {
  std::vector<long> parts;
  return versionParts(version, parts);
}

std::string archiveAddress(const std::string& feed, const std::string& archive) {
  if (archive.find("://") != std::string::npos) return archive;
  if (archive.empty() || archive[0] == '/') return {};
  size_t slash = feed.rfind('/');
  return feed.substr(0, slash + 1) + archive;
}

struct manifest {
  std::string version, archive, sha256;
  int64_t size = -1;
};

base::Result<manifest> parseManifest(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return base::Fail(fail(kFeedBrokenText));
  manifest m;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.version = trimmed(str("version"));
  m.archive = trimmed(str("archive"));
  m.sha256 = base::utf8::ToLower(trimmed(str("sha256")));
  if (auto it = j->find("size"); it != j->end() && it->is_number_integer()) m.size = it->get<int64_t>();
  if (m.version.empty() || m.archive.empty() || m.sha256.size() != 64 ||
      m.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return base::Fail(fail(kFeedBrokenText));
  return m;
}

// Downloads into file, hashing as it goes; the archive's size is capped.
base::Result<std::string> download(const base::Context& ctx, const std::string& url, const fs::path& file,
                                   const feedLimits& l, int64_t announced,
                                   const std::function<void(int64_t, int64_t)>& progress) {
  net::Client client;
  auto stream = client.Open(ctx, getRequest(url, l, l.maxArchive));
  if (!stream || (*stream)->Head().status != 200) return base::Fail(fail(kArchiveUnreadText));
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
  if (!out) return base::Fail(fail(kStageFailedText));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 << 10);
  int64_t done = 0;
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) return base::Fail(fail(kArchiveUnreadText));
    if (*n == 0) break;
    done += static_cast<int64_t>(*n);
    if (static_cast<size_t>(done) > l.maxArchive || (announced >= 0 && done > announced))
      return base::Fail(fail(kArchiveTooLargeText));
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (std::fwrite(buf.data(), 1, *n, out.get()) != *n) return base::Fail(fail(kStageFailedText));
    if (progress) progress(done, announced);
  }
  if (std::fflush(out.get()) != 0) return base::Fail(fail(kStageFailedText));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  return hex(sum, len);
}

base::Time later(const base::Time& t, std::chrono::system_clock::duration d) { return base::Time::FromSys(t.ToSys() + d); }

fs::path selfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

// ---- Phases and the frame ----

std::string_view updateStatusText(int phase) {
  switch (phase) {
    case updateChecking: return "正在检查更新";
    case updateCurrent: return "已是最新版本";
    case updateDownloading: return "正在下载更新";
    case updateReady: return "重新启动以更新";
    case updateFailed: return "没能检查更新";
    case updateUnavailable: return "这个版本不会自己更新";
    default: return {};
  }
}

std::string runningVersion() {
  std::string v = trimmed(KOLVANE_APP_VERSION);
  return v.empty() ? std::string(kDefaultVersion) : v;
}

std::shared_ptr<updateSource> updateSourceInUse = std::make_shared<feedUpdateSource>(buildFeedConfig());

std::function<base::Status()> updateRelaunch = [] {
  fs::path dir = selfDir();
  if (dir.empty()) return base::Status(base::Fail(fail(kNothingStagedText)));
  fs::path exe = fs::read_symlink("/proc/self/exe").filename();
  if (auto st = swapInStaged(dir); !st) return st;
  // The new program takes this process's place with the same arguments.
  std::string cmdline;
  if (std::ifstream in("/proc/self/cmdline", std::ios::binary); in) cmdline.assign(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  for (size_t i = 0; i < cmdline.size();) {
    size_t end = cmdline.find('\0', i);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(i, end - i));
    i = end + 1;
  }
  std::string program = (dir / exe).string();
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return base::Status(base::Fail(base::ErrnoError("execv", program, errno)));
};

namespace {

updateShared& box(App& app) {
  if (!app.updateBox) app.updateBox = std::make_shared<updateShared>();
  return *app.updateBox;
}

void enqueueUpdate(const std::shared_ptr<updateShared>& shared, updateNote note) {
  std::lock_guard lk(shared->updateMu);
  shared->updateNotes.push_back(note);
}

// The check, on its own task.
void runUpdate(int64_t gen, std::shared_ptr<updateSource> source, std::shared_ptr<updateShared> shared,
               const base::Context& ctx) {
  auto offer = source->Check(ctx);
  if (!offer) {
    base::LogCause("更新", offer.error().message);
    enqueueUpdate(shared, {gen, updateFailed});
    return;
  }
  if (offer->Version.empty() || !offer->Install) {
    enqueueUpdate(shared, {gen, updateCurrent});
    return;
  }
  enqueueUpdate(shared, {gen, updateDownloading});
  if (auto st = offer->Install(ctx, nullptr); !st) {
    base::LogCause("更新", st.error().message);
    enqueueUpdate(shared, {gen, updateFailed});
    return;
  }
  enqueueUpdate(shared, {gen, updateReady});
}

bool sourceEnabled() { return updateSourceInUse && updateSourceInUse->Enabled(); }

}  // namespace

void takeUpdate(App& app, FrameServices& frame) {
  std::vector<updateNote> notes;
  {
    auto& b = box(app);
    std::lock_guard lk(b.updateMu);
    notes.swap(b.updateNotes);
  }
  bool ended = false;
  for (const auto& n : notes) {
    if (n.gen != app.updateGen) continue;
    app.updatePhase = n.phase;
    if (n.phase == updateDownloading) app.updateBusy = true;
    if (n.phase == updateCurrent || n.phase == updateReady || n.phase == updateFailed) {
      app.updateBusy = false;
      app.updateChecked = frame.Now();
      app.updateNext = later(frame.Now(), kUpdateInterval);
      ended = true;
    }
  }
  if (ended) {
    if (app.persistSettings()) app.settingsNotice.clear();
    else app.settingsNotice = std::string(kWriteFailedText);
  }
}

void startUpdateCheck(App& app, FrameServices& frame) {
  if (app.updateBusy) return;
  if (!sourceEnabled()) {
    app.updatePhase = updateUnavailable;
    return;
  }
  app.updateBusy = true;
  app.updatePhase = updateChecking;
  int64_t gen = ++app.updateGen;
  app.updateNext = later(frame.Now(), kUpdateInterval);
  auto source = updateSourceInUse;
  auto shared = (box(app), app.updateBox);
  bool started = app.tasks.Start(
      [gen, source, shared](const base::Context& ctx) { runUpdate(gen, source, shared, ctx); });
  if (!started) {
    app.updateBusy = false;
    app.updatePhase = updateFailed;
  }
}

void pollUpdate(App& app, FrameServices& frame) {
  takeUpdate(app, frame);
  if (!sourceEnabled()) {
    app.updateBusy = false;
    app.updatePhase = updateUnavailable;
    return;
  }
  base::Time now = frame.Now();
  if (!app.updateLaunched) {
    app.updateLaunched = true;
    startUpdateCheck(app, frame);
  } else if (!app.updateBusy && app.updatePhase != updateReady && !app.updateNext.IsZero() && !(now < app.updateNext)) {
    startUpdateCheck(app, frame);
  }
  if (app.updateBusy) {
    frame.RequestFrame(std::chrono::milliseconds(100));
  } else if (app.updatePhase != updateReady && !app.updateNext.IsZero()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(app.updateNext.ToSys() - now.ToSys());
    frame.RequestFrame(wait.count() > 0 ? wait : std::chrono::milliseconds(0));
  }
}

void requestUpdateCheck(App& app, FrameServices& frame) {
  if (!sourceEnabled()) {
    app.updatePhase = updateUnavailable;
    return;
  }
  if (!app.updateBusy) startUpdateCheck(app, frame);
}

void restartToUpdate(App& app) {
  if (!updateRelaunch) return;
  if (auto st = updateRelaunch(); !st) {
    base::LogCause("更新", st.error().message);
    app.updatePhase = updateFailed;
  }
}

// ---- The feed ----

fs::path stagingDir(const fs::path& installDir) {
  return installDir.parent_path() / ("." + installDir.filename().string() + ".update");
}
fs::path previousDir(const fs::path& installDir) {
  return installDir.parent_path() / ("." + installDir.filename().string() + ".previous");
}

bool packageManaged(const fs::path& installDir) {
  std::string d = installDir.lexically_normal().string();
  return d == "/usr" || d.rfind("/usr/", 0) == 0;
}

feedConfig buildFeedConfig() {
  feedConfig c;
  c.feedURL = trimmed(KOLVANE_UPDATE_FEED);
  c.publicKey = trimmed(KOLVANE_UPDATE_KEY);
  c.installDir = selfDir();
  // Not runningVersion: its stand-in for a missing version must never be compared with a feed.
  c.running = trimmed(KOLVANE_APP_VERSION);
  return c;
}

bool feedUpdateSource::Enabled() {
  // Without a version of its own every release would look new, and the same one would be
  // installed again at every check.
  return !config_.feedURL.empty() && !config_.publicKey.empty() && feedAddress(config_.feedURL) &&
         !config_.installDir.empty() && !packageManaged(config_.installDir) && usableVersion(config_.running);
}

bool versionNewer(std::string_view candidate, std::string_view running) {
  std::vector<long> a, b;
  if (!versionParts(candidate, a) || !versionParts(running, b)) return false;
  size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

bool verifyEd25519(std::string_view publicKeyBase64, std::string_view message, std::string_view signatureBase64) {
  std::string key = decodeBase64(publicKeyBase64), sig = decodeBase64(signatureBase64);
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

base::Result<updateOffer> feedUpdateSource::Check(const base::Context& parent) {
  if (!Enabled()) return updateOffer{};
  base::Context ctx = parent.WithTimeout(config_.limits.check);
  net::Client client;
  auto text = fetchSmall(ctx, client, config_.feedURL, config_.limits, config_.limits.maxManifest);
  if (!text) return base::Fail(text.error());
  auto sig = fetchSmall(ctx, client, config_.feedURL + ".sig", config_.limits, 4096);
  ctx.Cancel();
  if (!sig) return base::Fail(sig.error());
  // Nothing of the manifest is read before its signature holds.
  if (!verifyEd25519(config_.publicKey, *text, *sig)) return base::Fail(fail(kFeedSignatureText));
  auto m = parseManifest(*text);
  if (!m) return base::Fail(m.error());
  if (!versionNewer(m->version, config_.running)) return updateOffer{};
  std::string url = archiveAddress(config_.feedURL, m->archive);
  if (!feedAddress(url)) return base::Fail(fail(kFeedBrokenText));
  updateOffer offer;
  offer.Version = m->version;
  feedConfig cfg = config_;
  manifest man = *m;
  offer.Install = [cfg, man, url](const base::Context& parentCtx,
                                  std::function<void(int64_t, int64_t)> progress) -> base::Status {
    base::Context ictx = parentCtx.WithTimeout(cfg.limits.install);
    fs::path staged = stagingDir(cfg.installDir);
    fs::path file = staged.string() + ".download";
    fs::path part = staged.string() + ".part";
    std::error_code ec;
    fs::remove_all(part, ec);
    fs::remove(file, ec);
    auto cleanup = [&] {
      std::error_code e;
      fs::remove(file, e);
      fs::remove_all(part, e);
    };
    auto sum = download(ictx, url, file, cfg.limits, man.size, progress);
    ictx.Cancel();
    if (!sum) {
      cleanup();
      return base::Fail(sum.error());
    }
    if (*sum != man.sha256 || (man.size >= 0 && static_cast<int64_t>(fs::file_size(file, ec)) != man.size)) {
      cleanup();
      return base::Fail(fail(kArchiveHashText));
    }
    if (auto st = unpackArchive(file, part, cfg.limits.maxUnpacked, cfg.limits.maxEntries); !st) {
      cleanup();
      return st;
    }
    fs::remove(file, ec);
    fs::remove_all(staged, ec);
    fs::rename(part, staged, ec);
    if (ec) {
      cleanup();
      return base::Fail(fail(kStageFailedText));
    }
    return base::Ok();
  };
  return offer;
}

// ---- Unpacking ----

namespace {

// A relative path of plain names: no root, no "..", no empty or "." names in the middle.
std::optional<fs::path> safeEntry(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return fs::path();
  if (name[0] == '/' || name.find('\\') != std::string::npos) return std::nullopt;
  fs::path out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t slash = name.find('/', i);
    std::string part = name.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    out /= part;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}

std::optional<uint64_t> octal(const char* p, size_t n) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  if (i < n && p[i] != '\0' && p[i] != ' ') return std::nullopt;
  return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The "path" record of a pax header, when there is one.
std::string paxPath(const std::string& data) {
  size_t i = 0;
  while (i < data.size()) {
    size_t sp = data.find(' ', i);
    if (sp == std::string::npos) break;
    size_t len = std::strtoul(data.c_str() + i, nullptr, 10);
    if (len == 0 || i + len > data.size()) break;
    std::string rec = data.substr(sp + 1, i + len - sp - 2);
    if (rec.rfind("path=", 0) == 0) return rec.substr(5);
    i += len;
  }
  return {};
}

}  // namespace

base::Status unpackArchive(const fs::path& archive, const fs::path& dest, uint64_t maxBytes, size_t maxEntries) {
  std::error_code ec;
  if (fs::exists(dest, ec) || !fs::create_directories(dest, ec)) return base::Fail(fail(kStageFailedText));
  auto bad = [&](std::string_view text) {
    std::error_code e;
    fs::remove_all(dest, e);
    return base::Status(base::Fail(fail(text)));
  };
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(gzopen(archive.c_str(), "rb"), gzclose);
  if (!gz) return bad(kArchiveBrokenText);
  auto readExact = [&](char* buf, size_t n) { return gzread(gz.get(), buf, static_cast<unsigned>(n)) == static_cast<int>(n); };
  auto readData = [&](uint64_t size, std::string* keep, std::ofstream* out) {
    char block[512];
    for (uint64_t left = size; left > 0;) {
      if (!readExact(block, 512)) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, 512));
      if (keep) keep->append(block, take);
      if (out && !out->write(block, static_cast<std::streamsize>(take))) return false;
      left -= take;
    }
    return true;
  };
  std::string longName;
  bool any = false;
  size_t entries = 0;
  uint64_t written = 0;
  for (;;) {
    char h[512];
    if (!readExact(h, 512)) return bad(kArchiveBrokenText);
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    // Every header counts, names and pax records included: each one is work to read.
    if (++entries > maxEntries) return bad(kArchiveTooLargeText);
    auto size = octal(h + 124, 12);
    auto mode = octal(h + 100, 8);
    if (!size || !mode || *size > (uint64_t(8) << 30)) return bad(kArchiveBrokenText);
    char type = h[156];
    std::string name = field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (type == 'L' || type == 'x') {
      std::string data;
      if (*size > (1 << 20) || !readData(*size, &data, nullptr)) return bad(kArchiveBrokenText);
      longName = type == 'L' ? data.substr(0, strnlen(data.c_str(), data.size())) : paxPath(data);
      continue;
    }
    if (type == 'g') {
      if (!readData(*size, nullptr, nullptr)) return bad(kArchiveBrokenText);
      continue;
    }
    if (!longName.empty()) name = std::exchange(longName, {});
    auto rel = safeEntry(name);
    if (!rel) return bad(kArchivePathText);
    if (type == '5') {
      if (!rel->empty()) fs::create_directories(dest / *rel, ec);
      if (ec) return bad(kStageFailedText);
      continue;
    }
    // Only plain files and folders: a link or a device could point outside the folder.
    if ((type != '0' && type != '\0') || rel->empty()) return bad(kArchivePathText);
    // Checked before anything of the entry is written.
    if (*size > maxBytes - written) return bad(kArchiveTooLargeText);
    written += *size;
    fs::path target = dest / *rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec || fs::exists(fs::symlink_status(target, ec))) return bad(kArchivePathText);
    std::ofstream out(target, std::ios::binary);
    if (!out || !readData(*size, nullptr, &out)) return bad(kArchiveBrokenText);
    out.close();
    fs::permissions(target, static_cast<fs::perms>(*mode & 0755), ec);
    any = true;
  }
  if (!any) return bad(kArchiveBrokenText);
  return base::Ok();
}

base::Status swapInStaged(const fs::path& installDir) {
  fs::path staged = stagingDir(installDir), previous = previousDir(installDir);
  std::error_code ec;
  if (!fs::is_directory(staged, ec)) return base::Fail(fail(kNothingStagedText));
  fs::remove_all(previous, ec);
  fs::rename(installDir, previous, ec);
  if (ec) return base::Fail(fail(kStageFailedText));
  fs::rename(staged, installDir, ec);
  if (ec) {
    std::error_code back;
    fs::rename(previous, installDir, back);
    return base::Fail(fail(kStageFailedText));
  }
  return base::Ok();
}

}  // namespace workbench
