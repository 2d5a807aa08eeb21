/*
 * Matches JSON-RPC replies to the callers that wait for them. Connect starts the transport and
 * does the handshake through the same call path that later requests use: call enters an id in the
 * pending map, sends the request and sleeps until the message handler fills that entry, the
 * connection closes or the context is done. The handlers run on the transport's side and share
 * only State with the session, under its mutex. The mutex is not held while anything is sent or
 * the transport is closed, because either may lead back into a handler.
 */
#include "mcp/client.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace mcp {

// The mutex guards all the fields. A pending entry lives from before its request is sent until its
// caller removes it, and a reply with no entry is dropped.
struct Session::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t nextId = 1;
  std::map<int64_t, std::optional<base::Json>> pending;  // id → reply once it arrived
  std::optional<base::Error> closed;
  Transport* transport = nullptr;  // for answering server requests; valid until Close
};

namespace {

base::Json request(int64_t id, const std::string& method, base::Json params) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// A reply may carry its id as text: "7" matches request 7. Text that is no number, or one too
// large for the conversion, counts as no id.
std::optional<int64_t> idOf(const base::Json& m) {
  auto it = m.find("id");
  if (it == m.end()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Code -32601 with the message "Method not found" reads "MCP error -32601: Method not found".
// Without an integer code or a message, the whole error is printed as JSON.
std::string rpcErrorText(const base::Json& err) {
  std::string msg;
  if (err.is_object()) {
    if (auto m = err.find("message"); m != err.end() && m->is_string()) msg = m->get<std::string>();
    if (auto c = err.find("code"); c != err.end() && c->is_number_integer())
      return "MCP error " + std::to_string(c->get<int64_t>()) + ": " + msg;
  }
  return "MCP error: " + (msg.empty() ? err.dump() : msg);
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Connect(const base::Context& ctx, std::unique_ptr<Transport> transport,
                                                        const Implementation& client) {
  std::unique_ptr<Session> s(new Session());
  s->st_ = std::make_shared<State>();
  s->transport_ = std::move(transport);
  s->st_->transport = s->transport_.get();
  // The handlers hold the state weakly, so one that runs after the session is gone finds nothing
  // to lock and returns.
  std::weak_ptr<State> weak = s->st_;

  auto onMessage = [weak](base::Json m) {
    auto st = weak.lock();
    if (!st || !m.is_object()) return;
    // The method is tested before the pending map is searched, because the server numbers its own
    // requests and its ids can equal ours.
    bool hasMethod = m.contains("method");
    auto id = idOf(m);
    if (hasMethod) {
      if (!m.contains("id")) return;  // a notification: nothing to do
      // A request from the server: answer ping, refuse the rest.
      base::Json reply = base::Json::object();
      reply["jsonrpc"] = "2.0";
      // The id goes back exactly as it came, so a text id stays text.
      reply["id"] = m["id"];
      if (m["method"] == "ping") {
        reply["result"] = base::Json::object();
      } else {
        reply["error"] = base::Json{{"code", -32601}, {"message", "Method not found"}};
      }
      Transport* t;
      {
        // Only the pointer is read under the lock. Send may deliver messages before it returns,
        // and their handler locks the same mutex.
        std::lock_guard lk(st->mu);
        t = st->transport;
      }
      if (t) (void)t->Send(base::Context::Background().WithTimeout(std::chrono::seconds(5)), reply);
      return;
    }
    if (!id) return;
    std::lock_guard lk(st->mu);
    auto it = st->pending.find(*id);
    if (it == st->pending.end()) return;
    it->second = std::move(m);
    st->cv.notify_all();
  };
  auto onClosed = [weak](base::Error e) {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    // The first reason stays, so a later Close does not hide the transport's own error.
    if (!st->closed) st->closed = std::move(e);
    st->cv.notify_all();
  };
  if (auto r = s->transport_->Start(ctx, onMessage, onClosed); !r) {
    s->Close();
    return base::Fail(r.error());
  }

  base::Json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", base::Json::object()},
      {"clientInfo", {{"name", client.name}, {"version", client.version}}},
  };
  // The initialized notification may follow only after this reply has arrived.
  auto init = s->call(ctx, "initialize", std::move(params));
  if (!init) {
    s->Close();
    return base::Fail(init.error());
  }
  if (init->is_object())
    if (auto it = init->find("serverInfo"); it != init->end()) s->serverInfo_ = *it;
  base::Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // A notification has no id and gets no reply, so it goes straight to the transport and leaves no
  // pending entry.
  if (auto r = s->transport_->Send(ctx, note); !r) {
    s->Close();
    return base::Fail(r.error());
  }
  return s;
}

Session::~Session() { Close(); }

// Waiting callers are woken before the transport closes, and the lock is released first because
// closing may run onClosed, which takes it. The destructor calls this again after an explicit
// Close, so a transport must accept repeated closing.
void Session::Close() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->transport = nullptr;
    if (!st_->closed) st_->closed = base::Error("MCP session closed", base::ErrorKind::Canceled);
    st_->cv.notify_all();
  }
  if (transport_) transport_->Close();
}

base::Result<base::Json> Session::call(const base::Context& ctx, const std::string& method, base::Json params) {
  int64_t id;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return base::Fail(*st_->closed);
    id = st_->nextId++;
    // The entry must exist before the request is sent, since a reply may arrive before Send
    // returns and would otherwise be dropped.
    st_->pending.emplace(id, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lk(st_->mu);
    st_->pending.erase(id);
  };
  if (auto r = transport_->Send(ctx, request(id, method, std::move(params))); !r) {
    forget();
    return base::Fail(r.error());
  }
  auto st = st_;
  // Taking the lock before notifying keeps a cancellation from slipping in between the waiter's
  // check of the condition and its sleep, where the wake-up would be lost. The callback keeps its
  // own reference to the state.
  uint64_t cb = ctx.OnCancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->pending[id].has_value() || st_->closed || ctx.Done(); });
  std::optional<base::Json> reply = std::move(st_->pending[id]);
  st_->pending.erase(id);
  std::optional<base::Error> closed = st_->closed;
  // The cancel callback takes this mutex too, so it is released before the callback is removed.
  lk.unlock();
  ctx.RemoveCallback(cb);
  // A reply that has arrived wins over a cancellation or close at the same moment; without one,
  // cancellation is reported before the closing reason.
  if (!reply) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(closed ? *closed : base::Error("MCP connection closed"));
  }
  if (auto it = reply->find("error"); it != reply->end() && !it->is_null())
    return base::Fail(rpcErrorText(*it), base::ErrorKind::Other);
  auto it = reply->find("result");
  // A reply with neither error nor result counts as success with an empty object.
  if (it == reply->end()) return base::Json(base::Json::object());
  return *it;
}

