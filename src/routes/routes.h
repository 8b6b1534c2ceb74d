// The HTTP front: the server object with its middleware and the route table.
#pragma once

#include <memory>

#include "routes/http/server.h"
#include "routes/route_table.h"

namespace orbisca::routes {

// The server with the request log as its first root middleware.
std::unique_ptr<http::Server> NewServer();

// Adds the cross-origin responder, the group "/api/v1", its open routes, the token
// check (keyed by service.JWTSecret as it is now) and the protected routes: every row
// of the route table, the mounted ones served by the handlers in `mounts`, each of
// which must be set.
void RegisterRoutes(http::Server& server, const Mounts& mounts);

}  // namespace orbisca::routes
