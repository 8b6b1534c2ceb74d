// UTF-8 helpers shared by the formatter, the configuration reader and the codecs.
// Decoding is strict: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orbisca::utils {

// Length of the well-formed sequence at s[i] (i < s.size()), 0 when the bytes there are not
// one. Inline: the JSON writer calls it for every non-ASCII character.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the start of an overlong form
  if (c <= 0xDF) return cont(1) ? 2 : 0;
  if (c <= 0xEF) {
    // After E0 only A0..BF (no overlong form), after ED only 80..9F (no surrogate).
    if (!cont(1) || !cont(2) || (c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c <= 0xF4) {
    // After F0 only 90..BF (no overlong form), after F4 only 80..8F (up to U+10FFFF).
    if (!cont(1) || !cont(2) || !cont(3) || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The code point at s[i] (i < s.size()) and its length; {-1, 1} for a byte that starts no
// well-formed sequence.
inline std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<int32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (Utf8SequenceLength(s, i)) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    default: return {-1, 1};
  }
}

// Appends r in UTF-8; an invalid code point becomes U+FFFD.
void AppendRune(std::string& out, int32_t r);

// Number of code points; every byte that starts no well-formed sequence counts as one.
size_t RuneCount(std::string_view s);

}  // namespace orbisca::utils
