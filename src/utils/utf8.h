// UTF-8 helpers shared by the formatter, the configuration reader and the codecs.
// Decoding is strict: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orbisca::utils {

// The code point at s[i] (i < s.size()) and its length; {-1, 1} for a byte that starts no
// well-formed sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Length of the well-formed sequence at s[i], 0 when the bytes there are not one.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto [r, n] = DecodeRune(s, i);
  return r < 0 ? 0 : n;
}

// Appends r in UTF-8; an invalid code point becomes U+FFFD.
void AppendRune(std::string& out, int32_t r);

// Number of code points; every byte that starts no well-formed sequence counts as one.
size_t RuneCount(std::string_view s);

}  // namespace orbisca::utils
