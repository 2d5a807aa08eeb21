#include "gui/host.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl2.h>
#include <imgui_internal.h>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "base/log.h"
#include "base/utf8.h"
#include "desktop/appearance.h"
#include "desktop/bus.h"
#include "gui/clipboard.h"
#include "gui/images.h"
#include "gui/open.h"
#include "gui/place.h"
#include "gui/scale.h"
#include "gui/x11_window.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KOLVANE_LSAN 1
#endif

namespace gui {
namespace {

// SDL's D-Bus connection and Mesa's driver keep allocations until the process ends (the driver
// is unloaded before the leak check runs, so they cannot be matched by name): the leak checker
// ignores what the window system allocates while it starts.
class SystemAllocations {
 public:
  SystemAllocations() {
#ifdef KOLVANE_LSAN
    __lsan_disable();
#endif
  }
  ~SystemAllocations() {
#ifdef KOLVANE_LSAN
    __lsan_enable();
#endif
  }
};

}  // namespace

struct Host::Impl {
  bool headless = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* ctx = nullptr;
  FontSet fonts;
  Uint32 wakeEvent = 0;
  Vec2 size;
  // Device pixels per window unit that the window system leaves to us (X11 sizes windows and
  // reports the pointer in device pixels); 1 where it scales itself. Headless: the scale asked.
  float scale = 1;
  // Pointer events at the front of the toolkit's queue already turned into layout units.
  int scaledEvents = 0;
  void (*backendIme)(ImGuiContext*, ImGuiViewport*, ImGuiPlatformImeData*) = nullptr;
  std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
  uint64_t nextFakeTexture = 1;
  bool captureNext = false;
  Image captured;
  // Read by the hit-test callback while SDL pumps events on this thread.
  std::mutex rectMu;
  std::vector<Rect> dragRects, controlRects;
  bool moveAsked = false;  // the window manager was asked to move the window, and may be moving it
  // What outlives a frame, and the composing text of the input method.
  UiState ui;
  FrameInput input;
  std::unique_ptr<Clipboard> clipboard;
  // Pictures the views show, uploaded once and dropped least recently used past a byte budget.
  std::unique_ptr<TextureCache> textures;
  TextMeasures measures;
  DrawnShapes shapes;
  // The system preferences, followed over the session bus.
  mutable std::mutex prefsMu;
  SystemPrefs prefs;
  std::shared_ptr<desktop::Bus> bus;
  std::unique_ptr<desktop::AppearanceWatch> appearance;
  bool keepRunning = false;
  std::filesystem::path placeFile;
  Color background, darkBackground;
  bool mapPending = false;  // shown, but maps with its next frame
  std::chrono::steady_clock::time_point lastShown{};  // the last frame put on the screen
  // Headless: wakes a loop waiting for posted work or a wanted frame (with the host's postMu_).
  std::condition_variable headlessCv;
};

namespace {

SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* p, void* data) {
  auto* impl = static_cast<Host::Impl*>(data);
  std::lock_guard<std::mutex> lock(impl->rectMu);
  const Vec2 v{float(p->x) / impl->scale, float(p->y) / impl->scale};
  for (const Rect& r : impl->controlRects) {
    if (r.Contains(v)) return SDL_HITTEST_NORMAL;
  }
  for (const Rect& r : impl->dragRects) {
    if (r.Contains(v)) return SDL_HITTEST_DRAGGABLE;
  }
  return SDL_HITTEST_NORMAL;
}

bool NeedsFrame(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_WINDOWEVENT:
      return ev.window.event != SDL_WINDOWEVENT_MOVED;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_TEXTEDITING_EXT:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_CLIPBOARDUPDATE:
      return true;
    default:
      return false;
  }
}

// The keys editors and views act on; presses and repeats of this frame.
constexpr ImGuiKey kKeys[] = {ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Escape, ImGuiKey_Backspace,
                              ImGuiKey_Delete, ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow,
                              ImGuiKey_DownArrow, ImGuiKey_Home, ImGuiKey_End, ImGuiKey_PageUp,
                              ImGuiKey_PageDown, ImGuiKey_Tab, ImGuiKey_A, ImGuiKey_C,
                              ImGuiKey_V, ImGuiKey_X, ImGuiKey_Y, ImGuiKey_Z};

}  // namespace

