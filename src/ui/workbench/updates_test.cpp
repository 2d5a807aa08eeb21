// The update check's phases with a stand-in source, and the feed against a local server whose
// manifest is signed by a key each test makes: staging, refusals, and a server that never answers.
#include "workbench/updates.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "testing/support.h"
#include "testing/workbench_harness.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer needs one byte more than the text. The returned count leaves the NUL out, and the
// resize drops it. A 32-byte key gives 44 characters, a 64-byte signature 88.
std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Hashes in one call and writes lower-case hex, high half of each byte first, so the 32 bytes
// become 64 characters.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}

// An Ed25519 key pair made for one test.
class SigningKey {
 public:
  // EVP_PKEY_keygen allocates the key because key_ starts as null. This object owns it until the
  // destructor frees it, so a SigningKey is passed by reference, as Publish does.
  SigningKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string Public() const {
    std::string raw(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return b64(raw);
  }
  // Ed25519 signs the whole message in one step and hashes inside the scheme, so the digest
  // argument stays null and there is no separate update call. The 64 raw bytes come back as
  // base64, the form the feed serves.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    size_t len = 64;
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return b64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// One archive member. The type is the ustar flag: '0' a file, '5' a directory, '2' a symbolic
// link, '3' a character device. For a link, bytes holds the target; for directories and devices
// makeTarGz ignores it.
struct TarEntry {
  std::string name;
  std::string bytes;
  char type = '0';
  unsigned mode = 0644;
};

// A gzip-compressed ustar archive, written by hand so that unsafe entries can be made too.
std::string makeTarGz(const fs::path& dir, const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    // The header starts as zeros, so fields not written below, and the ends of short names, are
    // already NUL.
    char h[512] = {};
    std::strncpy(h, e.name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Only regular files carry data, so other types must state size 0 or a reader would skip
    // blocks that are not there. Sizes are 11 octal digits: 70000 bytes becomes 00000210560.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.type == '0' ? e.bytes.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    // The checksum is defined over the header with its own eight bytes read as spaces, so they are
    // filled before the sum is taken.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    if (e.type == '2') std::strncpy(h + 157, e.bytes.c_str(), 100);
    // The literal is split so that the zeros after the NUL are not read as part of the octal
    // escape. Eight bytes are copied: the five letters, the NUL and the version "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Writes six octal digits and a NUL over the first seven bytes; the eighth keeps its space,
    // which is the usual layout of this field. The largest possible sum, 512 times 255, still fits
    // in six digits.
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    if (e.type == '0') {
      tar += e.bytes;
      // Pads the data to a whole 512-byte block. 70000 bytes leave 368 in the last block, so 144
      // zeros follow; the outer remainder turns 512 into 0 for empty data or an exact multiple.
      tar.append((512 - e.bytes.size() % 512) % 512, '\0');
    }
  }
  // Two blocks of zeros mark the end of a tar archive.
  tar.append(1024, '\0');
  fs::path file = dir / "archive.tar.gz";
  gzFile gz = gzopen(file.c_str(), "wb");
  gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size()));
  // Closing flushes the last compressed data and the gzip trailer, so the file can be read back
  // only after this. Every call with the same dir overwrites the same file, which is why callers
  // keep the returned bytes.
  gzclose(gz);
  return testing_support::ReadFile(file);
}

