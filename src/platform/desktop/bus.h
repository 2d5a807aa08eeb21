#pragma once
// One connection to the session bus, served by a thread of its own. Everything that touches the
// connection (calls, objects, signal handlers) runs on that thread: other threads hand work to it
// with Run (waits) or Post (does not wait). Handlers of incoming calls and signals run there too,
// so they hand their real work on to the interface thread.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace sdbus {
class IConnection;
class Error;
}  // namespace sdbus

namespace desktop {

// Time allowed to a method call of ours before it counts as failed.
inline constexpr std::chrono::milliseconds kBusCallTimeout{2000};

using BusWork = std::function<void(sdbus::IConnection&)>;

class Bus {
 public:
  // The session bus of DBUS_SESSION_BUS_ADDRESS; fails when there is none.
  static base::Result<std::shared_ptr<Bus>> Session();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs work on the bus thread and waits for it (at once when called there). An error the
  // binding raises inside becomes the result; after the connection broke, work fails at once.
  base::Status Run(const BusWork& work);
  // Queues work for the bus thread; an error inside is logged.
  void Post(BusWork work);
  bool OnBusThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Our unique name on the bus.
  const std::string& uniqueName() const { return unique_; }

  struct Impl;

 private:
  Bus() = default;
  void Loop();
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::string unique_;
};

// The binding's error as our error (its D-Bus name and message).
base::Error BusError(const sdbus::Error& e);

}  // namespace desktop
