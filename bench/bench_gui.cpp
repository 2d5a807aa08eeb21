// The window host and the look kit under Xvfb with Mesa's software renderer: time to the first
// frame (window, GL context, fonts and the first glyphs), CPU time per frame of the look-kit
// scene against an empty frame measured in the same run (with the software renderer, and without
// any rendering: the toolkit's own share), and the peak memory. Then, on a simulated clock, the
// frames a window draws in 10 s with the active bot's idle face moving on it, against drawing every
// frame, and with the face held still.
//
// Then the main window at scale: the interface thread's own CPU per frame (building, layout and
// draw lists, no rendering) on the large generated folder against the sample folder, each opened in
// a child process of its own, while the pointer moves over the sidebar and while the longest chat
// scrolls; and the large folder again with scheduled tasks on every bot, which the scheduler
// looks at in every frame.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include <imgui.h>

#include <filesystem>

#include "bench/bigfolder.h"
#include "bench/child.h"
#include "face/face.h"
#include "gui/host.h"
#include "lookbook/lookbook.h"
#include "store/prepare.h"
#include "store/seed.h"
#include "store/task.h"
#include "testing/support.h"
#include "testing/xvfb.h"
#include "views/views.h"
#include "workbench/app.h"

namespace {

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Resident memory now, in MiB: anonymous (heap, atlas pixels, driver buffers) and file-backed
// (libraries, mapped fonts).
struct Resident {
  double anon = 0, file = 0;
};

Resident ResidentNow() {
  Resident r;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      long kb = 0;
      if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) r.anon = kb / 1024.0;
      if (std::sscanf(line, "RssFile: %ld kB", &kb) == 1) r.file = kb / 1024.0;
    }
    std::fclose(f);
  }
  return r;
}

struct PerFrame {
  double thread, process, wall;
};

PerFrame Measure(gui::Host& host, const gui::DrawFn& draw, int frames) {
  for (int i = 0; i < 5; ++i) host.DrawFrame(draw);
  const double t0 = ThreadCpu(), p0 = ProcessCpu();
  const auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) host.DrawFrame(draw);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return PerFrame{(ThreadCpu() - t0) / frames, (ProcessCpu() - p0) / frames, wall / frames};
}

// Frames drawn over 10 s of a simulated clock: after the first frame, the next one comes when the
// last asked for it, but no sooner than the host's shortest frame interval (the display's pace).
struct Simulated {
  int frames = 0;
  int unchanged = 0;  // frames whose face looked like the one before
};

