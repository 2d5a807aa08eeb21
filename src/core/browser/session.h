#pragma once
// The browsers of the bots: a Pool keeps one Session per profile folder; a Session owns the
// connection to one Chrome on that folder, made when first needed and mended when lost, and
// offers the page operations behind the agent's browser tools. Every failure a user or the model
// may read is a message (browser/error.h).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/chrome.h"
#include "browser/guard.h"

namespace cdp {
class Conn;
class Page;
}  // namespace cdp

namespace browser {

// Gives the browser executable; FindChrome by default.
using Locator = std::function<base::Result<std::string>()>;

// Text larger than this is not typed; a screenshot larger than this is refused.
inline constexpr size_t kMaxTypeBytes = 20000;
inline constexpr size_t kMaxShotBytes = 8u << 20;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Page operations run on the caller's task and end when ctx ends, when the browser goes away
  // or after the operation limit. Each holds the session for its whole run.
  base::Result<std::string> Open(const base::Context& ctx, std::string_view url);
  base::Result<std::string> Read(const base::Context& ctx);
  base::Result<Target> Inspect(const base::Context& ctx, int n);
  base::Result<std::string> Click(const base::Context& ctx, int n);
  base::Result<std::string> Type(const base::Context& ctx, int n, std::string_view text);
  base::Result<std::string> Screenshot(const base::Context& ctx);

  // Ends the session and its browser, politely first, waiting a bounded time.
  void Quit();
  // Ends the session at once and kills a browser it launched; takes no lock.
  void Kill();
  std::string DebuggerURL();

  const std::string& Profile() const { return profile_; }

 private:
  friend class Pool;
  Session(std::string profile, Locator find);

  struct Op;
  base::Status ensureLocked();
  base::Status launchLocked();
  base::Status connectLocked(const std::string& url);
  base::Result<std::string> waitPage(const std::shared_ptr<cdp::Conn>& conn, const std::string& wanted);
  void disconnectLocked();
  void stopProcessLocked();
  Op callCtx(const base::Context& caller);
  base::Error lost(const base::Error& err, const char* fallback);
  bool pageAnswers();
  void dropHungLocked();
  base::Result<std::string> snapshot(const base::Context& op);
  base::Result<std::string> act(const base::Context& ctx, const std::string& script, const char* sentence, const char* threw);
  bool pageEnded() const;

  const std::string profile_;
  const Locator find_;
  const base::Context life_;
  std::mutex mu_;
  std::atomic<bool> quitting_{false};
  std::shared_ptr<cdp::Conn> conn_;
  std::unique_ptr<cdp::Page> page_;
  uint64_t lifeHook_ = 0;
  std::shared_ptr<Process> cmd_;
  std::optional<base::Context> done_;
  std::mutex procMu_;  // guards proc_ only, so that Kill never waits for an operation
  std::shared_ptr<Process> proc_;
  std::string wsURL_;
  std::string target_;
  std::string hung_;  // a tab whose page stopped answering: closed and passed over on reconnect
  bool ready_ = false;
};

class Pool {
 public:
  explicit Pool(Locator find = nullptr);
  // Closes the pool (as Close) when that was not done.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The folder's session, made on first request; starts nothing.
  base::Result<std::shared_ptr<browser::Session>> Session(std::string_view profile);
  // Removes the folder's session and quits it on the calling task.
  void Drop(std::string_view profile);
  // Quits every session (killing them after the grace period) and closes the pool for good.
  void Close();
  // Replaces the locator for sessions made afterwards.
  void SetFind(Locator find);

 private:
  std::mutex mu_;
  Locator find_;
  std::map<std::string, std::shared_ptr<browser::Session>> sessions_;
  bool closed_ = false;
};

std::shared_ptr<Pool> NewPool(Locator find);

}  // namespace browser