void Host::ReadInput(Impl& im) {
  ImGuiIO& io = ImGui::GetIO();
  FrameInput& in = im.input;
  const std::string preedit = im.ui.preedit;
  const int preeditCaret = im.ui.preeditCaret;
  in = FrameInput{};
  in.hasPointer = ImGui::IsMousePosValid(&io.MousePos);
  in.pointer = Vec2{io.MousePos.x, io.MousePos.y};
  for (int b = 0; b < 3; ++b) {
    in.down[b] = io.MouseDown[b];
    in.pressed[b] = io.MouseClicked[b];
    in.released[b] = io.MouseReleased[b];
  }
  in.doubleClick = io.MouseDoubleClicked[0];
  in.ctrl = io.KeyCtrl;
  in.shift = io.KeyShift;
  in.wheel = io.MouseWheel;
  for (ImGuiKey k : kKeys) {
    // The keypad's Enter is Enter to every handler.
    const int key = k == ImGuiKey_KeypadEnter ? int(ImGuiKey_Enter) : int(k);
    if (ImGui::IsKeyPressed(k, true)) in.keys.push_back(KeyPress{key, io.KeyCtrl, io.KeyShift, io.KeyAlt});
  }
  for (ImWchar c : io.InputQueueCharacters) {
    if (c >= 0x20 && c != 0x7F) base::utf8::Append(in.typed, char32_t(c));
  }
  io.InputQueueCharacters.resize(0);
  in.preedit = preedit;
  in.preeditCaret = preeditCaret;
  in.dropped = std::move(im.ui.dropped);
  im.ui.dropped.clear();
}

base::Result<std::unique_ptr<Host>> Host::Open(const HostOptions& options) {
  std::unique_ptr<Host> host(new Host());
  host->impl_ = std::make_unique<Impl>();
  Impl& im = *host->impl_;
  im.headless = options.headless;
  im.size = Vec2{float(options.width), float(options.height)};
  im.keepRunning = options.keepRunningWhenClosed;
  im.placeFile = options.placeFile;
  im.background = options.background;
  im.darkBackground = options.darkBackground;
  im.scale = options.scale > 0 ? options.scale : 1;

  if (!im.headless) {
    SystemAllocations quiet;
    SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
    SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // A window that outlives its loop: only Quit (or a signal) ends the program.
    if (options.keepRunningWhenClosed) SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
      return base::Fail(std::string("无法打开窗口：") + SDL_GetError());
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    if (options.scale <= 0) {
      const char* driver = SDL_GetCurrentVideoDriver();
      if (driver != nullptr && std::string_view(driver) == "x11") im.scale = DesktopScale(std::getenv("GDK_SCALE"), X11XftDpi());
    }
    const auto device = [&](int units) { return int(std::lround(float(units) * im.scale)); };
    std::vector<DisplayArea> displays;
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
      SDL_Rect r;
      if (SDL_GetDisplayUsableBounds(i, &r) == 0) displays.push_back({r.x, r.y, r.w, r.h});
    }
    const WindowPlace place =
        FitWindowPlace(im.placeFile.empty() ? std::nullopt : ReadWindowPlace(im.placeFile), device(options.width),
                       device(options.height), device(options.minWidth), device(options.minHeight), displays);
    const int x = place.positioned ? place.x : int(SDL_WINDOWPOS_CENTERED);
    const int y = place.positioned ? place.y : int(SDL_WINDOWPOS_CENTERED);
    im.window = SDL_CreateWindow(options.title.c_str(), x, y,
                                 place.width, place.height,
                                 SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN |
                                     (place.maximized ? SDL_WINDOW_MAXIMIZED : 0));
    if (im.window == nullptr) {
      std::string err = SDL_GetError();
      SDL_Quit();
      return base::Fail("无法打开窗口：" + err);
    }
    im.gl = SDL_GL_CreateContext(im.window);
    if (im.gl == nullptr) {
      std::string err = SDL_GetError();
      SDL_DestroyWindow(im.window);
      SDL_Quit();
      return base::Fail("无法创建 OpenGL 3.3 上下文：" + err);
    }
    SDL_GL_MakeCurrent(im.window, im.gl);
    SDL_GL_SetSwapInterval(1);
    if (options.minWidth > 0 || options.minHeight > 0) {
      SDL_SetWindowMinimumSize(im.window, device(options.minWidth), device(options.minHeight));
    }
    SDL_SetWindowHitTest(im.window, HitTest, &im);
    im.wakeEvent = SDL_RegisterEvents(1);
    // The clipboard's own window lives on the window's X11 connection; its events come to us
    // as system events.
    im.clipboard = Clipboard::ForWindow(im.window);
  }

  IMGUI_CHECKVERSION();
  im.ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(im.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would keep an idle window drawing
  auto fonts = LoadFonts(io.Fonts);
  if (!fonts) {
    host.reset();
    return tl::unexpected(fonts.error());
  }
  im.fonts = *fonts;
  if (im.headless) {
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.DisplaySize = ImVec2(im.size.x, im.size.y);
    host->shown_ = !options.startHidden;
  } else {
    SystemAllocations quiet;
    ImGui_ImplSDL2_InitForOpenGL(im.window, im.gl);
    ImGui_ImplOpenGL3_Init("#version 330");
    // The shaders compile now, while the program's state may still be loading, not in the first
    // frame.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    // The input method's box goes where the caret is on screen, in the window's units.
    io.UserData = &im;
    im.backendIme = ImGui::GetPlatformIO().Platform_SetImeDataFn;
    ImGui::GetPlatformIO().Platform_SetImeDataFn = [](ImGuiContext* ctx, ImGuiViewport* vp, ImGuiPlatformImeData* data) {
      auto* impl = static_cast<Host::Impl*>(ImGui::GetIO().UserData);
      ImGuiPlatformImeData scaled = *data;
      scaled.InputPos = ImVec2(data->InputPos.x * impl->scale, data->InputPos.y * impl->scale);
      scaled.InputLineHeight = data->InputLineHeight * impl->scale;
      if (impl->backendIme != nullptr) impl->backendIme(ctx, vp, &scaled);
    };
    if (!options.startHidden) host->ShowWindow();
  }
  if (options.readSystemPrefs) {
    im.bus = options.bus;
    if (!im.bus) {
      if (auto bus = desktop::Bus::Session()) im.bus = *bus;  // no session bus: the defaults stay
    }
    if (im.bus) {
      Host* h = host.get();
      im.appearance = desktop::AppearanceWatch::Start(
          im.bus, [h](desktop::Appearance a) { h->SetPrefs(SystemPrefs{a.dark, a.reduceMotion}); });
    }
  }
  host->pendingFrames_ = 1;
  return host;
}

