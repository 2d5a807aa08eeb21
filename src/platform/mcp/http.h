#pragma once
// The remote transports: server-sent events (a GET stream that names, in its "endpoint" event,
// where to POST messages) and streamable HTTP (each message POSTed to one address; replies come
// back as JSON or as an event stream, and the session is named by the Mcp-Session-Id header).
//
// Every request stays on the configured server's origin (scheme, host, port): an endpoint on
// another origin is refused and redirects are followed only within it, so the headers that the
// hook adds (static headers, a bearer token) never reach anyone else. Nothing is retried.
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
};

std::unique_ptr<Transport> NewSSETransport(std::string url, HTTPOptions opt = {});
std::unique_ptr<Transport> NewStreamableTransport(std::string url, HTTPOptions opt = {});

// URL helpers (libcurl's parser).
// "scheme://host:port" with the default port made explicit; empty when the URL does not parse.
std::string OriginOf(const std::string& url);
// ref resolved against base; empty when either does not parse.
std::string ResolveURL(const std::string& base, const std::string& ref);

}  // namespace mcp
