#include "app/shell.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "desktop/entry.h"
#include "desktop/mark.h"
#include "desktop/paths.h"

namespace app {
namespace {

constexpr int kWindowIconSize = 64;

gui::Image WindowIcon() {
  const desktop::MarkImage m = desktop::RenderCube(kWindowIconSize, kWindowIconSize * 3.0 / 32);
  return gui::Image{m.width, m.height, m.rgba};
}

base::Time NextMinute(base::Time t) {
  // The next whole minute after t.
  auto tp = t.ToSys();
  auto minute = std::chrono::floor<std::chrono::minutes>(tp) + std::chrono::minutes(1);
  return base::Time::FromSys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(minute));
}

}  // namespace

Shell::Shell(gui::Host& host, Desk& desk, std::shared_ptr<desktop::Bus> bus, ShellOptions options)
    : host_(host), desk_(desk), bus_(std::move(bus)), options_(std::move(options)) {
  if (!options_.nextWake) options_.nextWake = NextMinute;
  wake_ = std::make_shared<WakeTarget>();
  wake_->shell = this;
  wake_->host = &host_;
}

Shell::~Shell() { Finish(); }

void Shell::Start() {
  // Other threads hand their results to the interface thread and wait until it took them; once
  // the shell is gone (or the loop ended) they return at once.
  std::shared_ptr<WakeTarget> target = wake_;
  desk_.SetTaskWake([target] {
    Shell* shell = nullptr;
    gui::Host* host = nullptr;
    {
      std::lock_guard<std::mutex> lock(target->mu);
      shell = target->shell;
      host = target->host;
    }
    // The lock is not held while waiting: the interface thread may call this too. The work only
    // runs on the interface thread while the loop runs, and the shell outlives the loop.
    if (shell != nullptr) host->Call([shell] { shell->OnClock(); });
  });
  if (bus_) notifier_ = std::make_unique<desktop::Notifier>(bus_, "Kolvane", std::string(desktop::kDesktopId));
  desk_.SetNotifier([this](const std::string& title, const std::string& body, const std::string& id) {
    Notify(title, body, id);
  });

  host_.SetIcon(WindowIcon());
  desk_.SetDockBadgePainter([this](int total) {
    // Until the launcher badge is set up the total is not taken: it is offered again.
    if (!desktopItems_) return false;
    if (badge_) badge_->Show(std::max(total, 0));
    return true;
  });
  if (options_.desktopAfterFirstFrame) {
    // Posted work runs once the frames the window is shown with are drawn.
    host_.Post([this] {
      StartDesktopItems();
      host_.Wake();
    });
  } else {
    StartDesktopItems();
  }
  host_.SetWindowClosedHandler([this] { OnWindowClosed(); });
  host_.SetFocusHandler([this](bool gained) {
    if (gained) {
      SyncWatching();
    } else {
      desk_.SetWatching(false);
      host_.Wake();
    }
  });
  if (options_.registerDesktop) registrar_ = std::thread([this] { RegisterScheme(); });
  OpenWindow();
  clock_ = std::thread([this] { ClockLoop(); });
}

void Shell::StartDesktopItems() {
  if (bus_) {
    if (auto b = desktop::LauncherBadge::Create(bus_, std::string(desktop::kDesktopFile))) {
      badge_ = std::move(*b);
    } else {
      base::LogCause("程序角标没有放上", b.error().message);
    }
  }
  if (!bus_) {
    base::LogCause("托盘没有放上", "没有会话总线");
  } else {
    trayDark_ = host_.Prefs().dark;
    desktop::TrayActions actions;
    actions.open = [this] { ShowFromOutside(); };
    actions.quit = [this] { RequestQuit(); };
    if (auto t = desktop::Tray::Install(bus_, std::move(actions), trayDark_)) {
      tray_ = std::move(*t);
    } else {
      base::LogCause("托盘没有放上", t.error().message);
    }
  }
  // With a tray the program lives on without its window; without one, closing it quits.
  host_.SetKeepRunningWhenClosed(tray_ != nullptr);
  desktopItems_ = true;
}

void Shell::Run() {
  host_.Run([this](gui::Frame& f) {
    if (tray_ && f.Prefs().dark != trayDark_) {
      trayDark_ = f.Prefs().dark;
      tray_->SetDark(trayDark_);
    }
    desk_.View(f);
  });
  Finish();
}

void Shell::OpenWindow() {
  host_.ShowWindow();
  SyncWatching();
}

void Shell::SyncWatching() {
  desk_.SetWatching(host_.WindowShown());
  host_.Wake();
}

void Shell::ShowFromOutside() {
  host_.Post([this] { OpenWindow(); });
}

void Shell::RequestQuit() { host_.Quit(); }

void Shell::OnWindowClosed() {
  desk_.SetWatching(false);
  desk_.SettleTasks(base::Time::Now());
}

void Shell::OnClock() {
  if (finished_) return;
  if (host_.WindowShown()) {
    host_.Wake();  // the frame's view fires due tasks and delivers results
    return;
  }
  if (tray_ && host_.Prefs().dark != trayDark_) {
    trayDark_ = host_.Prefs().dark;
    tray_->SetDark(trayDark_);
  }
  desk_.SettleTasks(base::Time::Now());
}

void Shell::Notify(const std::string& title, const std::string& body, const std::string& id) {
  if (!notifier_) {
    base::LogCause("通知没有发出", "没有会话总线");
    return;
  }
  notifier_->Show(title, body, id);  // a failure is logged as the notifier learns of it
}

void Shell::ClockLoop() {
  host_.Call([this] { OnClock(); });
  for (;;) {
    const base::Time now = base::Time::Now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.nextWake(now).ToSys() - now.ToSys());
    wait = std::max(wait, kClockMinimum);
    {
      std::unique_lock<std::mutex> lock(clockMu_);
      if (clockCv_.wait_for(lock, wait, [this] { return clockStop_; })) return;
    }
    host_.Call([this] { OnClock(); });
  }
}

void Shell::RegisterScheme() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto data = desktop::DataHome();
  base::Status st = base::Ok();
  if (ec) {
    st = base::Fail("找不到正在运行的程序：" + ec.message());
  } else if (!data) {
    st = base::Fail(data.error());
  } else if (auto w = desktop::InstallDesktopEntry(*data, exe); !w) {
    st = base::Fail(w.error());
  } else {
    st = desktop::RegisterSchemeHandler(registrarCtx_);
  }
  if (!st && !registrarCtx_.Done()) base::LogCause("kolvane:// 没能交给浏览器", st.error().message);
}

void Shell::Finish() {
  if (finished_) return;
  finished_ = true;
  // As the window would on its way out: nobody watches, finished work is stored, nothing new
  // starts; then the running turn and the browsers stop.
  desk_.SetWatching(false);
  desk_.SettleForQuit(base::Time::Now());
  desk_.CloseBrowsers();
  {
    std::lock_guard<std::mutex> lock(wake_->mu);
    wake_->shell = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    clockStop_ = true;
  }
  clockCv_.notify_all();
  if (clock_.joinable()) clock_.join();
  registrarCtx_.Cancel();
  if (registrar_.joinable()) registrar_.join();
  tray_.reset();
  if (badge_) badge_->Show(0);  // the launcher forgets the count of a program that ended
  badge_.reset();
  notifier_.reset();
}

}  // namespace app
