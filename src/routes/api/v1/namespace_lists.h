// GET /namespaces/:namespace/lists: the stored lists of one namespace, for a user who may
// read it. Its refusals are messages of its own, without error codes, and it logs nothing.
#pragma once

#include "routes/http/context.h"
#include "utils/error.h"

namespace orbisca::routes::api::v1 {

// 200 with the lists (null for none), 404 "Namespace not found.", 403 "You don't have
// access to this namespace." or 500 "An error occurred."; returns the write's error.
Error GetListsByNamespaceID(http::Context& c);

}  // namespace orbisca::routes::api::v1