// The feed: the manifest, its signature and the archive; or a server that never answers.
class FeedServer {
 public:
  // One handler answers every GET, on the server's own threads. The constructor returns only once
  // the server is running, so a test can send its request at once.
  FeedServer() {
    srv_.Get(R"(/(.*))", [this](const httplib::Request& q, httplib::Response& r) {
      // A hanging request holds its connection open without sending a byte until the destructor
      // sets stopping_. The flag is atomic because it is read here before the lock is taken.
      if (hang_) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_; });
        return;
      }
      // Tests replace files from their own thread while the server runs, so every access to files_
      // holds mu_.
      std::lock_guard lk(mu_);
      auto it = files_.find(q.path);
      if (it == files_.end()) {
        r.status = 404;
        return;
      }
      r.set_content(it->second, "application/octet-stream");
    });
    // The system picks a free port, so tests running side by side do not collide. Binding before
    // the thread starts means port_ is settled before Base() can be called.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Hanging handlers are released before the server is stopped: the listening thread ends only
  // after its handlers return, so joining it first would wait forever.
  ~FeedServer() {
    {
      std::lock_guard lk(mu_);
      // Set under the mutex so that a handler between testing the condition and going to sleep
      // cannot miss the wake-up.
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, std::string bytes) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(bytes);
  }
  void Hang() { hang_ = true; }
  // Serves a signed manifest for version naming archive, whose hash is of hashOf.
  void Publish(const SigningKey& key, const std::string& version, const std::string& archive,
               const std::string& hashOf) {
    // Hash and size both describe hashOf. Passing something other than the archive gives a
    // correctly signed manifest that does not match the bytes served.
    std::string manifest = R"({"version":")" + version + R"(","archive":"kolvane.tar.gz","sha256":")" +
                           sha256(hashOf) + R"(","size":)" + std::to_string(hashOf.size()) + "}";
    Set("/feed.json", manifest);
    // The signature covers the exact manifest bytes, so any change to the served text, even in
    // spacing, needs a new signature.
    Set("/feed.json.sig", key.Sign(manifest));
    Set("/kolvane.tar.gz", archive);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> hang_{false};
  // Keyed by the request path with its leading slash, such as /feed.json; a path not found here
  // answers 404.
  std::map<std::string, std::string> files_;
};

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation sits two levels below the temporary folder, so the folders placed beside
    // it, and entries that climb out of them, still land inside that folder and can be looked for.
    install = dir / "opt" / "kolvane";
    fs::create_directories(install);
    testing_support::WriteFile(install / "kolvane", "old program");
  }
  // A working configuration that tests then alter in one respect. The limits are cut to a few
  // seconds or less so that failing cases end quickly. The feed is plain http on the loopback
  // address, which the source accepts, unlike http to another host.
  feedConfig config(const std::string& running = "1.0.0") {
    feedConfig c;
    c.feedURL = server.Base() + "/feed.json";
    c.publicKey = key.Public();
    c.installDir = install;
    c.running = running;
    c.limits.connect = std::chrono::milliseconds(2000);
    c.limits.stall = std::chrono::milliseconds(300);
    c.limits.check = std::chrono::milliseconds(3000);
    c.limits.install = std::chrono::milliseconds(3000);
    return c;
  }
  // Nothing staged and nothing half-written beside the installation.
  void expectNothingStaged() {
    EXPECT_FALSE(fs::exists(stagingDir(install)));
    // The two suffixes are the names an install uses for its unfinished work, so a refusal has to
    // clear these as well as the staging folder itself.
    EXPECT_FALSE(fs::exists(stagingDir(install).string() + ".part"));
    EXPECT_FALSE(fs::exists(stagingDir(install).string() + ".download"));
    EXPECT_EQ(testing_support::ReadFile(install / "kolvane"), "old program");
  }

  TempDir dir;
  // Archives are built here rather than in dir, which keeps them away from the folders whose
  // contents are checked.
  TempDir work;
  fs::path install;
  SigningKey key;
  FeedServer server;
};

