#include "routes/http/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/clock.h"

namespace orbisca::routes::http {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

bool Hmac(std::string_view key, std::string_view data, std::string& mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    return false;
  }
  mac.assign(reinterpret_cast<const char*>(out), len);
  return true;
}

// A claim as a number, when it is one.
bool NumericClaim(const nlohmann::json& claims, const char* name, double& value) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return false;
  // Whole seconds, as the claims are compared with the current second.
  value = std::trunc(it->get<double>());
  return true;
}

}  // namespace

Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key) {
  if (!claims.is_object()) return {{}, Error("jwt: claims must be a JSON object")};
  std::string payload;
  try {
    payload = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return {{}, Error(std::string("jwt: ") + e.what())};
  }
  std::string signing_input = Base64URLEncode(kHeader) + "." + Base64URLEncode(payload);
  std::string mac;
  if (!Hmac(key, signing_input, mac)) return {{}, Error("jwt: HMAC-SHA256 failed")};
  return {signing_input + "." + Base64URLEncode(mac), {}};
}

Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, int64_t now_unix) {
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return {{}, Error("token contains an invalid number of segments")};
  }
  std::string header_text, payload_text, signature;
  if (!Base64URLDecode(token.substr(0, dot1), header_text) ||
      !Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), payload_text) ||
      !Base64URLDecode(token.substr(dot2 + 1), signature)) {
    return {{}, Error("token is malformed: illegal base64 data")};
  }
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return {{}, Error("token is malformed: bad header")};
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
    return {{}, Error("signing method is not HS256")};
  }
  std::string mac;
  if (!Hmac(key, token.substr(0, dot2), mac)) return {{}, Error("jwt: HMAC-SHA256 failed")};
  if (mac.size() != signature.size() || CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) != 0) {
    return {{}, Error("signature is invalid")};
  }
  nlohmann::json parsed = nlohmann::json::parse(payload_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {{}, Error("token is malformed: bad claims")};
  double v = 0;
  auto now = static_cast<double>(now_unix);
  if (NumericClaim(parsed, "exp", v) && now > v) return {{}, Error("token is expired")};
  if (NumericClaim(parsed, "iat", v) && now < v) return {{}, Error("token used before issued")};
  if (NumericClaim(parsed, "nbf", v) && now < v) return {{}, Error("token is not valid yet")};
  return {std::move(parsed), {}};
}

Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key) {
  return VerifyHS256(token, key, utils::UnixNow());
}

}  // namespace orbisca::routes::http