void Host::WarmUp(const std::function<bool()>& stop) {
  Impl& im = *impl_;
  if (im.headless) return;
  ImGui::SetCurrentContext(im.ctx);
  static constexpr std::string_view kCommon =
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"
      "，。、：；！？（）《》“”…—·";
  // First one draw into the hidden window: the atlas texture is made and the renderer readied.
  int fw = 0, fh = 0;
  SDL_GL_GetDrawableSize(im.window, &fw, &fh);
  if (stop() || fw <= 0 || fh <= 0) return;
  ImGuiIO& io = ImGui::GetIO();
  ImGui_ImplOpenGL3_NewFrame();
  io.DisplaySize = ImVec2(float(fw) / im.scale, float(fh) / im.scale);
  io.DisplayFramebufferScale = ImVec2(im.scale, im.scale);
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddText(im.fonts.regular, std::round(14 * im.fonts.emToPixels), ImVec2(0, 0), IM_COL32_WHITE, kCommon.data(),
              kCommon.data() + kCommon.size());
  dl->AddRectFilled(ImVec2(0, 40), ImVec2(40, 80), IM_COL32(128, 128, 128, 255), 8);
  ImGui::Render();
  {
    SystemAllocations quiet;
    glViewport(0, 0, fw, fh);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  }
  // Then the glyphs, a face and size at a time, on a helper that runs only on otherwise idle
  // processors: the state's loading, which the first frame waits for too, keeps every one it can
  // use. This thread touches nothing of the toolkit until the helper has ended.
  std::atomic<bool> cancel{false}, done{false};
  std::thread glyphs;
  try {
    glyphs = std::thread([&] {
      sched_param idle{};
      (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      for (ImFont* font : {im.fonts.regular, im.fonts.medium, im.fonts.bold, im.fonts.mono}) {
        if (font == nullptr) continue;
        for (float size : {12.0f, 14.0f, 13.0f, 16.0f, 11.0f}) {
          ImFontBaked* baked = font->GetFontBaked(std::round(size * im.fonts.emToPixels));
          for (size_t i = 0; i < kCommon.size();) {
            if (cancel.load(std::memory_order_relaxed)) return;
            unsigned c = 0;
            const int n = ImTextCharFromUtf8(&c, kCommon.data() + i, kCommon.data() + kCommon.size());
            i += size_t(std::max(1, n));
            baked->FindGlyph(ImWchar(c));
          }
        }
      }
      done = true;
    });
  } catch (const std::system_error&) {
    return;  // no thread to spare: the first frame rasterises what it needs
  }
  while (!done.load() && !stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel = true;
  glyphs.join();
}

void Host::ShowWindow() {
  Impl& im = *impl_;
  if (im.window != nullptr && shown_) {
    SDL_ShowWindow(im.window);
    SDL_RaiseWindow(im.window);
  } else if (im.window != nullptr) {
    // Mapped once its first frame is laid out (DrawFrame); until that frame is on screen the
    // window system fills it with the views' background.
    SetWindowBackdrop(im.window, Prefs().dark ? im.darkBackground : im.background);
    im.mapPending = true;
  }
  shown_ = true;
  pendingFrames_ = 2;
}

void Host::CloseWindow() {
  if (impl_->window == nullptr) {
    if (impl_->keepRunning) {
      HideAfterClose();
    } else {
      shown_ = false;
      Quit();
    }
    return;
  }
  SDL_Event ev{};
  ev.type = SDL_WINDOWEVENT;
  ev.window.event = SDL_WINDOWEVENT_CLOSE;
  ev.window.windowID = SDL_GetWindowID(impl_->window);
  SDL_PushEvent(&ev);
}

void Host::SetKeepRunningWhenClosed(bool keep) {
  impl_->keepRunning = keep;
  // Read by SDL when the last window closes.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, keep ? "0" : "1");
}

void Host::SetIcon(const Image& icon) {
  if (impl_->window == nullptr || icon.width <= 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(icon.rgba.data()), icon.width, icon.height, 32,
                                                      icon.width * 4, SDL_PIXELFORMAT_ABGR8888);
  if (s == nullptr) return;
  SDL_SetWindowIcon(impl_->window, s);
  SDL_FreeSurface(s);
}

void Host::WindowSize(int* w, int* h) const {
  *w = int(impl_->size.x);
  *h = int(impl_->size.y);
  if (impl_->window != nullptr) SDL_GetWindowSize(impl_->window, w, h);
}

void Host::WindowMinimumSize(int* w, int* h) const {
  *w = *h = 0;
  if (impl_->window != nullptr) SDL_GetWindowMinimumSize(impl_->window, w, h);
}

void Host::SavePlace() {
  Impl& im = *impl_;
  if (im.window == nullptr || im.placeFile.empty()) return;
  WindowPlace p;
  p.maximized = (SDL_GetWindowFlags(im.window) & SDL_WINDOW_MAXIMIZED) != 0;
  SDL_GetWindowPosition(im.window, &p.x, &p.y);
  SDL_GetWindowSize(im.window, &p.width, &p.height);
  p.positioned = true;
  // A new window is placed by its frame's origin: keep that (and the frame itself, so the next
  // start can fit it on the display whole), as the X server has it.
  if (auto f = WindowFramePosition(im.window)) {
    p.x = f->x;
    p.y = f->y;
    p.frame = f->insets;
  }
  if (auto st = SaveWindowPlace(im.placeFile, p); !st) base::LogCause("窗口位置没有记下", st.error().message);
}

void Host::HideAfterClose() {
  SavePlace();
  impl_->mapPending = false;
  if (impl_->window != nullptr) SDL_HideWindow(impl_->window);
  shown_ = false;
  pendingFrames_ = 0;
  nextFrame_ = Clock::time_point::max();
  if (onClosed_) onClosed_();
}

void Host::EndLoop() {
  {
    std::lock_guard<std::mutex> lock(callMu_);
    ended_ = true;
  }
  callCv_.notify_all();
  std::lock_guard<std::mutex> lock(postMu_);
  posted_.clear();  // work that can no longer run; its waiters have returned
}

void Host::Call(const std::function<void()>& work) {
  if (OnInterfaceThread()) {
    work();
    return;
  }
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(callMu_);
    if (ended_) return;
  }
  Post([this, work, done] {
    work();
    std::lock_guard<std::mutex> lock(callMu_);
    *done = true;
    callCv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(callMu_);
  callCv_.wait(lock, [&] { return *done || ended_; });
}

Host::~Host() {
  if (!impl_) return;
  Impl& im = *impl_;
  EndLoop();
  im.appearance.reset();  // its callback reaches this host
  if (shown_) SavePlace();
  SystemAllocations quiet;
  if (im.gl != nullptr) SDL_GL_MakeCurrent(im.window, im.gl);
  im.textures.reset();  // its textures live in the GL context destroyed below
  if (im.ctx != nullptr) {
    ImGui::SetCurrentContext(im.ctx);
    if (!im.headless) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
    } else {
      // Nothing was uploaded: mark the atlas textures gone so the context can be destroyed.
      for (ImTextureData* tex : ImGui::GetPlatformIO().Textures) {
        tex->SetStatus(ImTextureStatus_Destroyed);
        tex->SetTexID(ImTextureID_Invalid);
      }
    }
    ImGui::DestroyContext(im.ctx);
  }
  if (im.gl != nullptr) SDL_GL_DeleteContext(im.gl);
  im.clipboard.reset();  // its window lives on the display SDL closes
  if (im.window != nullptr) {
    SDL_DestroyWindow(im.window);
    SDL_Quit();
  }
}

SystemPrefs Host::Prefs() const {
  std::lock_guard<std::mutex> lock(impl_->prefsMu);
  return impl_->prefs;
}

void Host::SetPrefs(const SystemPrefs& prefs) {
  {
    std::lock_guard<std::mutex> lock(impl_->prefsMu);
    if (impl_->prefs == prefs) return;
    impl_->prefs = prefs;
  }
  Wake();
}

void Host::Wake() {
  if (impl_->headless) {
    int v = pendingFrames_.load();
    while (v < 1 && !pendingFrames_.compare_exchange_weak(v, 1)) {
    }
    std::lock_guard<std::mutex> lock(postMu_);
    impl_->headlessCv.notify_all();
    return;
  }
  SDL_Event ev{};
  ev.type = impl_->wakeEvent;
  SDL_PushEvent(&ev);
}

void Host::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(postMu_);
    posted_.push_back(std::move(work));
  }
  Wake();
}

