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

// The claims as tokens carry them: one object of plain members. Reads only what it
// reads exactly as nlohmann::json::parse does (printable ASCII texts without escapes,
// integers of up to 18 digits, true, false, null; a repeated key keeps its last value)
// and answers false for anything else, which the full parser then reads.
class FlatClaims {
 public:
  explicit FlatClaims(std::string_view s) : s_(s) {}

  bool Parse(nlohmann::json& out) {
    out = nlohmann::json::object();
    Blank();
    if (!Eat('{')) return false;
    Blank();
    if (!Eat('}')) {
      for (;;) {
        std::string_view key;
        Blank();
        if (!Text(key)) return false;
        Blank();
        if (!Eat(':')) return false;
        Blank();
        nlohmann::json& v = out[std::string(key)];
        if (!Value(v)) return false;
        Blank();
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return false;
      }
    }
    Blank();
    return i_ == s_.size();
  }

 private:
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Text(std::string_view& text) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        text = s_.substr(start, i_++ - start);
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
    }
    return false;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(nlohmann::json& v) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      std::string_view text;
      if (!Text(text)) return false;
      v = std::string(text);
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (Word("true")) {
        v = true;
      } else if (Word("false")) {
        v = false;
      } else if (Word("null")) {
        v = nullptr;
      } else {
        return false;
      }
      return true;
    }
    const bool negative = Eat('-');
    const size_t start = i_;
    uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') n = n * 10 + static_cast<uint64_t>(s_[i_++] - '0');
    const size_t digits = i_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    // A fraction or an exponent makes a floating-point number.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (negative) {
      v = -static_cast<int64_t>(n);
    } else {
      v = n;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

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
  nlohmann::json parsed;
  if (!FlatClaims(payload_text).Parse(parsed)) parsed = nlohmann::json::parse(payload_text, nullptr, false);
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
