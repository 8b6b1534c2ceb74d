#include "utils/utf8.h"

#include <gtest/gtest.h>

namespace orbisca::utils {
namespace {

// The edges of each rule: overlong forms, surrogates, the end of the code space, cut and
// broken sequences.
TEST(Utf8, DecodeRuneAtTheEdges) {
  struct Case {
    std::string_view in;
    int32_t rune;  // -1: no well-formed sequence starts here
    size_t length;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\x80", -1, 1},
      {"\xC1\xBF", -1, 1},  // overlong U+007F
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xC2", -1, 1},
      {"\xC2\x41", -1, 1},
      {"\xE0\x9F\xBF", -1, 1},  // overlong U+07FF
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xED\xA0\x80", -1, 1},  // surrogate
      {"\xED\xBF\xBF", -1, 1},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xE2\x80", -1, 1},
      {"\xF0\x8F\xBF\xBF", -1, 1},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", -1, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", -1, 1},
      {"\xF0\x9F\x8D", -1, 1},
      {"\xFF", -1, 1},
  };
  for (const Case& c : cases) {
    const auto [rune, length] = DecodeRune(c.in, 0);
    EXPECT_EQ(rune, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.in);
    EXPECT_EQ(Utf8SequenceLength(c.in, 0), c.rune < 0 ? 0 : c.length) << ::testing::PrintToString(c.in);
  }
  // A sequence is read within the text, never past its end.
  EXPECT_EQ(DecodeRune(std::string_view("\xE2\x80\xA8", 2), 0).first, -1);
  EXPECT_EQ(RuneCount("a\xE2\x80\xA8\xFF\xF0\x9F\x8D\xB5"), 4u);
}

}  // namespace
}  // namespace orbisca::utils
