// Random letter strings for tokens and mail boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::utils {

// n letters drawn uniformly from a-z and A-Z by the operating system's CSPRNG (via
// OpenSSL). Safe for concurrent use. n of 0 or less gives "". Fails with "random
// source failed" when the random source does, rather than return a weak token.
Result<std::string> MakeRandomString(int n);

// The same letters from the given source of random numbers (only their low 63 bits
// are used); the seam by which tests check the index algorithm.
std::string MakeRandomString(int n, const std::function<uint64_t()>& draw);

}  // namespace orbisca::utils
