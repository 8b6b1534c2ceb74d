// Small byte-level text helpers shared by the codecs.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/utf8.h"

namespace orbisca::routes::codec::text {

using utils::RuneCount;
using utils::Utf8SequenceLength;

// Bytes outside A to Z come back unchanged, including those of multi-byte characters.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII folding never changes a length, so differing sizes settle the answer at once. "ownerid"
// equals "OwnerID", but "Ä" and "ä" stay different.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text; input made up only of spaces gives an empty view.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace orbisca::routes::codec::text
