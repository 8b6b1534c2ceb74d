/*
 * Exercises hashing and comparison through the public functions: the text format, fresh salts, a
 * fixed known hash, the 72-byte limit, and the rejection of bad stored texts and costs. The
 * round-trip tests feed a new hash straight back into the comparison, so both directions are
 * checked together.
 */
#include "utils/bcrypt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orbisca::utils {
namespace {

constexpr int kFast = 4;  // cheap cost for everything except the format test

bool IsBcryptText(const std::string& rest) {
  for (char c : rest) {
    if (!(c == '.' || c == '/' || isalnum(static_cast<unsigned char>(c)))) return false;
  }
  return true;
}

TEST(Bcrypt, DefaultCostGivesVersion2aText) {
  auto [hash, err] = BcryptHash("correct horse");
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2a$14$");
  EXPECT_TRUE(IsBcryptText(hash.substr(7))) << hash;
  EXPECT_EQ(BcryptCompare("correct horse", hash), BcryptResult::Match);
}

TEST(Bcrypt, MatchMismatchAndFreshSalt) {
  auto [a, err_a] = BcryptHash("s3cret", kFast);
  auto [b, err_b] = BcryptHash("s3cret", kFast);
  ASSERT_TRUE(err_a.ok() && err_b.ok());
  EXPECT_EQ(a.substr(0, 7), "$2a$04$");
  // Two hashes of one password differ because each has its own salt, yet both match below since
  // the salt travels in the text.
  EXPECT_NE(a, b);
  EXPECT_EQ(BcryptCompare("s3cret", a), BcryptResult::Match);
  EXPECT_EQ(BcryptCompare("s3cret", b), BcryptResult::Match);
  EXPECT_EQ(BcryptCompare("s3creT", a), BcryptResult::Mismatch);
  EXPECT_EQ(BcryptCompare("", a), BcryptResult::Mismatch);
}

TEST(Bcrypt, EmptyPasswordIsHashed) {
  auto [hash, err] = BcryptHash("", kFast);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(BcryptCompare("", hash), BcryptResult::Match);
  EXPECT_EQ(BcryptCompare("x", hash), BcryptResult::Mismatch);
}

// A hash made by another bcrypt implementation must verify here.
TEST(Bcrypt, KnownVector) {
  EXPECT_EQ(BcryptCompare("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"), BcryptResult::Match);
  EXPECT_EQ(BcryptCompare("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"),
            BcryptResult::Mismatch);
}

TEST(Bcrypt, OnlyFirst72BytesCount) {
  std::string prefix(72, 'p');
  prefix[10] = 'X';
  std::string long_pw = prefix + std::string(28, 'q');  // 100 bytes
  std::string huge_pw = prefix + std::string(1000, 'z');
  auto [hash, err] = BcryptHash(long_pw, kFast);
  ASSERT_TRUE(err.ok()) << err.Text();
  // long_pw is 72 + 28 = 100 bytes, of which only prefix reaches the hasher, so prefix alone or
  // with another tail gives the same hash.
  EXPECT_EQ(BcryptCompare(prefix, hash), BcryptResult::Match);
  EXPECT_EQ(BcryptCompare(huge_pw, hash), BcryptResult::Match);
  std::string other = prefix;
  // Index 71 is the last byte that counts: changing it, or dropping it as the 71-byte password
  // below does, must give a mismatch.
  other[71] = 'o';
  EXPECT_EQ(BcryptCompare(other, hash), BcryptResult::Mismatch);
  EXPECT_EQ(BcryptCompare(prefix.substr(0, 71), hash), BcryptResult::Mismatch);

  auto [hash2, err2] = BcryptHash(huge_pw, kFast);
  ASSERT_TRUE(err2.ok()) << err2.Text();
  EXPECT_EQ(BcryptCompare(long_pw, hash2), BcryptResult::Match);
}

TEST(Bcrypt, StoredTextThatIsNoHash) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Case {
    std::string stored;
    std::string reason_part;
  };
  // Mostly one change to a good hash per case, with a part of the expected reason. "$3a" counts as
  // a newer version while "$1a" is a bad prefix, and 03 and 32 lie just outside the accepted costs
  // 4 to 31.
  const Case cases[] = {
      {"", "too short"},
      {"plain password", "too short"},
      {good.substr(0, 59), "too short"},
      {"x" + good.substr(1), "prefix"},
      {"$3a" + good.substr(3), "newer"},
      {"$1a" + good.substr(3), "prefix"},
      {"$2z" + good.substr(3), "version"},
      {"$2a$03" + good.substr(6), "cost out of range"},
      {"$2a$32" + good.substr(6), "cost out of range"},
      {"$2a$x5" + good.substr(6), "cost"},
      {"$2a$05#" + good.substr(7), "prefix"},
      {good + "C", "length"},
      {good.substr(0, 59) + "!", "character"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(BcryptCompare("U*U", c.stored, &reason), BcryptResult::NotAHash) << c.stored;
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.stored << ": " << reason;
  }
}

TEST(Bcrypt, CostOutOfRangeIsAnError) {
  // 3 and 32 are the nearest values outside 4 to 31; the range check returns before random bytes
  // are drawn or hashing starts.
  for (int cost : {3, 32, -1}) {
    auto [hash, err] = BcryptHash("pw", cost);
    EXPECT_FALSE(err.ok()) << cost;
    EXPECT_TRUE(hash.empty());
  }
}

}  // namespace
}  // namespace orbisca::utils
