#pragma once
// The clipboard beyond text: pictures (image/png) and file lists (text/uri-list) both ways,
// through the X11 selections of the window's own display connection (no helper programs).
// Offering data makes a small window of ours own CLIPBOARD and answer requests (large data in
// increments); pasting asks the owner and hands the answer over in a later frame, never
// waiting. A headless host keeps the clipboard in memory.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/host.h"

union _XEvent;
struct SDL_Window;
union SDL_Event;

namespace gui {

struct ClipboardContent {
  std::string text;
  std::optional<Image> image;
  std::string png;  // the picture's data as the owner gave it (set together with image)
  std::vector<std::string> files;  // local paths
  bool empty() const { return text.empty() && !image && files.empty(); }
};

// How long a paste waits for the owner before it gives up with nothing.
inline constexpr std::chrono::milliseconds kPasteTimeout{3000};
// A pasted picture, list or text larger than this is dropped (another client fills the buffer).
inline constexpr size_t kMaxPaste = size_t(64) << 20;

class Clipboard {
 public:
  // display: the window's X11 connection (null: in memory only).
  explicit Clipboard(void* display);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  base::Status CopyImage(const Image& image);
  // Offers PNG data as it is: for data made elsewhere, off the interface thread when it is large.
  // With files, their list is offered beside it, for programs that take files rather than pictures.
  base::Status CopyPng(std::string png, const std::vector<std::string>& files = {});
  base::Status CopyFiles(const std::vector<std::string>& paths);
  // Asks for the clipboard (a picture first, then files, then text); done runs on the interface
  // thread once the owner answered or kPasteTimeout passed. A paste made while one still waits
  // gets the same answer. Text that is not valid UTF-8 is dropped.
  void Paste(std::function<void(ClipboardContent)> done);

  // Host side: the clipboard of a window (in memory when it is not on X11), the system events
  // SDL passes on, the events of the display, and the passing of time.
  static std::unique_ptr<Clipboard> ForWindow(SDL_Window* window);
  void HandleSystemEvent(const SDL_Event* ev);
  void Handle(const _XEvent& ev);
  void Tick();
  bool Waiting() const;
  // kMaxPaste and kPasteTimeout, smaller in tests.
  void SetPasteLimits(size_t maxBytes, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// text/uri-list of local paths and back (file: addresses only, percent-escaped).
std::string UriList(const std::vector<std::string>& paths);
std::vector<std::string> PathsOfUriList(std::string_view list);

}  // namespace gui
