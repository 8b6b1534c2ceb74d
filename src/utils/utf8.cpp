/*
 * Writes code points as UTF-8 and counts them, with DecodeRune doing the reading.
 */
#include "utils/utf8.h"

namespace orbisca::utils {

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+2028 gives E2 80 A8: the top bits are 2, the middle six 0, the low six 0x28.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // DecodeRune's length is at least 1, so the loop ends.
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).second;
  return count;
}

}  // namespace orbisca::utils
