#pragma once
// The window host: one SDL2 window with an OpenGL 3.3 context and a Dear ImGui context. Frames are
// drawn on demand only: after input or a window event, when a frame asked for another one (now
// or after a delay), or when another thread wakes the host or posts work to it. An idle window
// draws nothing.
//
// The loop can outlive its window: with keepRunningWhenClosed, closing the window only hides it
// (the loop, posted work and wake-ups go on until Quit) and ShowWindow brings it back.
//
// A headless host has no window and no GPU: tests drive it frame by frame with synthetic input.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "gui/frame.h"

namespace desktop {
class Bus;
}

union SDL_Event;

namespace gui {

struct HostOptions {
  std::string title = "Kolvane";
  int width = 1100, height = 720;
  int minWidth = 0, minHeight = 0;
  bool headless = false;
  bool readSystemPrefs = true;  // off: light appearance with motion, whatever the desktop says
  // The session bus the desktop's preferences are read over (none: the host connects itself).
  std::shared_ptr<desktop::Bus> bus = nullptr;
  bool keepRunningWhenClosed = false;  // closing the window hides it; only Quit ends the loop
  bool startHidden = false;            // the window appears with the first ShowWindow
  std::filesystem::path placeFile = {};  // where the window's size and place are kept (empty: nowhere)
  // What the window shows where no frame is drawn yet (as it maps): the views' background in the
  // light and the dark appearance.
  Color background = kWhite;
  Color darkBackground = kBlack;
  // Device pixels per layout unit; 0: the desktop's (gui/scale.h), 1 when headless. Sizes given
  // here are layout units.
  float scale = 0;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom
};

using DrawFn = std::function<void(Frame&)>;

// The shortest time between two frames that only asked for more frames (animation).
inline constexpr std::chrono::milliseconds kMinFrameInterval{16};
// The longest the screen waits while frames apply a burst of input without being shown.
inline constexpr std::chrono::milliseconds kLongestUnshown{100};
// At most this many frames apply the input that came before a request to quit.
inline constexpr int kQuitInputFrames = 400;

class Host {
 public:
  static base::Result<std::unique_ptr<Host>> Open(const HostOptions& options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the event loop until Quit (or, unless the loop outlives its window, until the window is
  // closed), drawing frames on demand while the window is shown. When it returns the loop has
  // ended for good: waiting Calls return and later ones return at once.
  void Run(const DrawFn& draw);
  // Runs the event loop for at most `duration` (tests and benchmarks).
  void RunFor(std::chrono::milliseconds duration, const DrawFn& draw);
  // Draws one frame now, whatever is pending.
  void DrawFrame(const DrawFn& draw);
  // Readies what a first frame would otherwise wait for (the common glyphs at the usual sizes, the
  // atlas texture, the renderer's first draw) by drawing them where nobody sees it: the window
  // stays as it is. For the time a program waits for its state before its first frame: it goes
  // in small steps and stops early once `stop` says so.
  void WarmUp(const std::function<bool()>& stop);
  // Draws one frame and reads its pixels back (not headless).
  base::Result<Image> Capture(const DrawFn& draw);

  // Thread-safe: ask for a frame, run work on the interface thread, stop the loop.
  void Wake();
  void Post(std::function<void()> work);
  void Quit();
  // Runs work on the interface thread and waits until it ran: at once when called there; without
  // running it once the loop has ended (also when it ends while waiting).
  void Call(const std::function<void()>& work);
  bool OnInterfaceThread() const { return std::this_thread::get_id() == owner_; }

  // Interface thread: shows the window (making it visible again after a close), raises and
  // focuses it; a window not on screen maps with its next frame. WindowShown: it is shown from
  // now on (headless: since ShowWindow or Open).
  void ShowWindow();
  bool WindowShown() const { return shown_; }
  // Called on the interface thread after the user closed a window that outlives its loop.
  void SetWindowClosedHandler(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  // Whether closing the window only hides it (see HostOptions).
  void SetKeepRunningWhenClosed(bool keep);
  // Called on the interface thread when the window gains (true) or loses (false) the focus.
  void SetFocusHandler(std::function<void(bool)> onFocus) { onFocus_ = std::move(onFocus); }
  // The window's icon (for the window list and the task bar).
  void SetIcon(const Image& icon);
  // The window's size in screen units, and its minimum (tests).
  void WindowSize(int* w, int* h) const;
  void WindowMinimumSize(int* w, int* h) const;
  // Interface thread: asks the window to close as the user would (tests).
  void CloseWindow();

  // Frames drawn since the host opened (or the counter was reset), and of them those put on the
  // screen (a frame that leaves input queued for the next is not).
  uint64_t FrameCount() const { return frames_; }
  uint64_t ShownFrameCount() const { return shownFrames_; }
  void ResetFrameCount() {
    frames_ = 0;
    shownFrames_ = 0;
  }
  // The labelled elements of the last frame.
  const std::vector<A11yEntry>& Accessibility() const { return a11y_; }
  const A11yEntry* FindLabel(const std::string& label) const;
  // The texts the last frame drew (plain and rich), in drawing order.
  const std::vector<A11yEntry>& Texts() const { return texts_; }
  SystemPrefs Prefs() const;
  void SetPrefs(const SystemPrefs& prefs);  // tests; a desktop change also lands here

  // RGBA textures for images.
  base::Result<TextureId> CreateTexture(const uint8_t* rgba, int width, int height);
  void DestroyTexture(TextureId id);

  // Synthetic input for headless tests, taking effect in the next frame.
  void MouseMove(float x, float y);
  void MouseButton(bool down, int button = 0);
  void Wheel(float lines);
  void Key(int imguiKey, bool down);
  void KeyMods(bool ctrl, bool shift);
  void TextInput(const std::string& utf8);
  // The input method's composing text (empty: composition ended), as SDL reports it.
  void Compose(const std::string& utf8, int caret = -1);
  // Files dropped on the window, as SDL reports them.
  void DropFiles(const std::vector<std::string>& paths);

  // Opens the address of a clicked link (checked as http or https before it is called).
  void SetLinkOpener(std::function<void(const std::string&)> open) { linkOpener_ = std::move(open); }
  // Pictures and file lists on the clipboard.
  class Clipboard& Clip();
  // The text last put on the clipboard by the window (tests read it back).
  std::string ClipboardText() const;

  // The height of the window manager's title bar when it reports one (0: unknown, as on X11).
  void SetTitleBarHeight(float h) { titleBar_ = h; }
  // Wall-clock time that frames see; fixed for tests (zero time point: the real clock).
  void SetClock(Clock::time_point t) { fixedNow_ = t; }
  Clock::time_point NextFrameWanted() const { return nextFrame_; }

  struct Impl;

 private:
  Host() = default;
  bool Pump(Clock::time_point deadline, const DrawFn& draw);
  void HandleEvent(SDL_Event& ev);
  void ReadInput(Impl& im);
  void RunPosted();
  void HideAfterClose();
  void SavePlace();
  void EndLoop();
  void ApplyQueuedInput(const DrawFn& draw);
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> shownFrames_{0};
  std::vector<A11yEntry> a11y_;
  std::vector<A11yEntry> texts_;
  Clock::time_point nextFrame_ = Clock::time_point::max();
  Clock::time_point fixedNow_{};
  float titleBar_ = 0;
  Clock::time_point lastFrame_{};
  std::atomic<int> pendingFrames_{0};  // another thread may wake a headless host
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> quit_{false};
  std::thread::id owner_ = std::this_thread::get_id();
  bool shown_ = false;
  std::function<void()> onClosed_;
  std::function<void(bool)> onFocus_;
  // Calls waiting for the interface thread, and whether the loop has ended for good.
  std::mutex callMu_;
  std::condition_variable callCv_;
  bool ended_ = false;
  std::function<void(const std::string&)> linkOpener_;
};

}  // namespace gui
