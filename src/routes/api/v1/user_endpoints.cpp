// The account endpoints: registration, e-mail confirmation, the two steps of a password
// reset, the user list, the acting user's account and the password change. Each binds
// its request, calls the account operations and turns their result into the answer.
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "models/user.h"
#include "models/user_flows.h"
#include "routes/api/v1/handlers.h"
#include "routes/api/v1/records.h"
#include "routes/codec/body_binder.h"
#include "routes/codec/json_writer.h"
#include "routes/codec/text.h"
#include "routes/crud/handler.h"

namespace orbisca::routes::api::v1 {

namespace {

codec::BodyRequest BodyOf(const Context& c) {
  return codec::BodyRequest{c.Method(), c.ContentType(), c.Body(), c.QueryParams()};
}

// The body step into a fresh record; false when it failed.
template <class R>
bool Bind(const Context& c, R& record) {
  return !codec::BindBody(record, BodyOf(c));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether the body is one that leaves a registration without any record: a form (its
// fields name none of the record's keys) or the JSON null.
bool HoldsNoRecord(const Context& c) {
  const std::string_view type = c.ContentType();
  if (StartsWith(type, "application/x-www-form-urlencoded") || StartsWith(type, "multipart/form-data")) return true;
  if (!StartsWith(type, "application/json")) return false;
  std::string_view body = c.Body();
  while (!body.empty() && codec::text::IsSpace(body.front())) body.remove_prefix(1);
  // The bind accepted the body, so a first value starting so is the literal null.
  return StartsWith(body, "null");
}

Error CurrentUserFailure() { return http::NewHTTPError(500, "Error getting current user."); }

}  // namespace

Error RegisterUser(Context& c) {
  models::APIUserPassword request;
  if (!Bind(c, request) || HoldsNoRecord(c)) return http::NewHTTPError(400, "No or invalid user model provided.");
  auto [user, err] = models::CreateUser(request.APIFormat());
  if (err) return crud::HandleHTTPError(err, &c);
  return crud::AnswerRecord(c, 200, user);
}

Error UserConfirmEmail(Context& c) {
  models::EmailConfirm confirm;
  if (!Bind(c, confirm)) return http::NewHTTPError(400, "No token provided.");
  if (Error err = models::UserEmailConfirm(confirm)) return crud::HandleHTTPError(err, &c);
  return crud::AnswerMessage(c, 200, "The email was confirmed successfully.");
}

Error UserRequestResetPasswordToken(Context& c) {
  models::PasswordTokenRequest request;
  if (!Bind(c, request)) return http::NewHTTPError(400, "No username provided.");
  if (Error err = models::RequestUserPasswordResetToken(request)) return crud::HandleHTTPError(err, &c);
  return crud::AnswerMessage(c, 200, "Token was sent.");
}

Error UserResetPassword(Context& c) {
  models::PasswordReset reset;
  if (!Bind(c, reset)) return http::NewHTTPError(400, "No password provided.");
  if (Error err = models::UserPasswordReset(reset)) return crud::HandleHTTPError(err, &c);
  return crud::AnswerMessage(c, 200, "The password was updated successfully.");
}

Error UserList(Context& c) {
  auto [users, err] = models::ListUsers(c.QueryParam("s"));
  if (err) return crud::HandleHTTPError(err, &c);
  // The list is open to every logged-in user: addresses stay private.
  for (models::User& u : users) u.Email.clear();
  const bool pretty = codec::PrettyRequested(c.QueryParams());
  if (users.empty()) return c.JSON(200, "null");
  return c.JSON(200, codec::ToJSON(users, pretty));
}

Error UserShow(Context& c) {
  auto [actor, aerr] = crud::CurrentUser(c);
  if (aerr) return CurrentUserFailure();
  auto [user, err] = models::GetUserByID(actor.ID);
  if (err) return crud::HandleHTTPError(err, &c);
  return crud::AnswerRecord(c, 200, user);
}

Error UserChangePassword(Context& c) {
  auto [actor, aerr] = crud::CurrentUser(c);
  if (aerr) return CurrentUserFailure();
  UserPassword request;
  if (!Bind(c, request)) return http::NewHTTPError(400, "No password provided.");
  models::UserLogin login;
  login.Username = actor.Username;
  login.Password = request.OldPassword;
  if (auto [checked, err] = models::CheckUserCredentials(login); err) return crud::HandleHTTPError(err, &c);
  if (Error err = models::UpdateUserPassword(actor, request.NewPassword)) return crud::HandleHTTPError(err, &c);
  return crud::AnswerMessage(c, 200, "The password was updated successfully.");
}

}  // namespace orbisca::routes::api::v1
