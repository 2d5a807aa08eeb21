/*
 * Draws a random token, puts the prefix before it and asks the taken test about the result, giving
 * up after eight refusals. The bot and group makers wrap the caller's test together with folder
 * lookups under root, so an id must pass both.
 */
#include "store/ids.h"

#include "base/random.h"
#include "store/disk.h"

namespace store {

base::Result<std::string> NewFolderID(std::string_view prefix, const TakenTest& taken) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto token = base::folderToken(8);
    if (!token) return base::Fail(token.error());
    std::string id = std::string(prefix) + *token;
    // An empty test accepts the first draw.
    if (!taken || !taken(id)) return id;
  }
  return base::Fail(std::string(kNoFreeIDText));
}

base::Result<std::string> NewBotID(const std::filesystem::path& root, const TakenTest& taken) {
  return NewFolderID("bot-", [&](const std::string& id) {
    return (taken && taken(id)) || dirExists({root, "bots", id}) || dirExists({root, "threads", "dm-" + id});
  });
}

base::Result<std::string> NewGroupID(const std::filesystem::path& root, const TakenTest& taken) {
  return NewFolderID("group-",
                     [&](const std::string& id) { return (taken && taken(id)) || dirExists({root, "threads", id}); });
}

}  // namespace store
