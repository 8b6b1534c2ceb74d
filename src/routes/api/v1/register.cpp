/*
 * Maps each endpoint of the route table to the function that serves it, so that code holding only
 * the table's value can obtain a callable handler.
 */
#include "routes/api/v1/handlers.h"

namespace orbisca::routes::api::v1 {

http::Handler EndpointHandler(docs::Endpoint e) {
  using docs::Endpoint;
  switch (e) {
    case Endpoint::Login: return Login;
    case Endpoint::RegisterUser: return RegisterUser;
    case Endpoint::UserRequestResetPasswordToken: return UserRequestResetPasswordToken;
    case Endpoint::UserResetPassword: return UserResetPassword;
    case Endpoint::UserConfirmEmail: return UserConfirmEmail;
    case Endpoint::Caldav: return Caldav;
    case Endpoint::CheckToken: return CheckToken;
    case Endpoint::UserShow: return UserShow;
    case Endpoint::UserChangePassword: return UserChangePassword;
    case Endpoint::UserList: return UserList;
    case Endpoint::GetListsByNamespaceID: return GetListsByNamespaceID;
    // Named instead of caught by a default, so a compiler that warns about unhandled enumerators
    // can point out a new endpoint.
    case Endpoint::Viewer:
    case Endpoint::Generic: break;
  }
  return nullptr;
}

}  // namespace orbisca::routes::api::v1
