/*
 * Runs registration, confirmation and password reset as sequences of separate reads and writes. A
 * random token is made in memory, its digest goes to the table and the token itself to the mail;
 * later the token handed in is digested again to find the row. Since no transaction joins the
 * steps, their order decides what remains after a failure.
 */
#include "models/user_flows.h"

#include <string>

#include "db/query.h"
#include "mail/mail.h"
#include "models/user.h"
#include "utils/digest.h"
#include "utils/random.h"

namespace orbisca::models {

namespace {

// Serves both kinds of token, for confirmation and for reset.
constexpr int kTokenLength = 400;

// Confirmation and reset tokens open an account like a password does, so the table keeps
// only their digest; the mail carries the token itself. The tokens are long random
// letters, so a fast digest is enough.
std::string StoredToken(const std::string& token) { return utils::Sha256(token); }

// Copies the tokens as they stand in the record, so a caller has to put the clear token in place
// of its digest before sending.
mail::TemplateUser ForTemplate(const User& u) {
  mail::TemplateUser t;
  t.ID = u.ID;
  t.Username = u.Username;
  t.Password = u.Password;
  t.Email = u.Email;
  t.IsActive = u.IsActive;
  t.PasswordResetToken = u.PasswordResetToken;
  t.EmailConfirmToken = u.EmailConfirmToken;
  t.Created = u.Created;
  t.Updated = u.Updated;
  return t;
}

// Templates find the account under the key "User".
Error SendAccountMail(const std::string& to, const std::string& subject, const std::string& template_name,
                      const User& user) {
  mail::TemplateData data;
  data["User"] = ForTemplate(user);
  return mail::SendMailWithTemplate(to, subject, template_name, data);
}

}  // namespace

Result<User> CreateUser(User user) {
  if (user.Password.empty() || user.Username.empty()) return {User(), Error::Of(ErrNoUsernamePassword())};

  {
    User example;
    example.Username = user.Username;
    auto [existing, err] = GetUser(std::move(example));
    // Reports the identifier of the request, not of the account holding the name: a request with
    // ID 42 gets 42 back. The address error below names the holder instead.
    if (!err) return {User(), Error::Of(ErrUsernameExists(user.ID, user.Username))};
    if (!IsErrUserDoesNotExist(err)) return {User(), err};
  }
  {
    // An empty address is no criterion, so it matches no account.
    User example;
    example.Email = user.Email;
    auto [existing, err] = GetUser(std::move(example));
    if (!err) return {User(), Error::Of(ErrUserEmailExists(existing.ID, existing.Email))};
    if (!IsErrUserDoesNotExist(err)) return {User(), err};
  }

  // Hashing is costly, so it waits until name and address are known to be free.
  auto [hash, herr] = hashPassword(user.Password);
  if (herr) return {User(), herr};
  user.Password = std::move(hash);
  auto [token, rerr] = utils::MakeRandomString(kTokenLength);
  if (rerr) return {User(), rerr};
  user.EmailConfirmToken = StoredToken(token);
  user.IsActive = false;

  // Taken before Insert, so the lookup below searches with the identifier that was requested. When
  // it is 0 it is no criterion, and the other fields find the row.
  const int64_t requested_id = user.ID;
  if (Error err = db::Query().Insert(user)) return {User(), err};

  // The digest of a fresh random token singles out the row just written, and reading it back gives
  // the identifier and time stamps as stored.
  User example;
  example.ID = requested_id;
  example.Username = user.Username;
  example.Password = user.Password;
  example.Email = user.Email;
  example.EmailConfirmToken = user.EmailConfirmToken;
  auto [stored, gerr] = GetUser(std::move(example));
  if (gerr) return {User(), gerr};

  Namespace ns;
  ns.Name = stored.Username;
  ns.Description = stored.Username + "'s namespace.";
  // From here on a failure leaves the account in the table although the caller receives an empty
  // User.
  if (Error err = ns.Create(stored)) return {User(), err};

  // The clear token goes into a copy for the mail only; the returned account keeps the digest.
  User mailed = stored;
  mailed.EmailConfirmToken = token;
  if (Error merr = SendAccountMail(user.Email, stored.Username + " + Orbisca = <3", "confirm-email", mailed)) {
    return {User(), merr};
  }
  return {std::move(stored), Error()};
}

Error UserEmailConfirm(const EmailConfirm& confirm) {
  if (confirm.Token.empty()) return Error::Of(ErrInvalidEmailConfirmToken());
  User user;
  auto [found, err] = db::Query().Where("email_confirm_token = ?", StoredToken(confirm.Token)).Get(user);
  if (err) return err;
  if (!found) return Error::Of(ErrInvalidEmailConfirmToken(confirm.Token));
  user.IsActive = true;
  // Emptying the token makes it serve once: a second attempt finds no row.
  user.EmailConfirmToken.clear();
  return db::Query().Where("id = ?", user.ID).Cols(&User::IsActive, &User::EmailConfirmToken).Update(user);
}

Error RequestUserPasswordResetToken(const PasswordTokenRequest& request) {
  User example;
  example.Username = request.Username;
  auto [user, err] = GetUser(std::move(example));
  if (err) return err;
  auto [token, rerr] = utils::MakeRandomString(kTokenLength);
  if (rerr) return rerr;
  user.PasswordResetToken = StoredToken(token);
  // The digest must be written before the next line puts the clear token into the same record, or
  // the table would hold the token itself. If the mail then fails, the earlier token has already
  // been replaced.
  if (Error uerr = db::Query().Where("id = ?", user.ID).Update(user)) return uerr;
  user.PasswordResetToken = token;
  return SendAccountMail(user.Email, "Reset your password on Orbisca", "reset-password", user);
}

Error UserPasswordReset(const PasswordReset& reset) {
  // Both texts are tested before any read, the password first.
  if (reset.NewPassword.empty()) return Error::Of(ErrNoUsernamePassword());
  if (reset.Token.empty()) return Error::Of(ErrInvalidPasswordResetToken());
  User user;
  auto [found, err] = db::Query().Where("password_reset_token = ?", StoredToken(reset.Token)).Get(user);
  if (err) return err;
  if (!found) return Error::Of(ErrInvalidPasswordResetToken(reset.Token));
  // A hashing failure returns before the write, so the token stays valid for another try.
  auto [hash, herr] = hashPassword(reset.NewPassword);
  if (herr) return herr;
  user.Password = std::move(hash);
  user.PasswordResetToken.clear();
  if (Error uerr = db::Query().Where("id = ?", user.ID).Cols(&User::Password, &User::PasswordResetToken).Update(user)) {
    return uerr;
  }
  // The new password is already stored here; an error now concerns the notice alone.
  return SendAccountMail(user.Email, "Your password on Orbisca was changed", "password-changed", user);
}

}  // namespace orbisca::models
