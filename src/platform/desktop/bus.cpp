/*
 * Serves one D-Bus connection from a single thread that alternates between queued work and bus
 * traffic. Run and Post push a function onto a mutex-guarded queue and write a byte to a pipe;
 * Loop polls the pipe beside the connection, wakes, takes the whole queue and runs it in order.
 * Run waits for its own result, while a failure in posted work goes to the log.
 */
#include "desktop/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"

namespace desktop {

struct Bus::Impl {
  std::unique_ptr<sdbus::IConnection> conn;
  int wakeRead = -1, wakeWrite = -1;
  std::mutex mu;
  std::deque<BusWork> queue;
  bool stop = false;
  bool broken = false;
};

base::Error BusError(const sdbus::Error& e) {
  std::string text = e.getName();
  if (!e.getMessage().empty()) text += "：" + e.getMessage();
  return base::Error(text, base::ErrorKind::Failure);
}

namespace {

// Turns exceptions into a status, because one that escaped the thread function would terminate the
// program.
base::Status Guarded(const BusWork& work, sdbus::IConnection& conn) {
  try {
    work(conn);
  } catch (const sdbus::Error& e) {
    return base::Fail(BusError(e));
  } catch (const std::exception& e) {
    return base::Fail(std::string("D-Bus：") + e.what(), base::ErrorKind::Failure);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Bus>> Bus::Session() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::shared_ptr<Bus> bus(new Bus());
  bus->impl_ = std::make_unique<Impl>();
  try {
    // Without the variable, sd-bus falls back to the user's bus socket in the runtime folder.
    bus->impl_->conn = addr != nullptr && *addr != '\0' ? sdbus::createSessionBusConnectionWithAddress(addr)
                                                        : sdbus::createSessionBusConnection();
    bus->impl_->conn->setMethodCallTimeout(kBusCallTimeout);
    bus->unique_ = bus->impl_->conn->getUniqueName();
  } catch (const sdbus::Error& e) {
    return base::Fail("连不上会话总线：" + BusError(e).message, base::ErrorKind::NotFound);
  }
  int fds[2];
  // Non-blocking reads let Loop drain the pipe until it is empty, and non-blocking writes never
  // stall a caller. A full pipe already holds a wake-up, so a byte that does not fit is not
  // missed.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  bus->impl_->wakeRead = fds[0];
  bus->impl_->wakeWrite = fds[1];
  bus->thread_ = std::thread([b = bus.get()] { b->Loop(); });
  return bus;
}

Bus::~Bus() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
  }
  const char c = 1;
  (void)!write(impl_->wakeWrite, &c, 1);
  // Loop uses the connection and the pipe until it returns, so the join comes before their
  // release.
  if (thread_.joinable()) thread_.join();
  impl_->conn.reset();
  close(impl_->wakeRead);
  close(impl_->wakeWrite);
}

void Bus::Loop() {
  Impl& im = *impl_;
  for (;;) {
    std::deque<BusWork> work;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(im.mu);
      stop = im.stop;
      // The swap lets work run outside the lock, so it can call Post itself.
      work.swap(im.queue);
    }
    // Work queued before the stop still runs, so no caller of Run is left waiting.
    for (auto& w : work) {
      if (auto st = Guarded(w, *im.conn); !st) base::LogCause("D-Bus 调用失败", st.error().message);
    }
    if (stop) break;
    int timeout = -1;
    pollfd p[2] = {{-1, 0, 0}, {im.wakeRead, POLLIN, 0}};
    try {
      // Messages already buffered inside the library would not make the descriptor readable, so
      // they are used up before polling.
      while (im.conn->processPendingRequest()) {
      }
      const auto pd = im.conn->getEventLoopPollData();
      p[0] = pollfd{pd.fd, pd.events, 0};
      timeout = pd.getPollTimeout();
    } catch (const sdbus::Error& e) {
      // The bus went away: nothing more will come, but queued work must still be answered.
      base::LogCause("会话总线断开了", BusError(e).message);
      std::lock_guard<std::mutex> lock(im.mu);
      im.broken = true;
      // poll ignores a negative descriptor, which leaves the pipe as the only thing that wakes the
      // loop.
      p[0].fd = -1;
      timeout = -1;
    }
    if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
    char buf[64];
    while (read(im.wakeRead, buf, sizeof buf) > 0) {
    }
  }
}

base::Status Bus::Run(const BusWork& work) {
  // Queuing here would deadlock: the thread would wait for work that only it can run.
  if (OnBusThread()) return Guarded(work, *impl_->conn);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status result = base::Fail("会话总线已经关闭。", base::ErrorKind::Canceled);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stop || impl_->broken) return base::Fail("会话总线已经断开。", base::ErrorKind::Io);
    impl_->queue.push_back([&](sdbus::IConnection& conn) {
      base::Status st = Guarded(work, conn);
      std::lock_guard<std::mutex> l(mu);
      result = std::move(st);
      done = true;
      // Notified while the lock is held, because cv lives on the waiting caller's stack and could
      // be gone once the caller sees done.
      cv.notify_all();
    });
  }
  const char c = 1;
  (void)!write(impl_->wakeWrite, &c, 1);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

void Bus::Post(BusWork work) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stop || impl_->broken) return;
    impl_->queue.push_back(std::move(work));
  }
  const char c = 1;
  (void)!write(impl_->wakeWrite, &c, 1);
}

}  // namespace desktop
