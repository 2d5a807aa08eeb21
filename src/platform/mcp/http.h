#pragma once
// The remote transports: server-sent events (a GET stream that names, in its "endpoint" event,
// where to POST messages) and streamable HTTP (each message POSTed to one address; replies come
// back as JSON or as an event stream, and the session is named by the Mcp-Session-Id header).
//
// Every request stays on the configured server's origin (scheme, host, port): an endpoint on
// another origin is refused and redirects are followed only within it, so the headers that the
// hook adds (static headers, a bearer token) never reach anyone else. Nothing is retried, with
// two exceptions: a reply stream that ends before its answer is resumed once, after the server's
// "retry" time, and a request refused for want of scope is sent once more after a step-up.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mcp/client.h"
#include "net/http.h"

namespace mcp {

struct HTTPOptions {
  // Adds headers (static ones, a bearer token) to every request before it is sent.
  std::function<void(net::Request&)> prepare;
  // Limits of connecting; the session's context bounds everything else.
  net::Limits limits{};
  // The wait before a dropped reply stream is resumed when the server named no "retry" time, and
  // the longest wait a server's "retry" may ask for.
  std::chrono::milliseconds resumeDelay{1000};
  std::chrono::milliseconds maxResumeDelay{30000};
  // Called when a request is refused for want of scope (403 with a Bearer challenge whose error
  // is "insufficient_scope"), with the challenge's scope; true when a token with that scope is in
  // place, and the request is then sent once more. Each request steps up at most once.
  std::function<bool(const base::Context&, const std::string& scope)> stepUp;
};

std::unique_ptr<Transport> NewSSETransport(std::string url, HTTPOptions opt = {});
std::unique_ptr<Transport> NewStreamableTransport(std::string url, HTTPOptions opt = {});

// URL helpers (libcurl's parser).
// "scheme://host:port" with the default port made explicit; empty when the URL does not parse.
std::string OriginOf(const std::string& url);
// ref resolved against base; empty when either does not parse.
std::string ResolveURL(const std::string& base, const std::string& ref);

}  // namespace mcp
