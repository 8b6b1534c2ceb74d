#include "routes/routes.h"

#include "config/config.h"
#include "models/records.h"
#include "routes/crud/handler.h"
#include "routes/http/middleware.h"
#ifdef ORBISCA_HAVE_API_V1
#include "routes/api/v1/handlers.h"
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

// The five routes of one generic instance; an empty path means no such route.
void Generic(http::Group& g, const WebHandler& h, const char* read_all, const char* read_one,
             const char* create, const char* update, const char* remove) {
  if (*read_all) g.GET(read_all, Bound(h, &WebHandler::ReadAllWeb));
  if (*read_one) g.GET(read_one, Bound(h, &WebHandler::ReadOneWeb));
  if (*create) g.PUT(create, Bound(h, &WebHandler::CreateWeb));
  if (*update) g.POST(update, Bound(h, &WebHandler::UpdateWeb));
  if (*remove) g.DELETE(remove, Bound(h, &WebHandler::DeleteWeb));
}

Error NotFound(http::Context&) { return http::NewHTTPError(404); }

}  // namespace

std::unique_ptr<http::Server> NewServer() {
  auto server = std::make_unique<http::Server>();
  server->Use(http::RequestLogger());
  return server;
}

void RegisterRoutes(http::Server& server) {
  server.Use(http::CORS());
  http::Group& a = server.AddGroup("/api/v1");

#ifdef ORBISCA_HAVE_API_V1
  api::v1::RegisterOpenRoutes(a);
#endif

  a.Use(http::TokenCheck(config::GetString("service.JWTSecret")));

#ifdef ORBISCA_HAVE_API_V1
  api::v1::RegisterProtectedRoutes(a);
#endif

  const Handlers& h = Instances();
  Generic(a, h.list, "/lists", "/lists/:list", "/namespaces/:namespace/lists", "/lists/:list", "/lists/:list");
  Generic(a, h.task, "/tasks", "", "/lists/:list", "/tasks/:listtask", "/tasks/:listtask");
  Generic(a, h.listTeam, "/lists/:list/teams", "", "/lists/:list/teams", "/lists/:list/teams/:team",
          "/lists/:list/teams/:team");
  Generic(a, h.listUser, "/lists/:list/users", "", "/lists/:list/users", "/lists/:list/users/:user",
          "/lists/:list/users/:user");
  Generic(a, h.namespace_, "/namespaces", "/namespaces/:namespace", "/namespaces", "/namespaces/:namespace",
          "/namespaces/:namespace");
  Generic(a, h.namespaceTeam, "/namespaces/:namespace/teams", "", "/namespaces/:namespace/teams",
          "/namespaces/:namespace/teams/:team", "/namespaces/:namespace/teams/:team");
  Generic(a, h.namespaceUser, "/namespaces/:namespace/users", "", "/namespaces/:namespace/users",
          "/namespaces/:namespace/users/:user", "/namespaces/:namespace/users/:user");
  Generic(a, h.team, "/teams", "/teams/:team", "/teams", "/teams/:team", "/teams/:team");
  Generic(a, h.teamMember, "", "", "/teams/:team/members", "", "/teams/:team/members/:user");

  // Behind the token check: a path of the group that names no route.
  a.Any("", NotFound);
  a.Any("/*", NotFound);
}

}  // namespace orbisca::routes
