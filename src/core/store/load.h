#pragma once
// The one read of the whole data folder at start-up, and the small listings beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/chat.h"
#include "store/mcp.h"
#include "store/settings.h"
#include "store/bots.h"

namespace store {

// One model of a keyed provider, flattened for choice lists.
struct CatalogModel {
  std::string ProviderID;
  std::string ProviderName;  // as stored, possibly empty
  std::string ModelID;
  std::string ModelName;     // as stored, possibly empty
  std::string UpstreamID;    // the stored upstream id, or the model id when empty
  std::vector<std::string> Capabilities;  // normalised

  bool operator==(const CatalogModel&) const = default;
};

struct FolderState {
  store::Settings Settings;
  std::vector<CatalogModel> Models;
  std::vector<Bot> Bots;        // in folder-name order
  std::vector<Thread> Threads;  // in folder-name order, with all chats and lines
  int64_t LastID = 0;           // highest line or note id anywhere; 0 when none
};

// The models of keyed providers in file order; a missing providers.json gives none.
base::Result<std::vector<CatalogModel>> readModels(const std::filesystem::path& root);
struct LoadOptions {
  unsigned workers = 0;  // threads reading bots and conversations; 0: one per core
  // Runs on the worker that read a conversation, right after it was read and before that worker
  // reads the next one; index is its place in FolderState::Threads. The caller may take what it
  // wants out of the thread (its lines included) while they are fresh in that worker's memory;
  // FolderState::LastID already counts them. If the load fails, whatever the hook made of the
  // conversations it saw is the caller's to drop.
  std::function<void(size_t index, Thread&)> threadLoaded;
};

// All or nothing: one unreadable record fails the whole load, and with several failures the one a
// load in folder order meets first is returned. Bots and conversations are read in parallel;
// results keep folder-name order. Each line is held once: a thread's Lines stay empty and its
// active chat in Chats holds them (ActiveChatLines).
base::Result<FolderState> Load(const std::filesystem::path& root, const LoadOptions& options = {});
// No bot folder and no conversation folder.
base::Result<bool> Empty(const std::filesystem::path& root);
// The folders under skills/, links to folders included.
base::Result<std::vector<std::string>> ListSkills(const std::filesystem::path& root);

}  // namespace store
