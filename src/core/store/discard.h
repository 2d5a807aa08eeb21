#pragma once
// Taking back a conversation folder that was being created and never became a whole record.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace store {

// Removes threads/<id> with everything in it (links are removed, never followed); a folder that
// is not there is no fault. Only for a thread the caller itself was creating.
base::Status DiscardThread(const std::filesystem::path& root, std::string_view threadID);

}  // namespace store