base::Result<ListToolsResult> Session::ListTools(const base::Context& ctx, const std::string& cursor) {
  base::Json params = base::Json::object();
  // An empty cursor is left out and asks for the first page; the nextCursor of one result is
  // passed here to get the next.
  if (!cursor.empty()) params["cursor"] = cursor;
  auto r = call(ctx, "tools/list", std::move(params));
  if (!r) return base::Fail(r.error());
  return ParseListTools(*r);
}

base::Result<CallToolResult> Session::CallTool(const base::Context& ctx, const std::string& name,
                                               const base::Json& arguments) {
  base::Json params = {{"name", name}, {"arguments", arguments.is_null() ? base::Json::object() : arguments}};
  auto r = call(ctx, "tools/call", std::move(params));
  if (!r) return base::Fail(r.error());
  return ParseCallTool(*r);
}

// A missing or null list gives no tools, while any other non-array fails. Entries that are not
// objects are skipped, and a tool without a name is kept with an empty one.
base::Result<ListToolsResult> ParseListTools(const base::Json& result) {
  if (!result.is_object()) return base::Fail("MCP: tools/list returned no object", base::ErrorKind::Invalid);
  ListToolsResult out;
  if (auto it = result.find("tools"); it != result.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("MCP: tools is not a list", base::ErrorKind::Invalid);
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      Tool tool;
      if (auto n = t.find("name"); n != t.end() && n->is_string()) tool.name = n->get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) tool.description = d->get<std::string>();
      if (auto sc = t.find("inputSchema"); sc != t.end()) tool.inputSchema = *sc;
      out.tools.push_back(std::move(tool));
    }
  }
  if (auto c = result.find("nextCursor"); c != result.end() && c->is_string()) out.nextCursor = c->get<std::string>();
  return out;
}

// More lenient than the tool list: content that is not an array gives no items. A failure the tool
// itself reports comes back as a successful result with isError set, so callers must check both.
base::Result<CallToolResult> ParseCallTool(const base::Json& result) {
  if (!result.is_object()) return base::Fail("MCP: tools/call returned no object", base::ErrorKind::Invalid);
  CallToolResult out;
  if (auto it = result.find("content"); it != result.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      ContentItem item;
      // The whole item is kept so that kinds without text still reach the caller.
      item.raw = c;
      if (auto t = c.find("type"); t != c.end() && t->is_string()) item.type = t->get<std::string>();
      if (auto t = c.find("text"); t != c.end() && t->is_string()) item.text = t->get<std::string>();
      out.content.push_back(std::move(item));
    }
  }
  if (auto it = result.find("structuredContent"); it != result.end()) out.structuredContent = *it;
  if (auto it = result.find("isError"); it != result.end() && it->is_boolean()) out.isError = it->get<bool>();
  return out;
}

}  // namespace mcp