// Walks the whole path in its required order: Check gives the offer, Install fills the staging
// folder, and swapInStaged moves it into place. The running program stays untouched until the last
// step.
TEST_F(Feed, ANewerVersionIsStagedAsTheArchiveHoldsItAndSwappedIn) {
  // The "./" entry names the destination itself, as tar writes it when packing a folder from
  // inside, and must be accepted. The 70000-byte file spans many tar blocks and ends in a partly
  // filled one.
  std::vector<TarEntry> entries = {{"./", "", '5', 0755},
                                   {"kolvane", "new program", '0', 0755},
                                   {"lib/", "", '5', 0755},
                                   {"lib/data.txt", std::string(70000, 'x'), '0', 0644}};
  std::string archive = makeTarGz(work.path(), entries);
  server.Publish(key, "1.2.0", archive, archive);
  feedUpdateSource source(config());
  ASSERT_TRUE(source.Enabled());
  auto offer = source.Check(base::Context::Background());
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->Version, "1.2.0");
  ASSERT_TRUE(offer->Install);
  int64_t last = 0;
  auto st = offer->Install(base::Context::Background(), [&](int64_t done, int64_t) { last = done; });
  ASSERT_TRUE(st) << st.error().message;
  // Progress counts downloaded, compressed bytes, so the last report equals the archive's size and
  // not the unpacked size.
  EXPECT_EQ(last, static_cast<int64_t>(archive.size()));

  fs::path staged = stagingDir(install);
  EXPECT_EQ(testing_support::ReadFile(staged / "kolvane"), "new program");
  EXPECT_EQ(testing_support::ReadFile(staged / "lib" / "data.txt"), std::string(70000, 'x'));
  EXPECT_TRUE((fs::status(staged / "kolvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Counting all regular files shows that nothing besides the two packed ones was left in the
  // staging folder.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(staged)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(fs::exists(staged.string() + ".download"));

  ASSERT_TRUE(swapInStaged(install));
  EXPECT_EQ(testing_support::ReadFile(install / "kolvane"), "new program");
  EXPECT_EQ(testing_support::ReadFile(previousDir(install) / "kolvane"), "old program");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(swapInStaged(install));  // nothing staged any more
}

// Being up to date is a successful result with an empty Version, not an error; callers tell the
// two apart by that.
TEST_F(Feed, TheSameOrAnOlderVersionOffersNothing) {
  std::string archive = makeTarGz(work.path(), {{"kolvane", "x"}});
  // A leading "v" and missing parts do not make a version newer: "v1.0" and "1" count as no newer
  // than 1.0.0, and neither does a pre-release of the same number.
  for (const char* v : {"1.0.0", "0.9.12", "v1.0", "1.0.0-beta", "1"}) {
    server.Publish(key, v, archive, archive);
    feedUpdateSource source(config("1.0.0"));
    auto offer = source.Check(base::Context::Background());
    ASSERT_TRUE(offer) << v;
    EXPECT_EQ(offer->Version, "") << v;
  }
  // Parts compare as numbers: 10 is above 9, although as text "1.0.10" sorts before "1.0.9".
  EXPECT_TRUE(versionNewer("1.0.10", "1.0.9"));
  EXPECT_TRUE(versionNewer("2", "1.9.9"));
  EXPECT_FALSE(versionNewer("garbage", "1.0.0"));
  expectNothingStaged();
}

TEST_F(Feed, RefusalsStageNothing) {
  SigningKey other;
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    // Rows that leave these out get false, so the archive's entries are then the only reason for
    // refusal.
    bool wrongKey = false, wrongHash = false;
  } cases[] = {
      {"wrong signature", {{"kolvane", "new"}}, true, false},
      {"wrong hash", {{"kolvane", "new"}}, false, true},
      {"parent entry", {{"kolvane", "new"}, {"../evil", "pwned"}}},
      {"nested parent entry", {{"lib/../../evil", "pwned"}}},
      {"absolute entry", {{"/tmp/kolvane-evil", "pwned"}}},
      {"link entry", {{"link", "/etc/passwd", '2'}}},
      {"device entry", {{"dev", "", '3'}}},
  };
  for (const auto& c : cases) {
    std::string archive = makeTarGz(work.path(), c.entries);
    const SigningKey& signer = c.wrongKey ? other : key;
    // The appended text changes both the hash and the size in the manifest, while the served
    // archive stays as built.
    server.Publish(signer, "2.0.0", archive, c.wrongHash ? archive + "tampered" : archive);
    feedUpdateSource source(config());
    auto offer = source.Check(base::Context::Background());
    // A refusal may come from Check or from Install, and either passes. An offer without Install
    // fails the test, since it would mean 2.0.0 was taken for not newer.
    if (offer && offer->Install) {
      // A null progress callback is allowed, so Install has to test it before calling it.
      auto st = offer->Install(base::Context::Background(), nullptr);
      EXPECT_FALSE(st) << c.what;
    } else {
      EXPECT_FALSE(offer) << c.what;
    }
    expectNothingStaged();
    // From a staging folder beside the installation, both "../evil" and "lib/../../evil" resolve
    // to this path; the next line looks one level higher.
    EXPECT_FALSE(fs::exists(dir / "opt" / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/kolvane-evil")) << c.what;
  }
}

TEST_F(Feed, AnArchiveOverTheCapIsRefused) {
  std::string archive = makeTarGz(work.path(), {{"kolvane", std::string(300000, 'z')}});
  server.Publish(key, "2.0.0", archive, archive);
  feedConfig c = config();
  // One byte below the real size, the tightest case that must fail. Check still gives an offer;
  // the refusal comes from Install.
  c.limits.maxArchive = archive.size() - 1;
  feedUpdateSource source(c);
  auto offer = source.Check(base::Context::Background());
  ASSERT_TRUE(offer && offer->Install);
  EXPECT_FALSE(offer->Install(base::Context::Background(), nullptr));
  expectNothingStaged();
}

// A small archive may unpack to far more than its download: the unpacked bytes and the number of
// entries have caps of their own.
TEST_F(Feed, AnArchiveThatUnpacksOverItsCapsIsRefused) {
  std::vector<TarEntry> many;
  for (int i = 0; i < 40; ++i) many.push_back({"f" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"bytes", {{"kolvane", "new"}, {"blob", std::string(3 << 20, '\0')}}},
      {"entries", many},
  };
  for (const auto& c : cases) {
    std::string archive = makeTarGz(work.path(), c.entries);
    server.Publish(key, "2.0.0", archive, archive);
    feedConfig cfg = config();
    // The two rows each break one cap: three MiB of zeros against one MiB unpacked, and 40 tiny
    // files against 30 entries.
    cfg.limits.maxArchive = 1 << 20;
    cfg.limits.maxUnpacked = 1 << 20;
    cfg.limits.maxEntries = 30;
    // Makes sure the archive passes the download cap, so that the refusal can only come from the
    // caps on unpacking.
    ASSERT_LT(archive.size(), cfg.limits.maxArchive) << c.what;
    feedUpdateSource source(cfg);
    auto offer = source.Check(base::Context::Background());
    ASSERT_TRUE(offer && offer->Install) << c.what;
    auto st = offer->Install(base::Context::Background(), nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, "更新包太大。") << c.what;
    expectNothingStaged();
  }
  // Exactly at both caps is fine.
  std::vector<TarEntry> fits(30, TarEntry{"", "y"});
  for (size_t i = 0; i < fits.size(); ++i) fits[i].name = "g" + std::to_string(i);
  // The other 29 files hold one byte each, so the total is 1048547 + 29 = 1048576 bytes, exactly
  // the cap, in exactly 30 entries.
  fits[0].bytes = std::string((1 << 20) - 29, 'y');
  std::string archive = makeTarGz(work.path(), fits);
  server.Publish(key, "2.0.0", archive, archive);
  feedConfig cfg = config();
  cfg.limits.maxUnpacked = 1 << 20;
  cfg.limits.maxEntries = 30;
  feedUpdateSource source(cfg);
  auto offer = source.Check(base::Context::Background());
  ASSERT_TRUE(offer && offer->Install);
  auto st = offer->Install(base::Context::Background(), nullptr);
  EXPECT_TRUE(st) << st.error().message;
}

// The signature as `openssl base64` writes it: 64 characters a line, each line ended.
TEST_F(Feed, AWrappedSignatureIsAccepted) {
  std::string archive = makeTarGz(work.path(), {{"kolvane", "new"}});
  server.Publish(key, "2.0.0", archive, archive);
  // Repeats the text Publish builds, byte for byte, because the signature made here must match the
  // manifest already being served.
  std::string manifest = R"({"version":"2.0.0","archive":"kolvane.tar.gz","sha256":")" + sha256(archive) +
                         R"(","size":)" + std::to_string(archive.size()) + "}";
  std::string sig = key.Sign(manifest);
  ASSERT_EQ(sig.size(), 88u);
  // Line feeds, carriage returns, spaces and tabs are covered, both between characters and at the
  // ends.
  for (std::string wrapped : {sig.substr(0, 64) + "\n" + sig.substr(64) + "\n",
                              sig.substr(0, 64) + "\r\n" + sig.substr(64) + "\r\n", " " + sig.substr(0, 30) + "\t" + sig.substr(30)}) {
    server.Set("/feed.json.sig", wrapped);
    feedUpdateSource source(config());
    auto offer = source.Check(base::Context::Background());
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ(offer->Version, "2.0.0");
  }
  // White space is skipped, not anything else.
  server.Set("/feed.json.sig", sig.substr(0, 64) + "*" + sig.substr(64));
  // The same signature with one foreign character inside must fail the check rather than have that
  // character dropped.
  EXPECT_FALSE(feedUpdateSource(config()).Check(base::Context::Background()));
  // A wrapped public key as well.
  feedConfig c = config();
  c.publicKey = c.publicKey.substr(0, 20) + "\n" + c.publicKey.substr(20) + "\n";
  // Puts the good signature back, so the wrapped key is the only thing under test.
  server.Set("/feed.json.sig", sig);
  auto offer = feedUpdateSource(c).Check(base::Context::Background());
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->Version, "2.0.0");
}

