#pragma once
// The open-file dialog. It is the desktop's own window: the portal's file chooser
// (org.freedesktop.portal.FileChooser, answered through its Request object's Response signal), or
// zenity where no portal takes the request. Nothing here waits on the interface thread: Open
// starts the dialog on a thread of its own (with a session-bus connection of its own) and
// returns, the answer is kept until Take collects it in a later frame, and the wake callback asks
// for that frame.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace desktop {

struct FileFilter {
  std::string name;                     // shown in the dialog's list of filters
  std::vector<std::string> extensions;  // without the dot: "png"; matched in either case
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;  // the first is selected; files only, never folders
  bool multiple = false;
  // The window the dialog belongs to, as the portal names it ("x11:<hex id>"); empty: none.
  std::string parentWindow;
};

// The dialog for images taken into a message: "添加图片", one filter "图片" (png, jpg, jpeg, webp
// and gif), several files at once.
OpenFileOptions ImageFileOptions();

// The files chosen, in the dialog's order (empty when the user cancelled), or why no dialog could
// be shown.
using ChosenFiles = base::Result<std::vector<std::filesystem::path>>;

// How long the portal may take to accept the request (not to answer it: the user takes their
// time). A portal that does not accept it in time counts as absent.
inline constexpr std::chrono::milliseconds kPortalAcceptTimeout{10000};
// The most output read from zenity; a list longer than this is cut at the last whole path.
inline constexpr size_t kChooserOutputLimit = 1 << 20;

class FileChooser {
 public:
  // wake is called on the dialog's thread when an answer is ready to be taken.
  explicit FileChooser(std::function<void()> wake);
  // Closes a dialog still open; its answer is dropped.
  ~FileChooser();
  FileChooser(const FileChooser&) = delete;
  FileChooser& operator=(const FileChooser&) = delete;

  // Starts the dialog and returns at once; false (and nothing started) while one is open or its
  // answer has not been taken yet.
  bool Open(const OpenFileOptions& options);
  // A dialog is open or its answer waits.
  bool Busy() const;
  // The answer once the dialog has closed, exactly once; nullopt before.
  std::optional<ChosenFiles> Take();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace desktop
