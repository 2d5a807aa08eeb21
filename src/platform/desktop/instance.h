#pragma once
// One running program per user. The first start takes a lock in a private folder of the runtime
// folder and listens on a Unix socket beside it; a later start finds the lock taken, connects,
// hands over its arguments and working folder, and ends. Only a peer running as the same user is
// listened to. A socket left behind by a crash is replaced: the lock dies with its process, so
// whoever holds the lock owns the socket path.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace desktop {

struct HandOver {
  std::vector<std::string> args;  // without the program name
  std::string workingDir;
};

// Called on the listener's thread for every later start.
using HandOverFn = std::function<void(const HandOver&)>;

// How long a later start keeps trying to reach the running one (which may still be starting, or
// ending and about to free the lock).
inline constexpr std::chrono::milliseconds kHandOverWait{5000};
// The most a hand-over may carry; anything longer is refused.
inline constexpr size_t kMaxHandOver = 256 * 1024;
// How long the running program waits for a connected start to send its arguments.
inline constexpr std::chrono::milliseconds kHandOverReadLimit{2000};

class Instance;

struct Claimed {
  std::unique_ptr<Instance> primary;  // set when this process is the one that runs
  bool handedOver = false;            // another one runs and took our hand-over
};

class Instance {
 public:
  // dir: the folder for the lock and the socket (made private when missing). Fails when neither
  // the lock nor the running program can be had within `wait`.
  static base::Result<Claimed> Claim(const std::filesystem::path& dir, const HandOver& mine,
                                     std::chrono::milliseconds wait = kHandOverWait);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts answering later starts; before this they wait in the socket's queue.
  void Listen(HandOverFn onHandOver);
  const std::filesystem::path& socketPath() const { return socket_; }

 private:
  Instance() = default;
  std::filesystem::path socket_;
  int lockFd_ = -1, listenFd_ = -1, wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;
  HandOverFn handler_;
};

// The hand-over message and its reading (tests).
std::string EncodeHandOver(const HandOver& h);
base::Result<HandOver> DecodeHandOver(std::string_view bytes);

}  // namespace desktop