void Host::Quit() {
  quit_ = true;
  Wake();
}

void Host::RunPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(postMu_);
    work.swap(posted_);
  }
  for (auto& w : work) w();
}

const A11yEntry* Host::FindLabel(const std::string& label) const {
  for (const A11yEntry& e : a11y_) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

void Host::DrawFrame(const DrawFn& draw) {
  Impl& im = *impl_;
  ImGui::SetCurrentContext(im.ctx);
  ImGuiIO& io = ImGui::GetIO();
  if (im.headless) {
    const auto now = std::chrono::steady_clock::now();
    io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - im.lastTick).count());
    im.lastTick = now;
    io.DisplaySize = ImVec2(im.size.x, im.size.y);
    io.DisplayFramebufferScale = ImVec2(im.scale, im.scale);
  } else {
    ImGui_ImplOpenGL3_NewFrame();
    ImVector<ImGuiInputEvent>& events = ImGui::GetCurrentContext()->InputEventsQueue;
    const int queued = events.Size;
    ImGui_ImplSDL2_NewFrame();
    // While the window has the focus the backend adds the pointer's place from SDL's global
    // mouse state. On X11 that is a cache renewed by raw input events, which a pointer driven
    // through XTEST (remote desktops, xdotool) does not send for moves: it holds the place of the
    // last press and would put the pointer back there. The window's own pointer events say where
    // it is; of the backend's, only "left the window" is kept.
    for (int i = events.Size; i-- > queued;) {
      if (events[i].Type == ImGuiInputEventType_MousePos && events[i].MousePos.PosX > -FLT_MAX) events.erase(events.Data + i);
    }
    if (im.scale != 1) {
      // Layout units over the window; the toolkit rasterises text at the framebuffer's scale.
      io.DisplaySize = ImVec2(io.DisplaySize.x / im.scale, io.DisplaySize.y / im.scale);
      io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * im.scale, io.DisplayFramebufferScale.y * im.scale);
      ImVector<ImGuiInputEvent>& queue = ImGui::GetCurrentContext()->InputEventsQueue;
      for (int i = std::min(im.scaledEvents, queue.Size); i < queue.Size; ++i) {
        ImGuiInputEvent& e = queue[i];
        if (e.Type != ImGuiInputEventType_MousePos || e.MousePos.PosX <= -FLT_MAX) continue;
        e.MousePos.PosX /= im.scale;
        e.MousePos.PosY /= im.scale;
      }
    }
  }
  // A button that follows a pointer move waits for the next frame: views build what shows under
  // the pointer (hover-dependent controls) from the last frame's hover, so a press must meet the
  // hover of its own place, not that of the previous one. Likewise a change of Shift, Ctrl or Alt
  // after a key went down: the key is read with the modifiers it was pressed with (a fast typist
  // lets go of Shift before Enter comes up).
  ImVector<ImGuiInputEvent>& queue = ImGui::GetCurrentContext()->InputEventsQueue;
  ImVector<ImGuiInputEvent> held;
  bool moved = false, keyDown = false;
  for (int i = 0; i < queue.Size; ++i) {
    const ImGuiInputEvent& e = queue[i];
    const bool modifier = e.Type == ImGuiInputEventType_Key && (e.Key.Key & ImGuiMod_Mask_) != 0;
    if ((e.Type == ImGuiInputEventType_MouseButton && moved) || (modifier && keyDown)) {
      for (int k = i; k < queue.Size; ++k) held.push_back(queue[k]);
      queue.resize(i);
      break;
    }
    if (e.Type == ImGuiInputEventType_MouseButton) break;
    if (e.Type == ImGuiInputEventType_MousePos) moved = true;
    if (e.Type == ImGuiInputEventType_Key && !modifier && e.Key.Down) keyDown = true;
  }
  ImGui::NewFrame();
  for (const ImGuiInputEvent& e : held) queue.push_back(e);
  // The toolkit applies at most one press or release of a button (and of a key) per frame and
  // leaves the rest queued: what is left now needs frames of its own, whatever else happens.
  im.scaledEvents = queue.Size;
  const bool inputLeft = im.scaledEvents > 0;
  // Edges are smoothed over one device pixel, not one layout unit, so shapes stay sharp too.
  if (io.DisplayFramebufferScale.x > 0) {
    ImGui::GetCurrentContext()->DrawListSharedData.InitialFringeScale = 1.0f / io.DisplayFramebufferScale.x;
  }
  if (!im.clipboard) im.clipboard = std::make_unique<Clipboard>(nullptr);
  im.clipboard->Tick();
  ReadInput(im);
  im.ui.frame++;
  FrameEnv env;
  env.ui = &im.ui;
  env.clipboard = im.clipboard.get();
  if (!im.textures) im.textures = std::make_unique<TextureCache>(*this);
  env.textures = im.textures.get();
  im.measures.Trim();
  env.measures = &im.measures;
  env.shapes = &im.shapes;
  env.input = &im.input;
  env.openLink = linkOpener_ ? linkOpener_ : [](const std::string& url) {
    if (auto st = OpenWebAddress(url); !st) base::LogCause("没能打开链接", st.error().message);
  };
  if (!im.headless) {
    int ww = 0, fw = 0, wh = 0, fh = 0;
    SDL_GetWindowSize(im.window, &ww, &wh);
    SDL_GL_GetDrawableSize(im.window, &fw, &fh);
    env.scale = (ww > 0 ? float(fw) / float(ww) : 1.0f) * im.scale;
  } else {
    env.scale = im.scale;
  }
  env.fonts = &im.fonts;
  env.prefs = Prefs();
  env.windowSize = Vec2{io.DisplaySize.x, io.DisplaySize.y};
  env.titleBarHeight = titleBar_;
  env.now = fixedNow_ != Clock::time_point{} ? fixedNow_ : Clock::now();
  {
    Frame frame(env);
    draw(frame);
    if (!env.rendered) frame.Render(frame.Column());
  }
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  if (im.headless) {
    if (data->Textures != nullptr) {
      for (ImTextureData* tex : *data->Textures) {
        if (tex->Status == ImTextureStatus_WantCreate) {
          tex->SetTexID(ImTextureID(im.nextFakeTexture++));
          tex->SetStatus(ImTextureStatus_OK);
        } else if (tex->Status == ImTextureStatus_WantUpdates) {
          tex->SetStatus(ImTextureStatus_OK);
        } else if (tex->Status == ImTextureStatus_WantDestroy && tex->UnusedFrames > 0) {
          tex->SetTexID(ImTextureID_Invalid);
          tex->SetStatus(ImTextureStatus_Destroyed);
        }
      }
    }
  } else if (!inputLeft || im.captureNext || im.mapPending ||
             std::chrono::steady_clock::now() - im.lastShown >= kLongestUnshown) {
    // A frame that leaves input queued for the next is not put on the screen (unless the screen
    // has waited too long): it only applies its share of a burst of input, and rendering it would
    // make fast typing fall behind the keys by whole seconds on a software renderer.
    im.lastShown = std::chrono::steady_clock::now();
    ++shownFrames_;
    if (im.mapPending) {
      // The frame is laid out: the window maps and shows it right away.
      im.mapPending = false;
      SDL_ShowWindow(im.window);
      SDL_RaiseWindow(im.window);
    }
    // The window system's queue is read between the costly steps of a frame too (see Pump): the
    // events wait in SDL's queue for the loop, already translated.
    SDL_PumpEvents();
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(im.window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    const Color c = env.clearColor;
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    {
      SystemAllocations quiet;
      ImGui_ImplOpenGL3_RenderDrawData(data);
    }
    if (im.captureNext) {
      im.captureNext = false;
      im.captured.width = fw;
      im.captured.height = fh;
      im.captured.rgba.assign(size_t(fw) * fh * 4, 0);
      std::vector<uint8_t> rows(im.captured.rgba.size());
      glFinish();
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
      for (int y = 0; y < fh; ++y) {
        std::memcpy(&im.captured.rgba[size_t(y) * fw * 4], &rows[size_t(fh - 1 - y) * fw * 4], size_t(fw) * 4);
      }
    }
    SDL_PumpEvents();
    SystemAllocations quiet;
    SDL_GL_SwapWindow(im.window);
  }
  {
    std::lock_guard<std::mutex> lock(im.rectMu);
    im.dragRects = std::move(env.dragRects);
    im.controlRects = std::move(env.controlRects);
  }
  a11y_ = std::move(env.a11y);
  texts_ = std::move(env.texts);
  nextFrame_ = env.nextFrame;
  lastFrame_ = Clock::now();
  ++frames_;
  if (env.copyText) ImGui::SetClipboardText(env.copyText->c_str());
  im.ui.Sweep();
  // Clicks and edits of the frame run now that it is drawn, in the order they happened.
  for (auto& intent : env.intents) intent();
  if (!env.intents.empty() && pendingFrames_.load() < 1) pendingFrames_ = 1;
  // Queued input: a frame to apply the next of it, and one more to settle hover and focus.
  if (inputLeft && pendingFrames_.load() < 2) pendingFrames_ = 2;
}

