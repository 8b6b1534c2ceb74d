#include "routes/routes.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "docs/route_table.h"
#include "log/log.h"
#include "models/records.h"
#include "routes/crud/handler.h"
#include "routes/http/middleware.h"
#ifdef ORBISCA_HAVE_API_V1
#include "routes/api/v1/handlers.h"
#endif
#ifdef ORBISCA_HAVE_DOCS
#include "docs/viewer.h"
#endif

namespace orbisca::routes {
namespace {

using crud::HandlerOf;
using crud::WebHandler;

// The nine generic handler instances, made once and shared by their routes.
struct Handlers {
  WebHandler list = HandlerOf<models::List>();
  WebHandler task = HandlerOf<models::ListTask>();
  WebHandler listTeam = HandlerOf<models::TeamList>();
  WebHandler listUser = HandlerOf<models::ListUser>();
  WebHandler namespace_ = HandlerOf<models::Namespace>();
  WebHandler namespaceTeam = HandlerOf<models::TeamNamespace>();
  WebHandler namespaceUser = HandlerOf<models::NamespaceUser>();
  WebHandler team = HandlerOf<models::Team>();
  WebHandler teamMember = HandlerOf<models::TeamMember>();
};

const Handlers& Instances() {
  static const Handlers h;
  return h;
}

http::Handler Bound(const WebHandler& h, Error (WebHandler::*method)(http::Context&) const) {
  return [&h, method](http::Context& c) { return (h.*method)(c); };
}

const WebHandler* InstanceOf(docs::Record kind) {
  const Handlers& h = Instances();
  switch (kind) {
    case docs::Record::List: return &h.list;
    case docs::Record::ListTask: return &h.task;
    case docs::Record::TeamList: return &h.listTeam;
    case docs::Record::ListUser: return &h.listUser;
    case docs::Record::Namespace: return &h.namespace_;
    case docs::Record::TeamNamespace: return &h.namespaceTeam;
    case docs::Record::NamespaceUser: return &h.namespaceUser;
    case docs::Record::Team: return &h.team;
    case docs::Record::TeamMember: return &h.teamMember;
    default: return nullptr;
  }
}

// The handler of a row of the route table; empty when this build lacks it.
http::Handler RouteHandler(const docs::Route& r) {
  if (r.endpoint == docs::Endpoint::Generic) {
    const WebHandler* h = InstanceOf(r.kind);
    if (!h) return nullptr;
    switch (r.op) {
      case docs::Op::ReadAll: return Bound(*h, &WebHandler::ReadAllWeb);
      case docs::Op::ReadOne: return Bound(*h, &WebHandler::ReadOneWeb);
      case docs::Op::Create: return Bound(*h, &WebHandler::CreateWeb);
      case docs::Op::Update: return Bound(*h, &WebHandler::UpdateWeb);
      case docs::Op::Delete: return Bound(*h, &WebHandler::DeleteWeb);
      case docs::Op::None: return nullptr;
    }
    return nullptr;
  }
  if (r.endpoint == docs::Endpoint::Viewer) {
#ifdef ORBISCA_HAVE_DOCS
    return docs::Viewer;
#else
    return nullptr;
#endif
  }
#ifdef ORBISCA_HAVE_API_V1
  return api::v1::EndpointHandler(r.endpoint);
#else
  return nullptr;
#endif
}

// The rows of the route table that stand before (open) or behind the token check.
void AddRoutes(http::Group& g, bool open) {
  for (const docs::Route& r : docs::RouteTable()) {
    if (r.open != open) continue;
    if (http::Handler h = RouteHandler(r)) g.Add(r.method, r.path, std::move(h));
  }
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
  auto server = std::make_unique<http::Server>(std::move(options));
  server->Use(http::RequestLogger());
  return server;
}

void RegisterRoutes(http::Server& server) {
  server.Use(http::CORS());
  http::Group& a = server.AddGroup("/api/v1");

  AddRoutes(a, true);
  a.Use(http::TokenCheck(config::GetString("service.JWTSecret")));
  AddRoutes(a, false);

  // Behind the token check: a path of the group that names no route.
  a.Any("", NotFound);
  a.Any("/*", NotFound);
}

}  // namespace orbisca::routes
