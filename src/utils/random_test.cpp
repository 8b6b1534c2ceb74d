// The failing source is put in through OpenSSL's old method table, the one seam it offers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "utils/random.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbisca::utils {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The letters of the operating system's source, which must not fail here.
std::string Letters(int n) {
  auto [s, err] = MakeRandomString(n);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

TEST(MakeRandomString, LengthsAndAlphabet) {
  EXPECT_EQ(Letters(0), "");
  EXPECT_EQ(Letters(-3), "");
  for (int n : {1, 13, 400}) {
    std::string s = Letters(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
  std::string token = Letters(400);
  EXPECT_NE(token.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(token.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(token, Letters(400));
}

TEST(MakeRandomString, AFailingSourceGivesAnErrorAndNoLetters) {
  RAND_METHOD failing{};
  failing.bytes = [](unsigned char*, int) { return 0; };
  failing.status = [] { return 0; };
  const RAND_METHOD* previous = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  auto [s, err] = MakeRandomString(24);
  RAND_set_rand_method(previous);
  EXPECT_EQ(err.Text(), "random source failed");
  EXPECT_EQ(s, "");
  EXPECT_EQ(Letters(24).size(), 24u);
}

// Packs 6-bit indexes into one number, lowest first.
uint64_t Pack(std::initializer_list<uint64_t> idx) {
  uint64_t v = 0;
  int shift = 0;
  for (uint64_t i : idx) {
    v |= i << shift;
    shift += 6;
  }
  return v;
}

TEST(MakeRandomString, IndexAlgorithm) {
  // First number: indexes 0 ('a'), 52 (skipped), 51 ('Z'), 63 (skipped), 26 ('A'), then five
  // zeros, then the top bits set, which must stay unused. The letters fill from the back.
  // The second number gives 1 ('b') and 25 ('z').
  std::vector<uint64_t> numbers = {Pack({0, 52, 51, 63, 26, 0, 0, 0, 0, 0}) | (7ull << 60), Pack({1, 25})};
  size_t next = 0;
  std::string s = MakeRandomString(10, [&] { return numbers.at(next++); });
  EXPECT_EQ(s, "zbaaaaaAZa");
  EXPECT_EQ(next, 2u);

  // Bit 63 is ignored: a number with only it set gives index 0 ten times.
  next = 0;
  numbers = {1ull << 63};
  EXPECT_EQ(MakeRandomString(10, [&] { return numbers.at(next++); }), "aaaaaaaaaa");
}

TEST(MakeRandomString, LettersEvenlySpreadAcrossThreads) {
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (auto& s : out) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 20; ++i) s += Letters(400);
    });
  }
  for (auto& t : threads) t.join();

  std::array<int, 128> counts{};
  std::set<std::string> distinct;
  for (const auto& s : out) {
    distinct.insert(s);
    for (unsigned char c : s) ++counts[c];
  }
  EXPECT_EQ(distinct.size(), out.size());
  // 64,000 letters: about 1231 each (sd ~35). A letter never drawn or a bias such as a
  // modulo would fall far outside these bounds.
  for (char c : kAlphabet) {
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 900) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 1600) << c;
  }
}

}  // namespace
}  // namespace orbisca::utils
