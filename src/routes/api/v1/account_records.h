// The request and answer records of the login and the password change.
#pragma once

#include <string>

#include "db/descriptor.h"

namespace orbisca::routes::api::v1 {

// The answer of a login: {"token": the signed token}.
struct Token {
  std::string Token;

  static const db::Descriptor& Describe();
};

// The request of a password change.
struct UserPassword {
  std::string OldPassword;
  std::string NewPassword;

  static const db::Descriptor& Describe();
};

}  // namespace orbisca::routes::api::v1
