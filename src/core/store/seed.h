#pragma once
// The development sample: a run from the source tree that uses the data folder there gets three
// bots and a few conversations in an empty folder, so the interface has something to show.
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/chat.h"
#include "store/bots.h"

namespace store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSampleNotEmptyText = "配置目录里已经有 Bot 或聊天，没有写入样例。";
inline constexpr std::string_view kSampleGroupID = "产品讨论";

// .kolvane in the source tree holding workingDir; empty outside a source tree.
fs::path DevPath(const fs::path& workingDir);
// Seeds root when it is the development folder of the working directory and holds no bot and no
// conversation; does nothing otherwise.
base::Status EnsureSample(const fs::path& root);
// Prepares root and writes the sample into it; refuses a folder with bots or conversations.
base::Status Seed(const fs::path& root);

// The sample records: bots with their notes, and conversations (opened relative to now) with the
// lines of their first chat.
std::vector<Bot> sampleBots();
std::vector<Thread> sampleThreads(base::Time now);

}  // namespace store
