#include "utils/ascii.h"

#include <gtest/gtest.h>

namespace orbisca::utils {
namespace {

TEST(Ascii, FoldsOnlyTheTwentySixLetters) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(LowerAscii(c), upper ? static_cast<char>(c + 32) : c) << i;
    EXPECT_EQ(UpperAscii(c), lower ? static_cast<char>(c - 32) : c) << i;
  }
  // Bytes of UTF-8 text and the neighbours of the letter ranges stay as they are.
  EXPECT_EQ(ToLowerAscii("Content-TYPE @[`{ \xC3\x84\xC3\xA4"), "content-type @[`{ \xC3\x84\xC3\xA4");
  EXPECT_EQ(ToUpperAscii("Join left \xC3\xA4"), "JOIN LEFT \xC3\xA4");
  EXPECT_EQ(ToLowerAscii(""), "");
}

TEST(Ascii, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"BASIC", "basic", true},
      {"", "", true},
      {"Date", "Dates", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
      {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, HexDigitValue) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << i;
  }
}

}  // namespace
}  // namespace orbisca::utils