// The server accepts the request and sends nothing, so only the time limits in config() can end
// the check. The handler stays blocked until the fixture destroys the server.
TEST_F(Feed, AServerThatNeverAnswersEndsInAFailure) {
  server.Hang();
  feedUpdateSource source(config());
  auto offer = source.Check(base::Context::Background());
  EXPECT_FALSE(offer);
  expectNothingStaged();
}

TEST_F(Feed, UpdatingIsOffWithoutKeyOrFeedOrUnderThePackageManager) {
  // Enabled judges the settings alone and sends no request: "k" is no usable key, yet it passes
  // because it is not empty. The /usr rule compares whole path parts, so /usrlocal is not under
  // it.
  struct Case {
    std::string feed, key;
    fs::path dir;
    bool on;
  } cases[] = {
      {"https://updates.example.org/feed.json", "k", "/opt/kolvane", true},
      {"", "k", "/opt/kolvane", false},
      {"https://updates.example.org/feed.json", "", "/opt/kolvane", false},
      {"http://updates.example.org/feed.json", "k", "/opt/kolvane", false},
      {"https://updates.example.org/feed.json", "k", "/usr/lib/kolvane", false},
      {"https://updates.example.org/feed.json", "k", "/usr", false},
      {"https://updates.example.org/feed.json", "k", "/usrlocal/kolvane", true},
  };
  for (const auto& c : cases) {
    feedConfig cfg;
    cfg.feedURL = c.feed;
    cfg.publicKey = c.key;
    cfg.installDir = c.dir;
    cfg.running = "1.0.0";
    EXPECT_EQ(feedUpdateSource(cfg).Enabled(), c.on) << c.feed << " " << c.dir;
  }
  // This build has no feed configured.
  EXPECT_FALSE(feedUpdateSource(buildFeedConfig()).Enabled());
}

