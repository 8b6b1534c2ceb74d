// The endpoints with handlers of their own: login and token test, the account
// endpoints, the lists of a namespace and the calendar feed. The route table
// (routes/route_table.cpp) says on which route and on which side of the token check
// each one stands.
#pragma once

#include "routes/http/context.h"
#include "utils/error.h"

namespace orbisca::routes::api::v1 {

using http::Context;

// Open routes.
Error Login(Context& c);                          // POST /login
Error RegisterUser(Context& c);                   // POST /register
Error UserRequestResetPasswordToken(Context& c);  // POST /user/password/token
Error UserResetPassword(Context& c);              // POST /user/password/reset
Error UserConfirmEmail(Context& c);               // POST /user/confirm
Error Caldav(Context& c);                         // GET /tasks/caldav (basic auth)

// Behind the token check.
Error CheckToken(Context& c);             // POST /tokenTest
Error UserShow(Context& c);               // GET /user
Error UserChangePassword(Context& c);     // POST /user/password
Error UserList(Context& c);               // GET /users
Error GetListsByNamespaceID(Context& c);  // GET /namespaces/:namespace/lists

}  // namespace orbisca::routes::api::v1
