#include "utils/digest.h"

#include <gtest/gtest.h>

namespace orbisca::utils {
namespace {

TEST(Digest, Sha256KeepsFirst45HexChars) {
  // Published SHA-256 test digests of "abc" and of the empty input.
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177");
  EXPECT_EQ(Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b9");
  EXPECT_EQ(Sha256(std::string_view("a\0b", 3)).size(), 45u);
  EXPECT_NE(Sha256(std::string_view("a\0b", 3)), Sha256("a"));
}

TEST(Digest, Md5Hex) {
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("user@example.com"), "b58996c504c5638798eb6b511e6f49af");
}

}  // namespace
}  // namespace orbisca::utils
