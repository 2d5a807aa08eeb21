#pragma once
// The update check: when checks run, their phases and texts, and how results travel from the
// check's own task to the frame. The updater itself is a feed of our own: a manifest signed with
// Ed25519 (checked before it is parsed) names a newer version's archive and its SHA-256; the
// archive is downloaded within time and size limits, checked and unpacked into a staging folder
// beside the installation, and restarting swaps the folders and starts the new program. The feed
// address and the public key are build settings; when either is empty, or when the package
// manager owns the installation (under /usr), the program never updates itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workbench/app.h"
#include "workbench/frame.h"

namespace workbench {

inline constexpr int updateChecking = 1;
inline constexpr int updateCurrent = 2;
inline constexpr int updateDownloading = 3;
inline constexpr int updateReady = 4;
inline constexpr int updateFailed = 5;
inline constexpr int updateUnavailable = 6;

inline constexpr std::chrono::hours kUpdateInterval{4};
inline constexpr std::string_view kDefaultVersion = "0.1.1";

// The status text of a phase; empty for 0 or anything outside 1..6.
std::string_view updateStatusText(int phase);

struct updateOffer {
  std::string Version;
  std::function<base::Status(const base::Context&, std::function<void(int64_t done, int64_t total)>)> Install;
};

class updateSource {
 public:
  virtual ~updateSource() = default;
  virtual base::Result<updateOffer> Check(const base::Context& ctx) = 0;
  virtual bool Enabled() = 0;
};

struct updateNote {
  int64_t gen = 0;
  int phase = 0;
};

struct updateShared {
  std::mutex updateMu;
  std::vector<updateNote> updateNotes;  // under updateMu
};

// The source in use (the feed of the build settings unless a test replaces it).
extern std::shared_ptr<updateSource> updateSourceInUse;
// What restarting into the staged version does; the default swaps the folders and starts the new
// program in place of this one. The shell may replace it to close its window first.
extern std::function<base::Status()> updateRelaunch;

std::string runningVersion();

void pollUpdate(App& app, FrameServices& frame);
void requestUpdateCheck(App& app, FrameServices& frame);
void startUpdateCheck(App& app, FrameServices& frame);
void takeUpdate(App& app, FrameServices& frame);
void restartToUpdate(App& app);

// ---- The feed ----

struct feedLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds stall{30'000};         // longest wait for the next byte
  std::chrono::milliseconds check{60'000};         // the whole check (manifest and signature)
  std::chrono::milliseconds install{30 * 60'000};  // the whole download and unpacking
  size_t maxManifest = 64 << 10;
  size_t maxArchive = size_t(512) << 20;
  // What the archive may unpack to: a small download can expand a thousandfold.
  uint64_t maxUnpacked = uint64_t(2) << 30;
  size_t maxEntries = 100'000;
};

struct feedConfig {
  std::string feedURL;    // the manifest; its signature is at the same address plus ".sig"
  std::string publicKey;  // the Ed25519 public key, 32 bytes in base64
  std::filesystem::path installDir;  // the folder holding the program
  std::string running;               // the running version
  feedLimits limits;
};

// The build's settings: the feed and key compiled in, the folder of this program.
feedConfig buildFeedConfig();
std::filesystem::path stagingDir(const std::filesystem::path& installDir);
std::filesystem::path previousDir(const std::filesystem::path& installDir);
// Whether the folder belongs to the package manager.
bool packageManaged(const std::filesystem::path& installDir);

class feedUpdateSource : public updateSource {
 public:
  explicit feedUpdateSource(feedConfig config) : config_(std::move(config)) {}
  base::Result<updateOffer> Check(const base::Context& ctx) override;
  bool Enabled() override;

 private:
  feedConfig config_;
};

// Parts of the feed, exposed for tests.
bool versionNewer(std::string_view candidate, std::string_view running);
bool verifyEd25519(std::string_view publicKeyBase64, std::string_view message, std::string_view signatureBase64);
// Unpacks a .tar.gz into dest (which must not exist); refuses absolute paths, "..", links and
// devices, and archives of more than maxEntries entries or maxBytes of files. On failure dest is
// removed.
base::Status unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                           uint64_t maxBytes = UINT64_MAX, size_t maxEntries = SIZE_MAX);
// Moves the installation aside and the staged folder into its place (put back on failure).
base::Status swapInStaged(const std::filesystem::path& installDir);

}  // namespace workbench
