#pragma once
// A large, realistic data folder for benchmarks: the history a long-time user builds up.
//
// Bots with notes, direct conversations and groups with several chats each, transcript lines of
// mixed Chinese and English text (mostly 200-2,000 bytes of JSON, a few of 50 KB, some with
// reasoning, models and images), tool logs and chat images. Everything is written with the
// store's own record encoders and is deterministic for a given size, so a folder built once can
// be reused: BigFolder() keeps it in a cache folder and only rebuilds when it is missing.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

struct FolderSize {
  int bots = 200;
  int conversations = 2000;        // one direct conversation per bot, the rest groups
  int64_t lines = 500'000;         // transcript lines over all chats
  int64_t transcriptBytes = 557'000'000;  // approximate size of all transcripts together
  int64_t longestChat = 100'000;   // the lines of the one chat that holds the most

  std::string Name() const;  // a folder name that tells the size apart
};

// The full size, the one start-up is measured with.
inline FolderSize FullSize() { return FolderSize{}; }
// The full size shrunk by f (0 < f <= 1) in every dimension but the bots.
FolderSize Scaled(double f);

struct FolderFacts {
  int64_t lines = 0;            // transcript lines written
  int64_t transcriptBytes = 0;  // bytes of all transcript files
  int64_t transcripts = 0;      // transcript files
  int64_t images = 0;           // chat image files
  int64_t toolLogs = 0;         // tool log files
};

// Writes a fresh folder at root (an empty or missing folder). Returns false with a message on
// standard error when a write fails.
bool Generate(const std::filesystem::path& root, const FolderSize& size, FolderFacts* facts = nullptr);

// The cache folder for generated folders: $KOLVANE_BENCH_CACHE, else the build tree's bench-data.
std::filesystem::path CacheDir();

// A folder of the given size under the cache folder, generated only when not there yet (a
// finished folder carries a marker beside it, so an interrupted build is redone). Empty on failure.
std::filesystem::path BigFolder(const FolderSize& size, FolderFacts* facts = nullptr);

}  // namespace bench
