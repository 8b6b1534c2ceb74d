#include "utils/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace orbisca::utils {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int letterIdxBits = 6;                               // bits of one letter index
constexpr uint64_t letterIdxMask = (1u << letterIdxBits) - 1;  // 63
constexpr int letterIdxMax = 63 / letterIdxBits;               // 10 indexes per 63-bit number

// Random numbers from OpenSSL's per-thread DRBG (seeded from the
// kernel), fetched in batches so one RAND_bytes call serves many draws. Once a
// batch fails, failed() holds and the numbers are zeros, to be thrown away.
class Source {
 public:
  uint64_t Next() {
    if (pos_ == buf_.size()) {
      if (failed_ || RAND_bytes(reinterpret_cast<unsigned char*>(buf_.data()),
                                static_cast<int>(buf_.size() * sizeof(uint64_t))) != 1) {
        failed_ = true;
        return 0;
      }
      pos_ = 0;
    }
    return buf_[pos_++];
  }
  bool failed() const { return failed_; }

 private:
  std::array<uint64_t, 64> buf_{};
  size_t pos_ = buf_.size();
  bool failed_ = false;
};

}  // namespace

std::string MakeRandomString(int n, const std::function<uint64_t()>& draw) {
  if (n <= 0) return {};
  constexpr uint64_t k63Bits = 0x7FFFFFFFFFFFFFFFull;
  std::string b(static_cast<size_t>(n), '\0');
  // Each number gives up to ten 6-bit indexes; its top three bits stay unused.
  uint64_t cache = draw() & k63Bits;
  int remain = letterIdxMax;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = draw() & k63Bits;
      remain = letterIdxMax;
    }
    // Indexes 52..63 are skipped, so every letter is equally likely.
    uint64_t idx = cache & letterIdxMask;
    if (idx < kLetters.size()) {
      b[static_cast<size_t>(i)] = kLetters[idx];
      --i;
    }
    cache >>= letterIdxBits;
    --remain;
  }
  return b;
}

Result<std::string> MakeRandomString(int n) {
  if (n <= 0) return {};
  Source src;
  std::string s = MakeRandomString(n, [&src] { return src.Next(); });
  if (src.failed()) return {std::string(), Error("random source failed")};
  return {std::move(s), Error()};
}

}  // namespace orbisca::utils
