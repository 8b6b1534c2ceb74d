/*
 * Looks up accounts, tests logins and changes passwords. The lookups meet in GetUser, which
 * searches by the filled fields of an example record. Hashing and comparing run through the shared
 * PasswordWork, whose own error is returned before any result is looked at. GetCurrentUser stands
 * apart: it builds a User from token claims alone.
 */
#include "models/user.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "utils/bcrypt.h"
#include "utils/password_work.h"

namespace orbisca::models {

namespace {

// Whether a lookup by example would have any criterion; IsActive never counts.
bool HasCriterion(const User& u) {
  return u.ID != 0 || !u.Username.empty() || !u.Password.empty() || !u.Email.empty() || !u.PasswordResetToken.empty() ||
         !u.EmailConfirmToken.empty() || u.Created != 0 || u.Updated != 0;
}

// The "id" claim as an identifier, cut toward zero; false when it is no number or does
// not fit into 64 bits.
bool ClaimID(const nlohmann::json& v, int64_t& id) {
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own range test below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    id = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    id = static_cast<int64_t>(u);
    return true;
  }
  // Truncation makes 12.9 into 12 and -0.5 into 0. The upper bound is exclusive because 2^63 is
  // the first double too large for int64_t, while -2^63 still fits.
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Converting a value outside the range would be undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    id = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

// The password is still the typed text here; CreateUser replaces it with the hash before storing.
User APIUserPassword::APIFormat() const {
  User u;
  u.ID = ID;
  u.Username = Username;
  u.Password = Password;
  u.Email = Email;
  return u;
}

Result<User> GetUser(User example) {
  // Copied first because Get works on example itself, and the error must name the identifier that
  // was asked for.
  const int64_t example_id = example.ID;
  // An example without criteria would put no condition on the read, so it goes straight to the
  // error.
  if (HasCriterion(example)) {
    // A storage failure is reported as a missing account, like no row at all.
    auto [found, err] = db::Query().Get(example);
    if (!err && found) return {std::move(example), Error()};
  }
  return {User(), Error::Of(ErrUserDoesNotExist(example_id))};
}

Result<User> GetUserByID(int64_t id) {
  if (id < 1) return {User(), Error::Of(ErrUserDoesNotExist(0))};
  User example;
  example.ID = id;
  return GetUser(std::move(example));
}

Result<User> CheckUserCredentials(const UserLogin& login) {
  if (login.Password.empty() || login.Username.empty()) return {User(), Error::Of(ErrNoUsernamePassword())};
  User example;
  example.Username = login.Username;
  auto [user, err] = GetUser(std::move(example));
  if (err) return {User(), err};
  // Decided before the comparison, so an unconfirmed account costs no bcrypt work.
  if (!user.IsActive) return {User(), Error::Of(ErrEmailNotConfirmed(user.ID))};
  std::string reason;
  // Starts at a value that refuses the login; only a comparison that reports Match can let it
  // through.
  utils::BcryptResult compared = utils::BcryptResult::NotAHash;
  // The stored hash gets a named capture because user is a structured binding, which lambdas
  // cannot capture directly before C++20.
  if (Error werr = utils::PasswordWork::Shared().Run(
          [&, &stored = user.Password] { compared = utils::BcryptCompare(login.Password, stored, &reason); })) {
    return {User(), werr};
  }
  switch (compared) {
    case utils::BcryptResult::Match: return {std::move(user), Error()};
    case utils::BcryptResult::Mismatch: return {User(), Error::Of(ErrWrongUsernameOrPassword())};
    case utils::BcryptResult::NotAHash: break;
  }
  return {User(), Error(reason.empty() ? std::string("bcrypt: stored text is no hash") : reason)};
}

Result<User> GetCurrentUser(const nlohmann::json& claims) {
  const Error fail = Error::Of(ErrCouldNotGetUserID());
  if (!claims.is_object()) return {User(), fail};
  // Only identifier, address and name get filled. A caller that needs IsActive or the hash has to
  // load the account by its identifier.
  User u;
  auto id = claims.find("id");
  if (id == claims.end() || !ClaimID(*id, u.ID)) return {User(), fail};
  auto email = claims.find("email");
  if (email == claims.end() || !email->is_string()) return {User(), fail};
  auto username = claims.find("username");
  if (username == claims.end() || !username->is_string()) return {User(), fail};
  u.Email = email->get<std::string>();
  u.Username = username->get<std::string>();
  return {std::move(u), Error()};
}

Result<std::string> hashPassword(const std::string& password) {
  Result<std::string> hashed;
  if (Error werr =
          utils::PasswordWork::Shared().Run([&] { hashed = utils::BcryptHash(password, utils::kBcryptDefaultCost); })) {
    return {std::string(), werr};
  }
  // Bound by reference, so the move below takes the hash out of hashed instead of copying it.
  auto& [hash, err] = hashed;
  if (err) return {std::string(), err};
  return {std::move(hash), Error()};
}

Error UpdateUserPassword(const User& user, const std::string& new_password) {
  // Of the given user only the identifier is used. Load and hash both come before the write, so a
  // failure in either leaves the row as it was.
  auto [stored, err] = GetUserByID(user.ID);
  if (err) return err;
  auto [hash, herr] = hashPassword(new_password);
  if (herr) return herr;
  stored.Password = std::move(hash);
  // A reset token asked for before the change must not open the account afterwards.
  stored.PasswordResetToken.clear();
  // Naming the columns keeps the other fields of the loaded copy from overwriting what changed in
  // the row meanwhile.
  return db::Query().ID(stored.ID).Cols(&User::Password, &User::PasswordResetToken).Update(stored);
}

Result<std::vector<User>> ListUsers(const std::string& search) {
  db::Query q;
  if (!search.empty()) q.Where("username LIKE ?", db::SearchPattern(search));
  return q.Find<User>();
}

}  // namespace orbisca::models
