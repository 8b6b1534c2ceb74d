// Hexadecimal message digests.
#pragma once

#include <string>
#include <string_view>

namespace orbisca::utils {

// The first 45 characters of the lower-case hex SHA-256 digest of text.
std::string Sha256(std::string_view text);

// The 32 lower-case hex characters of the MD5 digest of text.
std::string Md5Hex(std::string_view text);

}  // namespace orbisca::utils