// Without a version of its own the updater cannot tell a newer release from the one it runs (it
// would install the same release again at every check): it stays off.
TEST_F(Feed, UpdatingIsOffWithoutAUsableVersion) {
  std::string archive = makeTarGz(work.path(), {{"kolvane", "new"}});
  // The feed offers a correctly signed 1.0.0, so the empty offers below come from the unusable
  // running version and not from a bad feed.
  server.Publish(key, "1.0.0", archive, archive);
  for (const char* v : {"", "  ", "garbage", "1..2", "v"}) {
    feedUpdateSource source(config(v));
    EXPECT_FALSE(source.Enabled()) << "'" << v << "'";
    // Check holds the rule by itself too: called while the source is disabled, it succeeds with an
    // empty offer.
    auto offer = source.Check(base::Context::Background());
    ASSERT_TRUE(offer) << v;
    EXPECT_EQ(offer->Version, "") << v;
  }
  EXPECT_TRUE(feedUpdateSource(config("1.0.0")).Enabled());
  expectNothingStaged();
}

// The build's version is the project's version in CMakeLists.txt (no setting overrides it here).
TEST(UpdateVersion, TheBuildTakesTheProjectsVersion) {
  std::string cmake = testing_support::ReadFile(testing_support::SourceDir() / "CMakeLists.txt");
  const std::string head = "project(kolvane VERSION ";
  size_t at = cmake.find(head);
  ASSERT_NE(at, std::string::npos) << "the project names no version";
  at += head.size();
  // The version runs up to the next space or closing bracket, whichever follows it in the project
  // line.
  std::string version = cmake.substr(at, cmake.find_first_of(" )", at) - at);
  EXPECT_EQ(buildFeedConfig().running, version);
  EXPECT_EQ(runningVersion(), version);
}

