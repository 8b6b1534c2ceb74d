// Password hashing with bcrypt, version 2a. Hashes are 60-character texts that carry
// their own cost and random salt. Passwords of any length are accepted; bcrypt reads
// only their first 72 bytes (and, as a C string, stops at a NUL byte).
//
// Both functions are safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::utils {

inline constexpr int kBcryptDefaultCost = 14;
inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;

enum class BcryptResult {
  Match,
  Mismatch,
  // The stored text is no bcrypt hash (too short, wrong prefix, unknown version,
  // cost out of range, bad characters); nothing was compared.
  NotAHash,
};

// The "$2a$<cost>$..." hash of the password under a fresh salt from a secure random
// source. On failure (bad cost, random source or hasher failing) the text is empty.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// Compares a password with a stored hash in constant time. For NotAHash, `reason`
// (when given) receives a short text saying what is wrong with the stored text.
BcryptResult BcryptCompare(std::string_view password, std::string_view hash, std::string* reason = nullptr);

}  // namespace orbisca::utils
