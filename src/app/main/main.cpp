// The program's entry: single instance, the data folder and the workbench's state, then the
// window host and the shell until the program quits.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "app/workbench_desk.h"
#include "base/log.h"
#include "desktop/bus.h"
#include "desktop/entry.h"
#include "desktop/instance.h"
#include "desktop/paths.h"
#include "gui/host.h"
#include "mcp/command.h"
#include "store/bots.h"
#include "store/dir.h"
#include "store/prepare.h"
#include "store/seed.h"
#include "theme/theme.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace {

constexpr int kWidth = 1120, kHeight = 740;
constexpr int kMinWidth = 880, kMinHeight = 560;

// Where later starts are sent: the shell once it runs; before that nothing happens (the window
// shows at start anyway).
struct OpenHook {
  std::mutex mu;
  app::Shell* shell = nullptr;
};

std::string WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int main(int argc, char** argv) {
  // A start from elsewhere may carry the folder the user was in.
  if (const char* cwd = std::getenv("KOLVANE_CWD"); cwd != nullptr && *cwd != '\0') {
    const std::string dir = cwd;
    unsetenv("KOLVANE_CWD");
    if (chdir(dir.c_str()) != 0) base::LogCause("没有回到原来的目录", base::ErrnoError("chdir", dir, errno).message);
  }
  // The window's class matches the desktop entry's StartupWMClass.
  setenv("SDL_VIDEO_X11_WMCLASS", "kolvane", 0);

  desktop::HandOver mine;
  for (int i = 1; i < argc; ++i) mine.args.emplace_back(argv[i]);
  mine.workingDir = WorkingDir();
  std::unique_ptr<desktop::Instance> instance;
  auto instanceDir = desktop::InstanceDir();
  auto claimed = instanceDir ? desktop::Instance::Claim(*instanceDir, mine)
                             : base::Result<desktop::Claimed>(tl::unexpected(instanceDir.error()));
  if (claimed && claimed->handedOver) return 0;
  if (claimed) {
    instance = std::move(claimed->primary);
  } else if (claimed.error().Is(base::ErrorKind::Deadline)) {
    base::Log(claimed.error().message);
    return 1;
  } else {
    // Without the claim nothing keeps a second start off the same data folder.
    base::LogCause("没能确认只有一个 Kolvane 在运行，所以没有启动", claimed.error().message);
    return 1;
  }
  auto hook = std::make_shared<OpenHook>();
  if (instance) {
    instance->Listen([hook](const desktop::HandOver&) {
      std::lock_guard<std::mutex> lock(hook->mu);
      if (hook->shell != nullptr) hook->shell->ShowFromOutside();
    });
  }

  auto root = store::Resolve();
  if (!root) {
    base::Log(root.error().message);
    return 1;
  }
  if (auto held = store::HoldFolder(*root); !held) {
    base::Log(held.error().message);
    return 1;
  }
  auto frames = std::make_shared<app::WindowFrameServices>();
  // The data folder is prepared and the state loads while the window host starts (bus, GL,
  // fonts). The window is shown only once both are done, so its first frame is already the
  // loaded state.
  std::optional<base::Result<std::unique_ptr<workbench::App>>> state;
  std::atomic<bool> loaded{false};
  std::thread loading([&] {
    struct done {
      std::atomic<bool>& flag;
      ~done() { flag = true; }
    } mark{loaded};
    for (auto step : {store::Prepare, store::EnsureSample, store::MigrateBots}) {
      if (auto st = step(*root); !st) {
        state = tl::unexpected(st.error());
        return;
      }
    }
    state = workbench::Open(*root, frames);
  });

  std::shared_ptr<desktop::Bus> bus;
  if (auto b = desktop::Bus::Session()) {
    bus = *b;
  } else {
    base::Log(b.error().message);
  }
  gui::HostOptions options;
  options.title = "Kolvane";
  options.width = kWidth;
  options.height = kHeight;
  options.minWidth = kMinWidth;
  options.minHeight = kMinHeight;
  options.bus = bus;
  options.startHidden = true;
  options.background = theme::palette(false).Theme.background;
  options.darkBackground = theme::palette(true).Theme.background;
  if (auto stateHome = desktop::StateHome()) options.placeFile = *stateHome / "kolvane" / "window.json";
  auto host = gui::Host::Open(options);
  // Time left while the state loads readies the first frame's glyphs and drawing.
  if (host) (*host)->WarmUp([&] { return loaded.load(); });
  loading.join();
  if (!*state) {
    base::Log(state->error().message);
    return 1;
  }
  workbench::App& wb = ***state;
  if (!host) {
    base::Log(host.error().message);
    return 1;
  }
  frames->SetHost(host->get());

  app::WorkbenchDesk desk(wb, frames);
  app::ShellOptions shellOptions;
  shellOptions.nextWake = workbench::NextTaskWake;
  shellOptions.registerDesktop = !desktop::DesktopWritesSkipped();
  shellOptions.desktopAfterFirstFrame = true;
  {
    app::Shell shell(**host, desk, bus, shellOptions);
    {
      std::lock_guard<std::mutex> lock(hook->mu);
      hook->shell = &shell;
    }
    shell.Start();
    shell.Run();
    // The runs end here, while the shell can still answer their last wake-ups.
    wb.Close();
    // The local servers the runs closed end in the background; the program waits for them, and
    // ends those that would outlive it.
    mcp::EndCommands(2 * mcp::kCloseGrace);
    std::lock_guard<std::mutex> lock(hook->mu);
    hook->shell = nullptr;
  }
  return 0;
}
