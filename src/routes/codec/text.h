// Small byte-level text helpers shared by the codecs.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace orbisca::routes::codec::text {

using utils::EqualFoldAscii;
using utils::RuneCount;
using utils::Utf8SequenceLength;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text; input made up only of spaces gives an empty view.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace orbisca::routes::codec::text
