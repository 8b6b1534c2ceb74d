// A value with its error, for an operation that can fail:
//
//   Result<User> GetUserByID(int64_t id);
//   auto [user, err] = GetUserByID(5);
//   return {user, err};
//
// An aggregate, so it binds and braces like a pair; [[nodiscard]] so a dropped
// error shows at compile time.
#pragma once

#include "utils/error.h"

namespace orbisca {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace orbisca