Clipboard& Host::Clip() {
  if (!impl_->clipboard) impl_->clipboard = std::make_unique<Clipboard>(nullptr);
  return *impl_->clipboard;
}

std::string Host::ClipboardText() const {
  ImGui::SetCurrentContext(impl_->ctx);
  const char* t = ImGui::GetClipboardText();
  return t != nullptr ? t : "";
}

base::Result<Image> Host::Capture(const DrawFn& draw) {
  if (impl_->headless) return base::Fail("无窗口模式不能截图。");
  impl_->captureNext = true;
  DrawFrame(draw);
  if (impl_->captured.rgba.empty()) return base::Fail("没能读出窗口画面。");
  return std::move(impl_->captured);
}

// One event of the window system: into the toolkit's queue, and what it asks of the loop.
void Host::HandleEvent(SDL_Event& ev) {
  Impl& im = *impl_;
  ImGui::SetCurrentContext(im.ctx);
  ImGui_ImplSDL2_ProcessEvent(&ev);
  // A press on an area that drags the window hands the pointer to the window manager (SDL tells
  // with a hit-test event); a release that still reaches us came before it took the pointer.
  if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_HIT_TEST) {
    im.moveAsked = true;
  } else if (ev.type == SDL_MOUSEMOTION || ev.type == SDL_MOUSEBUTTONDOWN) {
    im.moveAsked = false;
  } else if (ev.type == SDL_SYSWMEVENT && im.moveAsked && ev.syswm.msg != nullptr && IsLeftButtonRelease(*ev.syswm.msg)) {
    im.moveAsked = false;
    CancelWindowMove(im.window);
  }
  if (ev.type == SDL_SYSWMEVENT && im.clipboard) {
    const bool waiting = im.clipboard->Waiting();
    im.clipboard->HandleSystemEvent(&ev);
    if (im.clipboard->Waiting()) im.clipboard->Tick();
    // A paste answered: the view takes it in the next frame.
    if (waiting && !im.clipboard->Waiting() && pendingFrames_.load() < 1) pendingFrames_ = 1;
    return;
  }
  if (ev.type == SDL_TEXTEDITING) {
    im.ui.preedit = ev.edit.text;
    im.ui.preeditCaret = ev.edit.start;
  } else if (ev.type == SDL_TEXTEDITING_EXT) {
    im.ui.preedit = ev.editExt.text != nullptr ? ev.editExt.text : "";
    im.ui.preeditCaret = ev.editExt.start;
    SDL_free(ev.editExt.text);
  } else if (ev.type == SDL_TEXTINPUT) {
    im.ui.preedit.clear();
  } else if (ev.type == SDL_DROPFILE && ev.drop.file != nullptr) {
    im.ui.dropped.emplace_back(ev.drop.file);
    SDL_free(ev.drop.file);
  }
  if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE && im.keepRunning) {
    HideAfterClose();
  } else if (ev.type == SDL_QUIT ||
             (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
    if (ev.type == SDL_WINDOWEVENT) SavePlace();
    quit_ = true;
  } else if (ev.type == im.wakeEvent) {
    RunPosted();
    if (pendingFrames_.load() < 1) pendingFrames_ = 1;
  } else if (NeedsFrame(ev)) {
    // The toolkit settles hover and focus one frame after the input that moved them.
    pendingFrames_ = 2;
    if (ev.type == SDL_WINDOWEVENT && onFocus_ &&
        (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST)) {
      onFocus_(ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
    }
  }
}

bool Host::Pump(Clock::time_point deadline, const DrawFn& draw) {
  Impl& im = *impl_;
  while (!quit_) {
    if (im.headless) RunPosted();
    if (!im.headless) {
      // What the window system has queued is taken before every frame, not only after a batch
      // of frames: a character typed through a key the sender maps for it alone (a remote
      // desktop, xdotool) reads right only while that mapping lasts, a few milliseconds.
      SDL_Event ev;
      while (!quit_ && SDL_PollEvent(&ev)) HandleEvent(ev);
      if (quit_) break;
    }
    if (!shown_) {
      // Nothing to draw; posted work and wake-ups still run.
      pendingFrames_ = 0;
      nextFrame_ = Clock::time_point::max();
    }
    auto now = Clock::now();
    // When may the next frame be drawn? Input frames at once; asked-for frames at their time,
    // but never closer than the minimum interval to the last frame.
    Clock::time_point due = Clock::time_point::max();
    if (pendingFrames_ > 0) {
      due = now;
    } else if (nextFrame_ != Clock::time_point::max()) {
      due = std::max(nextFrame_, lastFrame_ + kMinFrameInterval);
    }
    if (due <= now) {
      if (pendingFrames_.load() > 0) --pendingFrames_;
      nextFrame_ = Clock::time_point::max();
      DrawFrame(draw);
      continue;
    }
    if (now >= deadline) return true;
    const auto until = std::min(due, deadline);
    const int wait = until == Clock::time_point::max()
                         ? -1
                         : int(std::max<int64_t>(
                               1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
    if (im.headless) {
      // Until a frame is due, the deadline, or another thread posts work, wakes or quits.
      std::unique_lock<std::mutex> lock(postMu_);
      const auto ready = [&] { return !posted_.empty() || pendingFrames_.load() > 0 || quit_.load(); };
      if (wait < 0) {
        im.headlessCv.wait(lock, ready);
      } else {
        im.headlessCv.wait_for(lock, std::chrono::milliseconds(wait), ready);
      }
      continue;
    }
    SDL_Event ev;
    // A paste waiting for its owner is looked at now and then (it may time out).
    const int waitMs = im.clipboard && im.clipboard->Waiting() ? (wait < 0 ? 50 : std::min(wait, 50)) : wait;
    const bool got = waitMs < 0 ? SDL_WaitEvent(&ev) != 0 : SDL_WaitEventTimeout(&ev, waitMs) != 0;
    if (im.clipboard && im.clipboard->Waiting()) {
      im.clipboard->Tick();
      if (!im.clipboard->Waiting() && pendingFrames_.load() < 1) pendingFrames_ = 1;
    }
    if (!got) continue;
    HandleEvent(ev);
  }
  ApplyQueuedInput(draw);
  return false;
}

// Input that came before the request to quit still counts: the keys typed and the clicks made
// are applied, and what they asked for runs, before the loop ends.
void Host::ApplyQueuedInput(const DrawFn& draw) {
  Impl& im = *impl_;
  if (!shown_ || im.headless) return;
  ImGui::SetCurrentContext(im.ctx);
  for (int i = 0; i < kQuitInputFrames; ++i) {
    const bool queued = ImGui::GetCurrentContext()->InputEventsQueue.Size > 0;
    if (!queued && pendingFrames_.load() <= 0) return;
    if (pendingFrames_.load() > 0) --pendingFrames_;
    DrawFrame(draw);
  }
}

void Host::Run(const DrawFn& draw) {
  Pump(Clock::time_point::max(), draw);
  EndLoop();
}

void Host::RunFor(std::chrono::milliseconds duration, const DrawFn& draw) { Pump(Clock::now() + duration, draw); }

base::Result<TextureId> Host::CreateTexture(const uint8_t* rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba == nullptr) return base::Fail("图片尺寸不正确。", base::ErrorKind::Invalid);
  if (impl_->headless) return TextureId(1000000 + impl_->nextFakeTexture++);
  SDL_GL_MakeCurrent(impl_->window, impl_->gl);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return base::Fail("图片没能放进显存。");
  }
  return TextureId(tex);
}

void Host::DestroyTexture(TextureId id) {
  if (impl_->headless || id == 0) return;
  GLuint tex = GLuint(id);
  glDeleteTextures(1, &tex);
}

void Host::MouseMove(float x, float y) {
  ImGui::SetCurrentContext(impl_->ctx);
  // A window's pointer events come in its own units, and are scaled as the frame begins.
  const float s = impl_->headless ? 1.0f : impl_->scale;
  ImGui::GetIO().AddMousePosEvent(x * s, y * s);
  pendingFrames_ = 2;
}

void Host::MouseButton(bool down, int button) {
  ImGui::SetCurrentContext(impl_->ctx);
  ImGui::GetIO().AddMouseButtonEvent(button, down);
  pendingFrames_ = 2;
}

void Host::Wheel(float lines) {
  ImGui::SetCurrentContext(impl_->ctx);
  ImGui::GetIO().AddMouseWheelEvent(0, lines);
  pendingFrames_ = 2;
}

void Host::KeyMods(bool ctrl, bool shift) {
  ImGui::SetCurrentContext(impl_->ctx);
  ImGui::GetIO().AddKeyEvent(ImGuiMod_Ctrl, ctrl);
  ImGui::GetIO().AddKeyEvent(ImGuiMod_Shift, shift);
  pendingFrames_ = 2;
}

void Host::DropFiles(const std::vector<std::string>& paths) {
  impl_->ui.dropped.insert(impl_->ui.dropped.end(), paths.begin(), paths.end());
  pendingFrames_ = 2;
}

void Host::Compose(const std::string& utf8, int caret) {
  impl_->ui.preedit = utf8;
  impl_->ui.preeditCaret = caret < 0 ? int(base::utf8::Count(utf8)) : caret;
  pendingFrames_ = 2;
}

void Host::Key(int imguiKey, bool down) {
  ImGui::SetCurrentContext(impl_->ctx);
  ImGui::GetIO().AddKeyEvent(ImGuiKey(imguiKey), down);
  pendingFrames_ = 2;
}

void Host::TextInput(const std::string& utf8) {
  ImGui::SetCurrentContext(impl_->ctx);
  ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
  impl_->ui.preedit.clear();  // committed text ends the composition
  pendingFrames_ = 2;
}

}  // namespace gui
