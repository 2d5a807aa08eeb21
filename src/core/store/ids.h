#pragma once
// Random folder ids: a prefix and 8 lower-case letters.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

using TakenTest = std::function<bool(const std::string&)>;

base::Result<std::string> NewFolderID(std::string_view prefix, const TakenTest& taken = {});
// "bot-": taken by the test, by bots/<id> or by threads/dm-<id>.
base::Result<std::string> NewBotID(const std::filesystem::path& root, const TakenTest& taken = {});
// "group-": taken by the test or by threads/<id>.
base::Result<std::string> NewGroupID(const std::filesystem::path& root, const TakenTest& taken = {});

}  // namespace store
