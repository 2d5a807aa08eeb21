#pragma once
// Where the data folder is.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

// The file at the root of the source tree that marks it, and the build folder prefix whose
// presence in the executable's path means a run straight from the source tree ("build",
// "build2", ...).
inline constexpr std::string_view kProjectFile = ".kolvane-root";
inline constexpr std::string_view kBuildFolderPrefix = "build";
inline constexpr std::string_view kFolderName = ".kolvane";

// The data folder of this process: KOLVANE_HOME, else .kolvane in the source tree for a run from
// it, else .kolvane in the home folder.
base::Result<std::filesystem::path> Resolve();
// The pure rule behind Resolve.
std::filesystem::path Dir(const std::filesystem::path& workingDir, const std::filesystem::path& executable,
                          const std::filesystem::path& home, std::string_view envValue);
// The nearest folder from workingDir upwards holding kProjectFile; empty when none.
std::filesystem::path moduleRoot(const std::filesystem::path& workingDir);

}  // namespace store
