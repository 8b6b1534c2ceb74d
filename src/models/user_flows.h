// The account flows driven by mailed tokens: registration with its first namespace and
// confirmation mail, the e-mail confirmation, and the two steps of a password reset.
//
// Errors are the account error kinds, or a lower layer's error (storage, hasher,
// namespace creation) passed on unchanged. A flow that fails hands on no mail. No flow
// holds a lock or a transaction; each may run on many threads at once.
#pragma once

#include <utility>

#include "models/errors.h"
#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// Registers an account (as APIFormat made it): tests name and e-mail address, stores the
// account unconfirmed with a 400-letter confirmation token, creates its first namespace
// and mails the token. Returns the stored account (empty on failure).
Result<User> CreateUser(User user);

// Confirms the account that holds the token: active from now on, token emptied.
Error UserEmailConfirm(const EmailConfirm& confirm);

// Gives the named account a new 400-letter reset token (replacing any earlier one) and
// mails it.
Error RequestUserPasswordResetToken(const PasswordTokenRequest& request);

// Sets the new password of the account that holds the reset token, empties the token and
// mails a notice.
Error UserPasswordReset(const PasswordReset& reset);

}  // namespace orbisca::models
