// JSON Web Tokens signed with HMAC-SHA256 (the only algorithm accepted), with the
// claims as one JSON object. Written on OpenSSL's HMAC: the token check must refuse
// every other algorithm and test "exp", "nbf" and "iat" itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/base64.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::routes::http {

// base64url without padding; decoding is strict (utils/base64.h).
using utils::Base64URLDecode;
using utils::Base64URLEncode;

// The compact token header.payload.signature with the header {"alg":"HS256","typ":"JWT"}
// and the claims written compactly, keys sorted. Fails when claims is not an object.
Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key);

// Verifies a compact token under key at Unix time now_unix: three parts, a header
// naming "HS256", a claims object, the signature (compared in constant time), and the
// numeric claims "exp" (valid up to and including that second), "nbf" and "iat" (not
// before them). Claims that are absent or not numbers are not tested. On success the
// token's claims; on a failure null.
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, int64_t now_unix);
// The same at the second of the process clock (utils::DefaultClock()).
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key);

}  // namespace orbisca::routes::http
