// POST /login: a user name and a password for a signed bearer token.
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "models/records.h"
#include "models/user.h"
#include "routes/api/v1/handlers.h"
#include "routes/api/v1/records.h"
#include "routes/codec/body_binder.h"
#include "routes/crud/handler.h"
#include "routes/http/jwt.h"
#include "utils/clock.h"
#include "utils/digest.h"

namespace orbisca::routes::api::v1 {

namespace {
// 259200 seconds, or three days, added to the current time for the exp claim.
constexpr int64_t kTokenLifetimeSeconds = 72 * 60 * 60;
}  // namespace

// The claims id, username and email are the ones GetCurrentUser demands later, so renaming or
// dropping one here makes the issued tokens unusable.
Error Login(Context& c) {
  models::UserLogin login;
  // BindBody returns an error on failure, so a true condition means the body was unusable; its
  // details are replaced by the fixed message.
  if (codec::BindBody(login, codec::BodyRequest{c.Method(), c.ContentType(), c.Body(), c.QueryParams()})) {
    return http::NewHTTPError(400, "Please provide a username and password.");
  }
  auto [user, err] = models::CheckUserCredentials(login);
  if (err) return crud::HandleHTTPError(err, &c);

  // From the stored account, not from the request.
  nlohmann::json claims = {
      {"avatar", utils::Md5Hex(user.Email)},
      {"email", user.Email},
      {"exp", utils::UnixNow() + kTokenLifetimeSeconds},
      {"id", user.ID},
      {"username", user.Username},
  };
  // A signing failure is returned as it is, without passing through HandleHTTPError, and no token
  // is answered.
  auto [token, serr] = http::SignHS256(claims, config::GetString("service.JWTSecret"));
  if (serr) return serr;
  v1::Token answer;
  answer.Token = std::move(token);
  return crud::AnswerRecord(c, 200, answer);
}

}  // namespace orbisca::routes::api::v1
