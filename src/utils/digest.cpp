/*
 * Hashes a text in one OpenSSL call and spells the digest in lower-case hex; both public functions
 * share that path and differ in algorithm and length.
 */
#include "utils/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orbisca::utils {
namespace {

std::string HexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xBA becomes 'b', then 'a'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

// SHA-256 gives 32 bytes, so 64 characters before the cut.
std::string Sha256(std::string_view text) { return HexDigest(EVP_sha256(), text).substr(0, 45); }

std::string Md5Hex(std::string_view text) { return HexDigest(EVP_md5(), text); }

}  // namespace orbisca::utils
