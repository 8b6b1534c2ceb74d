// Operations on stored accounts: lookups, credential tests, the acting user of a request,
// password hashing and change, and the user list. The account flows driven by mailed
// tokens (registration, confirmation, reset) are in models/user_flows.h.
//
// Every operation returns its result with an Error; on failure the User is empty. Nothing
// keeps state between calls; all work on the process database engine (db::X()) and may be
// called from many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/errors.h"
#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The stored account by identifier. An identifier below 1 gives ErrUserDoesNotExist{0}
// without a read; a missing account ErrUserDoesNotExist{id}.
Result<User> GetUserByID(int64_t id);

// The first account whose columns equal every non-empty field of the example (ID, the
// texts, Created, Updated; never IsActive). An example without any such field matches
// nothing. Not found, or a storage failure: ErrUserDoesNotExist{example.ID}.
Result<User> GetUser(User example);

// Tests a login: ErrNoUsernamePassword for an empty name or password (nothing read),
// the lookup's ErrUserDoesNotExist, ErrEmailNotConfirmed for an inactive account (tested
// before the password), ErrWrongUsernameOrPassword, or the hasher's error when the
// stored text is no bcrypt hash. The comparison runs on utils::PasswordWork::Shared():
// utils::PasswordWorkBusy when that is full. On success the stored account, whole.
Result<User> CheckUserCredentials(const UserLogin& login);

// The acting user from the verified token claims (numbers arrive as JSON numbers):
// "id" a number, cut toward zero; "email" and "username" texts. Anything else gives
// ErrCouldNotGetUserID. Reads no database row.
Result<User> GetCurrentUser(const nlohmann::json& claims);

// The bcrypt hash (cost 14, version 2a) of the password's bytes, made on
// utils::PasswordWork::Shared(): utils::PasswordWorkBusy when that is full.
Result<std::string> hashPassword(const std::string& password);

// Loads the account of user.ID, hashes the new password (not tested: empty is stored
// too) and writes it, clearing a pending password reset token.
Error UpdateUserPassword(const User& user, const std::string& new_password);

// Every account whose user name is LIKE "%search%" ("%" and "_" stay wildcards); every
// account for an empty search. Rows come whole, hash and tokens included. On a storage
// failure an empty list and the error.
Result<std::vector<User>> ListUsers(const std::string& search);

}  // namespace orbisca::models
