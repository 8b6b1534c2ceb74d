#include "routes/http/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/clock.h"

namespace orbisca::routes::http {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// HMAC-SHA256 with the key's padded hash states kept between calls: setting a key up (the
// algorithm lookup, two hashed blocks, three contexts) costs more than a token's MAC. One
// per thread, as a context is not to be shared; a call with another key sets it up anew.
class Mac {
 public:
  Mac() = default;
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  ~Mac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }

  bool Sign(std::string_view key, std::string_view data, std::string& out) {
    if (!ctx_ || key != key_) {
      if (!SetKey(key)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // the same key again
      return false;
    }
    unsigned char buf[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, buf, &len, sizeof buf) != 1) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(buf), len);
    return true;
  }

 private:
  bool SetKey(std::string_view key) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    key_.clear();
    if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) return false;
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (!ctx_) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // The key pointer must not be null, even for an empty key.
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      return false;
    }
    key_.assign(key);
    return true;
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;  // the key ctx_ holds
};

bool Hmac(std::string_view key, std::string_view data, std::string& mac) {
  thread_local Mac m;
  return m.Sign(key, data, mac);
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
  // The header this service signs with needs neither decoding nor parsing.
  static const std::string kEncodedHeader = Base64URLEncode(kHeader);
  const bool own_header = token.substr(0, dot1) == kEncodedHeader;
  std::string header_text, payload_text, signature;
  if ((!own_header && !Base64URLDecode(token.substr(0, dot1), header_text)) ||
      !Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), payload_text) ||
      !Base64URLDecode(token.substr(dot2 + 1), signature)) {
    return {{}, Error("token is malformed: illegal base64 data")};
  }
  if (!own_header) {
    nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return {{}, Error("token is malformed: bad header")};
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
      return {{}, Error("signing method is not HS256")};
    }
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
