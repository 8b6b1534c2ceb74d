// The records of the api/v1 endpoints that the domain model does not know: the answer of
// a login and the request of a password change. Their descriptors carry qualified names
// ("v1.Token"), which the API document uses as they are.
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
