#pragma once
// file:// URIs for the desktop's D-Bus services, which speak URIs where we speak paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// "file://" and the absolute path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string FileUri(const std::filesystem::path& absolute);

// The local path of a file URI (host empty or "localhost"), percent-decoded; nullopt for other
// schemes, remote hosts, relative or malformed URIs, and paths holding a NUL.
std::optional<std::filesystem::path> PathFromFileUri(std::string_view uri);

}  // namespace desktop
