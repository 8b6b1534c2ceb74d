#include "routes/api/v1/handlers.h"

namespace orbisca::routes::api::v1 {

void RegisterOpenRoutes(http::Group& g) {
  g.POST("/login", Login);
  g.POST("/register", RegisterUser);
  g.POST("/user/password/token", UserRequestResetPasswordToken);
  g.POST("/user/password/reset", UserResetPassword);
  g.POST("/user/confirm", UserConfirmEmail);
  g.GET("/tasks/caldav", Caldav);
}

void RegisterProtectedRoutes(http::Group& g) {
  g.POST("/tokenTest", CheckToken);
  g.GET("/user", UserShow);
  g.POST("/user/password", UserChangePassword);
  g.GET("/users", UserList);
  g.GET("/namespaces/:namespace/lists", GetListsByNamespaceID);
}

}  // namespace orbisca::routes::api::v1