// ---- Phases ----

class FakeSource : public updateSource {
 public:
  // Counts the call before blocking, so a test can see a check that is still running. It ignores
  // its context, so only Release lets it finish. Tests set fail and version before the check
  // starts, since the check's task reads them.
  base::Result<updateOffer> Check(const base::Context&) override {
    ++checks;
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return open; });
    if (fail) return base::Fail("offline");
    updateOffer o;
    if (!version.empty()) {
      o.Version = version;
      // Captures this, so the source must outlive any offer it hands out.
      o.Install = [this](const base::Context&, std::function<void(int64_t, int64_t)>) {
        ++installs;
        return base::Status(base::Ok());
      };
    }
    return o;
  }
  bool Enabled() override { return enabled; }
  // The gate stays open afterwards, so later checks in the same test return at once.
  void Release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::atomic<int> checks{0}, installs{0};
  std::atomic<bool> enabled{true};
  bool fail = false;
  std::string version;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

class UpdatePhases : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = updateSourceInUse;
    // Installed before the workbench opens, so that no frame can reach the source of the build
    // settings.
    updateSourceInUse = source;
    testing_support::MakeStandardFolder(h.root());
    ASSERT_TRUE(h.Open());
  }
  void TearDown() override {
    // Wakes a check still waiting in the fake before the workbench closes, as nothing else would
    // end it.
    source->Release();
    h.Close();
    updateSourceInUse = saved;
  }
  // Frames until the phase is the wanted one.
  void until(int phase) {
    // Results only reach the phase through pollUpdate, so the loop runs it as frames would, for
    // about ten seconds at most. It returns at once if the phase already holds, so a caller
    // waiting for a second result must start the new check first.
    for (int i = 0; i < 2000 && h->updatePhase != phase; ++i) {
      pollUpdate(h.app(), *h.frame);
      if (h->updatePhase != phase) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(h->updatePhase, phase);
  }
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<updateSource> saved;
  testing_support::WorkbenchHarness h;
};

