// Start-up of the real program on the large data folder (bench/bigfolder.h): the time from the
// process's start to its first drawn frame and its peak memory, against the workbench's Open of
// the same folder in the same run (a child process of its own, so its peak is its own): the first
// start on a copy never opened before (it stores read positions) and the next start on that copy,
// and the program's peak memory on the sample folder a first start seeds.
//
// The program runs under a private X server (Mesa's software renderer) and a private session bus,
// on a copy of the folder (it writes read positions and settings). Its first frame is the moment
// the window's pixels are no longer blank; then it is asked to quit and its peak resident memory
// is taken from the kernel.
//
// Arguments: [scale] [runs]; scale shrinks the folder (1 = full size, the default).
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bigfolder.h"
#include "store/load.h"
#include "workbench/app.h"
#include "testing/dbus_session.h"
#include "testing/support.h"
#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(120);

struct Run {
  double seconds = -1;
  double peakMiB = 0;
  bool ok = false;
};

// Open (the workbench's state from the folder) in a child of its own: its time and peak.
Run OpenInChild(const fs::path& root) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto t0 = Clock::now();
    auto st = workbench::Open(root, nullptr);
    double s = st ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
    (void)!write(fds[1], &s, sizeof s);
    _exit(st ? 0 : 1);
  }
  close(fds[1]);
  double s = -1;
  const bool got = read(fds[0], &s, sizeof s) == ssize_t(sizeof s);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return Run{s, ru.ru_maxrss / 1024.0, got && s >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Touches, in a child that then ends, more memory than a start takes, on huge pages as the
// loader's text blocks ask for. On a virtual machine the guest's freed memory can go back to the
// host, and the first process to touch it again waits for the host to provide it (1.5 GiB: 3 s
// the first time, 0.2-0.4 s right after): without this the first start after the bench's copy
// of the folder paid for that alone, while the second reused what the first had just freed.
// Every start and every Open below comes after it, so each finds memory alike.
void SettleMemory() {
  constexpr size_t kBytes = size_t{1536} << 20;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    (void)::madvise(p, kBytes, MADV_HUGEPAGE);
    for (size_t i = 0; i < kBytes; i += 4096) static_cast<volatile char*>(p)[i] = 1;
    _exit(0);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// The fastest of the runs, with the highest peak of them all.
void Keep(Run& best, const Run& r) {
  const double peak = std::max(best.peakMiB, r.peakMiB);
  if (!best.ok || r.seconds < best.seconds) best = r;
  best.peakMiB = peak;
}

// The program's top-level window (class "kolvane"), or 0.
::Window FindWindow(Display* d) {
  ::Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr, found = 0;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, kids[i], &hint) != 0) {
      if (hint.res_class != nullptr && std::string(hint.res_class) == "kolvane") found = kids[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  XFree(kids);
  return found;
}

// Whether the window shows a drawn frame: a pixel inside it is no longer the blank black of a
// window nothing was drawn into.
bool Drawn(Display* d, ::Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  const unsigned long px = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return px != 0;
}

// A window that goes away while it is looked at (the last start's, closing) is no error here.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

Run StartProgram(const fs::path& binary, const fs::path& folder, const fs::path& home) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  XSetErrorHandler(IgnoreXErrors);
  const auto t0 = Clock::now();
  const pid_t pid = testing_support::SpawnTiedToTest({binary.string()}, -1, -1, 2);
  Run r;
  while (Clock::now() - t0 < kStartLimit) {
    if (::Window w = FindWindow(d); w != 0 && Drawn(d, w)) {
      r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      XCloseDisplay(d);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(d);
  kill(pid, SIGTERM);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.peakMiB = ru.ru_maxrss / 1024.0;
  r.ok = r.seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path binary = fs::path(KOLVANE_BUILD_DIR) / "src/app/kolvane";
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "bench_start: %s is not built\n", binary.c_str());
    return 1;
  }
  const bench::FolderSize size = scale >= 1 ? bench::FullSize() : bench::Scaled(scale);
  bench::FolderFacts facts;
  const fs::path root = bench::BigFolder(size, &facts);
  if (root.empty()) {
    std::fprintf(stderr, "bench_start: could not build the data folder\n");
    return 1;
  }
  std::printf("folder: %d bots, %d conversations, %lld lines (%s)\n", size.bots, size.conversations,
              (long long)facts.lines, root.c_str());

  testing_support::VirtualDisplay display(1600, 1000);
  testing_support::DbusSession session;
  if (!display.ok() || !session.ok()) {
    std::fprintf(stderr, "bench_start: %s%s\n", display.error().c_str(), session.error().c_str());
    return 1;
  }
  testing_support::TempDir tmp;
  for (const char* dir : {"home", "run", "data", "state", "config"}) fs::create_directories(tmp / dir);
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  testing_support::ScopedEnv home("HOME", (tmp / "home").c_str()), rt("XDG_RUNTIME_DIR", (tmp / "run").c_str()),
      data("XDG_DATA_HOME", (tmp / "data").c_str()), state("XDG_STATE_HOME", (tmp / "state").c_str()),
      config("XDG_CONFIG_HOME", (tmp / "config").c_str()), kh("KOLVANE_HOME", (tmp / "kolvane").c_str()),
      skip("KOLVANE_SKIP_DOCK_BUNDLE", "1");

  Run open, first, second, sample;
  for (int i = 0; i < runs; ++i) {
    // A fresh copy each time: the program stores read positions on its first start.
    fs::remove_all(tmp / "kolvane");
    fs::copy(root, tmp / "kolvane", fs::copy_options::recursive);
    // The copy is on disk before the program starts: its first writes do not wait for the
    // half-gigabyte the bench itself just wrote.
    ::sync();
    SettleMemory();
    Run f = StartProgram(binary, tmp / "kolvane", tmp / "home");
    SettleMemory();
    Run s2 = StartProgram(binary, tmp / "kolvane", tmp / "home");
    SettleMemory();
    Run o = OpenInChild(tmp / "kolvane");
    if (!o.ok || !f.ok || !s2.ok) {
      std::fprintf(stderr, "bench_start: a measurement failed (Open %d, first start %d, second start %d)\n", o.ok, f.ok,
                   s2.ok);
      return 1;
    }
    Keep(open, o);
    Keep(first, f);
    Keep(second, s2);
    // The sample folder: what the first start seeds into an empty home.
    fs::remove_all(tmp / "kolvane");
    SettleMemory();
    Run sm = StartProgram(binary, tmp / "kolvane", tmp / "home");
    if (!sm.ok) {
      std::fprintf(stderr, "bench_start: the start on the sample folder failed\n");
      return 1;
    }
    Keep(sample, sm);
  }
  std::printf("%-32s %7.3f s   peak %7.1f MiB\n", "Open:", open.seconds, open.peakMiB);
  std::printf("%-32s %7.3f s   peak %7.1f MiB\n", "program, first start:", first.seconds, first.peakMiB);
  std::printf("%-32s %7.3f s   peak %7.1f MiB\n", "program, second start:", second.seconds, second.peakMiB);
  std::printf("%-32s %7.3f s   peak %7.1f MiB\n", "program, sample folder:", sample.seconds, sample.peakMiB);
  std::printf("first frame - Open (second start): %+.3f s (target <= 0.3 s)\n", second.seconds - open.seconds);
  std::printf("first start / second start: %.2fx (target <= 1.3x)\n", first.seconds / second.seconds);
  std::printf("peak memory program - Open: %+.1f MiB (target <= 150 MiB)\n",
              std::max(first.peakMiB, second.peakMiB) - open.peakMiB);
  std::printf("peak memory on the sample folder: %.1f MiB (target < 180 MiB)\n", sample.peakMiB);
  return 0;
}
