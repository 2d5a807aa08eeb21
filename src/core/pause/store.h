#pragma once
// The checkpoint store of paused runs: one file per checkpoint id under a folder (normally
// <data folder>/pauses/cp), or a table in memory when no folder is given. The bytes are the
// framework's own encoding and are never read here.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentkit/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace pauses {

inline constexpr const char* kNoStoreText = "没有检查点仓库。";
inline constexpr const char* kNoIDText = "检查点没有编号。";

class Store : public agentkit::CheckpointStore {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Not found is an empty optional, never an error.
  base::Result<std::optional<std::string>> Get(const base::Context& ctx, const std::string& id) override;
  base::Status Set(const base::Context& ctx, const std::string& id, const std::string& bytes) override;
  // A checkpoint that is already gone is no error.
  base::Status Delete(const base::Context& ctx, const std::string& id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> mem_;
};

// A store over dir, or over memory when dir is empty.
std::shared_ptr<Store> NewStore(const std::filesystem::path& dir);

}  // namespace pauses
