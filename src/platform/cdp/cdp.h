#pragma once
// A small DevTools protocol client: one WebSocket connection to a browser, commands matched to
// their replies by id, events routed by session, and the page work a browser automation needs
// (targets, attaching, navigation, script evaluation, screenshots).
//
// Every connection and every attached page has a life context that ends when it goes away (the
// browser exits or closes the socket, the tab is closed, crashes or is detached); callers derive
// their operation contexts from it to notice a browser that went away.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace cdp {

class Socket;

// Error code of a script that threw (an exception in the page, not a protocol failure).
inline constexpr int kScriptThrew = 1;
inline bool ScriptThrew(const base::Error& e) { return e.kind == base::ErrorKind::Invalid && e.code == kScriptThrew; }

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Event handlers run on the connection's reading thread: they must not call the connection.
  using EventFn = std::function<void(const std::string& session, const std::string& method, const base::Json& params)>;

  // Opens the browser's debugging WebSocket ("ws://127.0.0.1:<port>/devtools/browser/<id>").
  // ctx bounds the dial only; the connection lives until Close or until the peer goes away.
  static base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url);

  ~Conn();

  // Sends one command (ids count up from 1) and waits for its reply's "result". A reply with
  // "error" fails with the protocol's message and code; ctx ending or the connection closing
  // fails the call.
  base::Result<base::Json> Call(const base::Context& ctx, std::string_view method, const base::Json& params = base::Json::object(),
                                std::string_view session = {});

  uint64_t Subscribe(EventFn f);
  void Unsubscribe(uint64_t id);

  // Ends when the connection is closed or lost.
  const base::Context& Life() const { return life_; }
  void Close();

 private:
  struct Pending;
  Conn();
  void onMessage(std::string text);
  void onClosed(const base::Error& e);

  base::Context life_;
  std::unique_ptr<Socket> sock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t nextID_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  uint64_t nextSub_ = 1;
  std::map<uint64_t, EventFn> subs_;
  std::optional<base::Error> closedErr_;
};

struct TargetInfo {
  std::string id;
  std::string type;
  std::string subtype;
  std::string url;
  std::string title;
};

base::Result<std::vector<TargetInfo>> GetTargets(const base::Context& ctx, Conn& c);
// Opens a new tab at url and gives its target id.
base::Result<std::string> CreateTarget(const base::Context& ctx, Conn& c, std::string_view url);

// One page target attached over a flat session.
class Page {
 public:
  static base::Result<std::unique_ptr<Page>> Attach(const base::Context& ctx, std::shared_ptr<Conn> c, std::string targetID);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const std::string& TargetID() const { return target_; }
  // Ends when the page or the connection goes away.
  const base::Context& Life() const { return life_; }

  // Navigates and waits for the new document's load event. A navigation the browser reports as
  // failed (unreachable host, refused connection) is an error.
  base::Status Navigate(const base::Context& ctx, std::string_view url);
  // Evaluates an expression in the main frame and gives its value as JSON (null for undefined).
  // A thrown exception fails with code kScriptThrew.
  base::Result<base::Json> Evaluate(const base::Context& ctx, std::string_view expression);
  // A mark of the main frame's navigations, taken before an action that may start one.
  uint64_t NavMark() const;
  // After such an action: when a navigation of the main frame has started since the mark, or
  // starts within grace, waits until the frame stops loading (at most limit, and while ctx
  // lives). Returns at once after grace when nothing started.
  void Settle(const base::Context& ctx, uint64_t mark, std::chrono::steady_clock::duration grace,
              std::chrono::steady_clock::duration limit);
  // PNG bytes of the visible area, captured from the surface.
  base::Result<std::string> Screenshot(const base::Context& ctx);

 private:
  struct State;
  Page() = default;
  std::shared_ptr<Conn> conn_;
  std::string target_;
  std::string session_;
  base::Context life_ = base::Context::Background();
  std::shared_ptr<State> st_;
  uint64_t sub_ = 0;
};

// Sends the raw command {"id":1,"method":"Browser.close"} on a fresh connection and reads one
// message back. ctx bounds the whole exchange. Read failures after the send are not errors.
base::Status CloseBrowser(const base::Context& ctx, std::string_view url);

}  // namespace cdp