TEST_F(UpdatePhases, FirstFrameChecksAndNoUpdateWaitsFourHoursFromTheEnd) {
  // The last check looks only a minute old, which shows that the first frame checks regardless of
  // the four-hour interval.
  h->updateChecked = base::Time::FromSys(h.frame->Now().ToSys() - std::chrono::minutes(1));
  pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateChecking);
  EXPECT_EQ(updateStatusText(h->updatePhase), "正在检查更新");
  requestUpdateCheck(h.app(), *h.frame);  // pressed again while it runs: still one check
  // Time passes while the check is still blocked, so its end differs from its start and the lines
  // below can show that the interval counts from the end.
  h.frame->Advance(std::chrono::minutes(2));
  source->Release();
  until(updateCurrent);
  EXPECT_EQ(source->checks, 1);
  EXPECT_FALSE(h->updateBusy);
  base::Time ended = h.frame->Now();
  EXPECT_EQ(h->updateChecked, ended);
  EXPECT_EQ(h->updateNext, base::Time::FromSys(ended.ToSys() + std::chrono::hours(4)));
  EXPECT_EQ(updateStatusText(updateCurrent), "已是最新版本");

  // One second before the due time nothing starts; the second added below lands exactly on
  // updateNext, which already counts as due.
  h.frame->Advance(std::chrono::hours(4) - std::chrono::seconds(1));
  pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(source->checks, 1);
  h.frame->Advance(std::chrono::seconds(1));
  pollUpdate(h.app(), *h.frame);
  until(updateCurrent);
  EXPECT_EQ(source->checks, 2);
}

TEST_F(UpdatePhases, AFoundUpdateIsDownloadedThenReadyAndNoMoreAutomaticChecks) {
  source->version = "9.0.0";
  source->Release();
  pollUpdate(h.app(), *h.frame);
  until(updateReady);
  EXPECT_EQ(source->installs, 1);
  EXPECT_EQ(updateStatusText(updateReady), "重新启动以更新");
  // Well past the four-hour interval, so a due time alone would have started another check.
  h.frame->Advance(std::chrono::hours(10));
  for (int i = 0; i < 5; ++i) pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(source->checks, 1);
  requestUpdateCheck(h.app(), *h.frame);  // the button still checks
  until(updateReady);
  EXPECT_EQ(source->checks, 2);
}

TEST_F(UpdatePhases, AFailedCheckAndAnOldGenerationsNote) {
  source->fail = true;
  source->Release();
  pollUpdate(h.app(), *h.frame);
  until(updateFailed);
  EXPECT_EQ(updateStatusText(updateFailed), "没能检查更新");
  // A note of a check that is no longer current is dropped.
  {
    // The test plays the part of the check's task here, so it takes the same lock that guards the
    // notes.
    std::lock_guard lk(h->updateBox->updateMu);
    // One generation behind the current one. The note carries updateReady so that accepting it by
    // mistake would visibly change the failed phase.
    h->updateBox->updateNotes.push_back({h->updateGen - 1, updateReady});
  }
  pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateFailed);
}

// A feed and a key but no version: the page says the build does not update itself.
TEST_F(UpdatePhases, AFeedWithoutAVersionIsUnavailable) {
  FeedServer feed;
  SigningKey k;
  feedConfig c;
  c.feedURL = feed.Base() + "/feed.json";
  c.publicKey = k.Public();
  c.installDir = "/opt/kolvane";
  c.running = "1.0.0";
  // With a version the same settings are enabled, so the missing version is the only cause of what
  // follows.
  ASSERT_TRUE(feedUpdateSource(c).Enabled());
  c.running = "";
  // Replaces the fake after opening; TearDown puts the saved source back.
  updateSourceInUse = std::make_shared<feedUpdateSource>(c);
  pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateUnavailable);
  requestUpdateCheck(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateUnavailable);
  EXPECT_FALSE(h->updateBusy);
}

TEST_F(UpdatePhases, SwitchedOffMeansUnavailableAndTheButtonChangesNothingElse) {
  source->enabled = false;
  pollUpdate(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateUnavailable);
  EXPECT_EQ(updateStatusText(h->updatePhase), "这个版本不会自己更新");
  requestUpdateCheck(h.app(), *h.frame);
  EXPECT_EQ(h->updatePhase, updateUnavailable);
  // The source was never asked, neither by the frame nor by the button.
  EXPECT_EQ(source->checks, 0);
  EXPECT_FALSE(h->updateBusy);
  // 0 and 7 are the values just outside the known phases on either side.
  EXPECT_EQ(updateStatusText(0), "");
  EXPECT_EQ(updateStatusText(7), "");
}

}  // namespace
}  // namespace workbench
