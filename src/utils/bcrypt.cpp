/*
 * Hashes passwords with the crypt library and checks them against stored hashes. Hashing draws
 * random bytes, turns them into a setting (version, cost and salt) and runs the hasher over
 * password and setting. Comparing first checks the stored text's form, then hashes the password
 * again with that text as the setting, so the right password reproduces the same 60 characters.
 * Both paths hold the password copy and the hasher's workspace in wrappers that wipe them when
 * they leave scope.
 */
#include "utils/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace orbisca::utils {
namespace {

constexpr size_t kMaxPasswordBytes = 72;
// 7 characters of version and cost, 22 of salt and 31 of digest.
constexpr size_t kHashLength = 60;
constexpr size_t kSaltBytes = 16;

// crypt_data is 32 KiB: keep it off the (possibly small) thread stack and wipe
// the key schedule it holds once done.
struct CryptData {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

// bcrypt ignores everything past byte 72; libxcrypt refuses long inputs outright,
// so cut the password here to accept any length.
struct Passphrase {
  std::string text;
  explicit Passphrase(std::string_view password)
      : text(password.substr(0, std::min(password.size(), kMaxPasswordBytes))) {}
  ~Passphrase() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool IsBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Why `hash` is no bcrypt hash, or empty when it looks like one: "$2" + one of
// the minor versions the hasher knows + "$" + two-digit cost + "$" + 53 characters.
std::string CheckHashForm(std::string_view hash) {
  // Comes first because the checks below index up to hash[6]; text that is too long is reported
  // only after its prefix and cost have passed.
  if (hash.size() < kHashLength) return "bcrypt: stored hash too short";
  if (hash[0] != '$') return "bcrypt: invalid hash prefix";
  if (hash[1] > '2' && hash[1] <= '9') return "bcrypt: hash version newer than 2";
  if (hash[1] != '2') return "bcrypt: invalid hash prefix";
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') return "bcrypt: unknown hash version";
  if (hash[3] != '$' || hash[6] != '$') return "bcrypt: invalid hash prefix";
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return "bcrypt: invalid cost";
  // For "$2a$05$" the digits are '0' and '5', giving 0 * 10 + 5 = 5.
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return "bcrypt: cost out of range";
  if (hash.size() != kHashLength) return "bcrypt: stored hash has a wrong length";
  for (char c : hash.substr(7)) {
    if (!IsBcryptBase64(c)) return "bcrypt: invalid character in stored hash";
  }
  return {};
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    return {std::string(), Error("bcrypt: cost out of range")};
  }
  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return {std::string(), Error("bcrypt: random source failed")};
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  const char* salt =
      crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), setting.data(), static_cast<int>(setting.size()));
  OPENSSL_cleanse(random.data(), random.size());
  if (salt == nullptr) return {std::string(), Error("bcrypt: could not make a salt")};

  Passphrase phrase(password);
  CryptData data;
  const char* out =
      crypt_rn(phrase.text.c_str(), setting.data(), data.data.get(), static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr || std::strlen(out) != kHashLength) {
    return {std::string(), Error("bcrypt: hashing failed")};
  }
  // out points into data, so the text is copied before data's destructor wipes it.
  return {std::string(out), Error()};
}

BcryptResult BcryptCompare(std::string_view password, std::string_view hash, std::string* reason) {
  std::string why = CheckHashForm(hash);
  if (!why.empty()) {
    if (reason) *reason = std::move(why);
    return BcryptResult::NotAHash;
  }
  std::string setting(hash);  // crypt_rn wants a NUL-terminated setting
  Passphrase phrase(password);
  CryptData data;
  // The hasher takes version, cost and salt from the front of the stored hash and repeats them in
  // its output, which is why whole texts can be compared.
  const char* out =
      crypt_rn(phrase.text.c_str(), setting.c_str(), data.data.get(), static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr || std::strlen(out) != kHashLength) {
    if (reason) *reason = "bcrypt: stored hash not accepted by the hasher";
    return BcryptResult::NotAHash;
  }
  // CheckHashForm has fixed hash at 60 characters and out was measured above, so both reads stay
  // in bounds; the time taken does not depend on where they differ.
  return CRYPTO_memcmp(out, hash.data(), kHashLength) == 0 ? BcryptResult::Match : BcryptResult::Mismatch;
}

}  // namespace orbisca::utils
