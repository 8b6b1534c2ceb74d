#include "routes/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "routes/crud/handler.h"
#include "routes/http/middleware.h"

namespace orbisca::routes {
namespace {

using crud::WebHandler;

// The handler keeps a reference to h, not a copy, so h must outlive the server; the members of
// Instances() do.
http::Handler Bound(const WebHandler& h, Error (WebHandler::*method)(http::Context&) const) {
  return [&h, method](http::Context& c) { return (h.*method)(c); };
}

// A row the table cannot serve: a programming fault.
[[noreturn]] void Unserved(const Route& r) {
  std::fprintf(stderr, "routes: no handler for %.*s %.*s\n", static_cast<int>(r.method.size()), r.method.data(),
               static_cast<int>(r.path.size()), r.path.data());
  std::abort();
}

// The handler of a row of the route table.
http::Handler RouteHandler(const Route& r, const Mounts& mounts) {
  if (r.handler) return r.handler;
  if (r.generic) {
    const WebHandler& h = *r.generic;
    switch (r.op) {
      case Op::ReadAll: return Bound(h, &WebHandler::ReadAllWeb);
      case Op::ReadOne: return Bound(h, &WebHandler::ReadOneWeb);
      case Op::Create: return Bound(h, &WebHandler::CreateWeb);
      case Op::Update: return Bound(h, &WebHandler::UpdateWeb);
      case Op::Delete: return Bound(h, &WebHandler::DeleteWeb);
      case Op::None: break;
    }
  }
  if (r.mounted && mounts.*r.mounted) return mounts.*r.mounted;
  Unserved(r);
}

// The rows of the route table that stand before (open) or behind the token check.
void AddRoutes(http::Group& g, bool open, const Mounts& mounts) {
  for (const Route& r : RouteTable())
    if (r.open == open)
      g.Add(r.method, r.path, RouteHandler(r, mounts), r.MayWait() ? http::Runs::Worker : http::Runs::Inline);
}

Error NotFound(http::Context&) { return http::NewHTTPError(404); }

}  // namespace

std::unique_ptr<http::Server> NewServer() {
  http::ServerOptions options;
  // Behind a proxy that keeps its upstream connections longer, this must exceed its timeout.
  int64_t keepalive = config::GetInt("service.keepalivetimeout");
  if (keepalive > 0) {
    options.idle_timeout = std::chrono::seconds(std::min<int64_t>(keepalive, 24 * 3600));
  } else {
    LOG_WARNING("service.keepalivetimeout must be a number of seconds above 0, not \"%s\"; using %d",
                config::GetString("service.keepalivetimeout"),
                std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
  }
  // Where every query is a network round trip, reads wait too.
  options.every_route_waits = config::GetString("database.type") == "mysql" ||
                              (config::GetBool("cache.enabled") && config::GetString("cache.type") == "redis");
  auto server = std::make_unique<http::Server>(std::move(options));
  server->Use(http::RequestLogger());
  return server;
}

void RegisterRoutes(http::Server& server, const Mounts& mounts) {
  server.Use(http::CORS());
  http::Group& a = server.AddGroup("/api/v1");

  AddRoutes(a, true, mounts);
  a.Use(http::TokenCheck(config::GetString("service.JWTSecret")));
  AddRoutes(a, false, mounts);

  // Behind the token check: a path of the group that names no route.
  a.Any("", NotFound, http::Runs::Inline);
  a.Any("/*", NotFound, http::Runs::Inline);
}

}  // namespace orbisca::routes
