// Tokens with any header and claims, signed with HMAC-SHA256, base64 for basic
// authentication and bcrypt hashes of any cost: the material of odd credentials. MintToken
// and SeedUser of the harness make the ordinary ones.
#pragma once

#include <crypt.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include <string>

namespace orbisca::testing {

inline std::string Base64(const std::string& s, bool url) {
  const char* abc = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += abc[(v >> shift) & 63];
  }
  size_t rest = s.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (!url) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// header.claims.signature over the texts exactly as given.
inline std::string SignToken(const std::string& header, const std::string& claims, const std::string& secret) {
  std::string signing = Base64(header, true) + "." + Base64(claims, true);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + Base64(std::string(reinterpret_cast<char*>(mac), len), true);
}

// A bcrypt hash ("$2a$") of password at the given cost.
inline std::string Bcrypt(const std::string& password, int cost) {
  crypt_data data{};
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", cost, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("crypt_gensalt");
  const char* h = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (!h || h[0] == '*') throw std::runtime_error("crypt");
  return h;
}

}  // namespace orbisca::testing
