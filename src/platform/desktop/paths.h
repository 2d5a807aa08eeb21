#pragma once
// The per-user folders of the XDG base directory rules. A variable that is unset, empty or not an
// absolute path is ignored, as the rules say, and the default under the home folder is used.
#include <filesystem>

#include "base/error.h"

namespace desktop {

namespace fs = std::filesystem;

// $HOME, else the password database's entry for this user.
base::Result<fs::path> HomeDir();
base::Result<fs::path> DataHome();   // $XDG_DATA_HOME or ~/.local/share
base::Result<fs::path> StateHome();  // $XDG_STATE_HOME or ~/.local/state
base::Result<fs::path> ConfigHome(); // $XDG_CONFIG_HOME or ~/.config
// $XDG_RUNTIME_DIR; without it a folder of our own in /tmp (named after the user id), which the
// caller must check like any other shared place.
fs::path RuntimeDir();

// The folder of this user's single-instance lock: "kolvane" in the runtime folder. Without
// $XDG_RUNTIME_DIR the folder of our own in /tmp that stands for it is made first, private to
// this user, and refused when it is anyone else's.
base::Result<fs::path> InstanceDir();

// Makes dir (one level) with mode 0700 when missing, and accepts it only when it is a real folder
// (not a link) owned by this user; group and other permissions are taken away.
base::Status PrivateFolder(const fs::path& dir);

}  // namespace desktop
