#pragma once
// PNG encoding of captured frames (screenshots in tests and benchmarks).
#include <filesystem>

#include "base/error.h"
#include "gui/host.h"

namespace gui {

base::Status WritePng(const std::filesystem::path& path, const Image& image);

}  // namespace gui