Simulated Simulate(gui::Host& host, const gui::DrawFn& draw, int seed, float size) {
  using namespace std::chrono_literals;
  const gui::Clock::time_point t0{std::chrono::duration_cast<gui::Clock::duration>(1'700'000'000s)};
  gui::Clock::time_point t = t0;
  host.SetClock(t);
  host.DrawFrame(draw);
  face::EyeSpot last = face::eyeSpot(face::eyePose(t, seed, false, false), size);
  Simulated s;
  for (;;) {
    const auto want = host.NextFrameWanted();
    if (want == gui::Clock::time_point::max()) break;
    t = std::max(want, t + std::chrono::duration_cast<gui::Clock::duration>(gui::kMinFrameInterval));
    if (t >= t0 + 10s) break;
    host.SetClock(t);
    host.DrawFrame(draw);
    ++s.frames;
    const face::EyeSpot spot = face::eyeSpot(face::eyePose(t, seed, false, false), size);
    if (spot == last) ++s.unchanged;
    last = spot;
  }
  host.SetClock({});
  return s;
}

void FaceFrames(gui::Host& host) {
  using namespace std::chrono_literals;
  constexpr float kSize = 36;
  const face::Person bot{"bot-amber", "bot", "amber"};
  const int seed = face::avatarSeed(bot.ID);
  auto window = [&](bool still, bool everyFrame) {
    return [=](gui::Frame& f) {
      gui::Element& root = f.Column().Gap(8).Padding(16);
      root.Add(face::Member(f, bot, false, still, true, kSize));
      root.Add(f.Text("助手1 · 在线"));
      if (everyFrame) f.RequestFrame();
      f.Render(root);
    };
  };
  // How often the drawn eyes change in 10 s, counted on a 1 ms grid.
  const gui::Clock::time_point t0{std::chrono::duration_cast<gui::Clock::duration>(1'700'000'000s)};
  int changes = 0;
  face::EyeSpot last = face::eyeSpot(face::eyePose(t0, seed, false, false), kSize);
  for (auto t = t0 + 1ms; t < t0 + 10s; t += 1ms) {
    const face::EyeSpot spot = face::eyeSpot(face::eyePose(t, seed, false, false), kSize);
    if (spot != last) ++changes;
    last = spot;
  }
  const Simulated moving = Simulate(host, window(false, false), seed, kSize);
  const Simulated every = Simulate(host, window(false, true), seed, kSize);
  const Simulated still = Simulate(host, window(true, false), seed, kSize);
  std::printf("moving face, 10 s: %d frames drawn (%d without a change of the face), %d changes of its drawn eyes\n",
              moving.frames, moving.unchanged, changes);
  std::printf("drawing every frame, 10 s: %d frames (%.1fx the frames of the moving face; target >= 5)\n", every.frames,
              double(every.frames) / std::max(1, moving.frames));
  std::printf("still window, 10 s: %d frames (target 0)\n", still.frames);
}

// A fixed clock and no frame requests: the bench draws the frames itself.
class BenchFrames final : public workbench::FrameServices {
 public:
  base::Time Now() override { return base::Time::FromUnixNanos(1'780'000'000'000'000'000LL); }
  bool ReduceMotion() override { return true; }
  void RequestFrame(std::chrono::milliseconds) override {}
};

struct WindowReport {
  double seconds = -1;  // Open's time
  double pointer = 0;   // own CPU per frame, pointer moving over the sidebar
  double scroll = 0;    // own CPU per frame, the longest chat scrolling
  int conversations = 0;
  size_t longest = 0;
};

// tasks: scheduled tasks given to every bot, already run on the bench's day (none fires), which
// the scheduler looks at in every frame.
WindowReport MainWindowFrames(const std::filesystem::path& root, int frames, int tasks = 0) {
  WindowReport r;
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = workbench::Open(root, std::make_shared<BenchFrames>());
  if (!opened) {
    std::fprintf(stderr, "bench_gui: %s\n", opened.error().message.c_str());
    return r;
  }
  const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  workbench::App& app = **opened;
  // The copy is opened for the first time: its read positions are stored beside the window. The
  // frames are measured once that is done.
  app.settleReadMigration(true);
  app.SetWatching(true);
  for (auto& [id, cfg] : app.configs) {
    for (int k = 0; k < tasks; ++k) {
      store::Task t;
      t.id = "bench-" + std::to_string(k);
      t.title = "日报 " + std::to_string(k);
      t.at = k % 2 ? "09:00" : "18:30";
      t.repeat = k % 3 == 2 ? "weekdays" : "daily";
      t.enabled = true;
      t.lastRun = "2026-05-28";  // the bench's clock: 2026-05-28 20:26 UTC
      cfg.Tasks.push_back(t);
    }
  }
  r.conversations = int(app.conversations.size());
  for (const auto& c : app.conversations) {
    if (c.Messages.size() > r.longest) {
      r.longest = c.Messages.size();
      app.activeID = c.ID;
    }
  }
  gui::HostOptions o;
  o.width = 1120;
  o.height = 740;
  o.headless = true;
  o.readSystemPrefs = false;
  auto host = gui::Host::Open(o);
  if (!host) return r;
  gui::Host& h = **host;
  const gui::DrawFn draw = [&](gui::Frame& f) { views::view(f, app); };
  for (int i = 0; i < 10; ++i) h.DrawFrame(draw);
  // The pointer crosses the sidebar's rows, one step a frame.
  double c0 = ThreadCpu();
  for (int i = 0; i < frames; ++i) {
    h.MouseMove(150, 120 + float((i * 37) % 560));
    h.DrawFrame(draw);
  }
  r.pointer = (ThreadCpu() - c0) / frames;
  // The chat scrolls up a few lines a frame, building rows it never showed before.
  h.MouseMove(700, 400);
  h.DrawFrame(draw);
  c0 = ThreadCpu();
  for (int i = 0; i < frames; ++i) {
    h.Wheel(2);
    h.DrawFrame(draw);
  }
  r.scroll = (ThreadCpu() - c0) / frames;
  if (!app.replyingID.empty() || app.replyWait) std::fprintf(stderr, "bench_gui: a scheduled task ran during the frames\n");
  r.seconds = openSeconds;
  return r;
}

void WindowAtScale(int frames) {
  testing_support::TempDir tmp;
  const std::filesystem::path large = bench::BigFolder(bench::FullSize());
  if (large.empty()) {
    std::fprintf(stderr, "bench_gui: could not build the large folder\n");
    return;
  }
  // Copies: a first open stores read positions and settings.
  std::filesystem::copy(large, tmp / "large", std::filesystem::copy_options::recursive);
  if (!store::Seed(tmp / "sample") || !store::Prepare(tmp / "sample")) {
    std::fprintf(stderr, "bench_gui: could not seed the sample folder\n");
    return;
  }
  auto run = [&](const std::filesystem::path& root, int tasks = 0) {
    return bench::inChild<WindowReport>([&] { return MainWindowFrames(root, frames, tasks); });
  };
  const auto sample = run(tmp / "sample");
  const auto big = run(tmp / "large");
  const auto busy = run(tmp / "large", 2);
  if (!sample.ok || !big.ok || !busy.ok) {
    std::fprintf(stderr, "bench_gui: the main window could not be measured\n");
    return;
  }
  auto row = [](const char* name, const bench::Measure<WindowReport>& m) {
    std::printf("main window, %-7s %5d conversations, longest chat %7zu lines: pointer %.3f ms, scroll %.3f ms own CPU "
                "per frame (peak %.1f MiB)\n",
                name, m.r.conversations, m.r.longest, m.r.pointer * 1e3, m.r.scroll * 1e3, m.peakMiB);
  };
  row("sample:", sample);
  row("large:", big);
  std::printf("large / sample, own CPU per frame: pointer %.2fx, scroll %.2fx (target <= 1.5x)\n",
              big.r.pointer / sample.r.pointer, big.r.scroll / sample.r.scroll);
  std::printf("large, two scheduled tasks on each bot: pointer %.3f ms own CPU per frame, %.2fx without them\n",
              busy.r.pointer * 1e3, busy.r.pointer / big.r.pointer);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  if (argc > 1) frames = std::max(1, std::atoi(argv[1]));
  testing_support::VirtualDisplay display(lookbook::kWidth, lookbook::kHeight);
  if (!display.ok()) {
    std::fprintf(stderr, "bench_gui: %s\n", display.error().c_str());
    return 1;
  }
  lookbook::SceneState state;
  const auto scene = [&](gui::Frame& f) { lookbook::Scene(f, state); };
  const auto empty = [](gui::Frame& f) { f.Render(f.Column()); };

  const Resident before = ResidentNow();
  const auto start = std::chrono::steady_clock::now();
  gui::HostOptions o;
  o.width = lookbook::kWidth;
  o.height = lookbook::kHeight;
  o.readSystemPrefs = false;
  auto host = gui::Host::Open(o);
  if (!host) {
    std::fprintf(stderr, "bench_gui: %s\n", host.error().message.c_str());
    return 1;
  }
  const auto opened = std::chrono::steady_clock::now();
  (*host)->DrawFrame(scene);
  const auto first = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("time to first frame: %.1f ms (window, context and fonts %.1f ms, first scene frame %.1f ms)\n",
              ms(first - start), ms(opened - start), ms(first - opened));
  // Where the window's memory goes: the window with its GL context and fonts, then the first
  // frame (glyphs rasterised into the atlas, its texture, the driver's buffers).
  {
    const Resident afterFrame = ResidentNow();
    std::printf("resident memory: %.1f MiB anon + %.1f MiB file before the window; window, GL and fonts, then the "
                "first frame: %+.1f / %+.1f MiB anon + file in all\n",
                before.anon, before.file, afterFrame.anon - before.anon, afterFrame.file - before.file);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    size_t pixels = 0;
    for (ImTextureData* tex : atlas->TexList) pixels += size_t(tex->Width) * size_t(tex->Height) * size_t(tex->BytesPerPixel);
    size_t sources = 0;
    for (const ImFontConfig& src : atlas->Sources) sources += src.FontDataOwnedByAtlas ? size_t(src.FontDataSize) : 0;
    std::printf("font atlas: %.1f MiB of pixels, %.1f MiB of font data copied into it\n", pixels / 1048576.0,
                sources / 1048576.0);
  }

  const PerFrame base = Measure(**host, empty, frames);
  const PerFrame look = Measure(**host, scene, frames);
  std::printf("empty frame:      %.3f ms interface-thread CPU, %.3f ms process CPU, %.3f ms wall\n",
              base.thread * 1e3, base.process * 1e3, base.wall * 1e3);
  std::printf("look-kit scene:   %.3f ms interface-thread CPU, %.3f ms process CPU, %.3f ms wall\n",
              look.thread * 1e3, look.process * 1e3, look.wall * 1e3);
  std::printf("look-kit scene:   %d vertices, %d indices per frame\n", ImGui::GetDrawData()->TotalVtxCount,
              ImGui::GetDrawData()->TotalIdxCount);
  std::printf("scene / empty:    %.2fx interface-thread CPU, %.2fx process CPU (software renderer included)\n",
              look.thread / base.thread, look.process / base.process);
  // The same scenes without a GPU: building, layout and draw lists alone, the part that is ours.
  gui::HostOptions ho = o;
  ho.headless = true;
  auto headless = gui::Host::Open(ho);
  if (!headless) {
    std::fprintf(stderr, "bench_gui: %s\n", headless.error().message.c_str());
    return 1;
  }
  const PerFrame hbase = Measure(**headless, empty, frames);
  const PerFrame hlook = Measure(**headless, scene, frames);
  std::printf("without rendering: empty %.3f ms, look-kit scene %.3f ms CPU per frame (%.1fx)\n", hbase.thread * 1e3,
              hlook.thread * 1e3, hlook.thread / hbase.thread);
  FaceFrames(**headless);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  headless->reset();
  host->reset();
  WindowAtScale(frames);
  return 0;
}
