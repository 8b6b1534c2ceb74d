#include "config/scalars.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace orbisca::config::detail {
namespace {

using utils::DecodeRune;

// 2^63, the magnitude of the smallest int64_t. A negative number may reach it, a positive one must
// stay one below.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two's complement of a magnitude of at most 2^63, the sign applied.
int64_t Signed(uint64_t magnitude, bool negative) {
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
  if (magnitude == kSignBit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // micro sign, Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Printing characters: graphic ones and the ASCII space. Beyond ASCII this leaves out the
// controls, separators, format and private-use characters and non-characters; code points
// not yet assigned count as printing.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xFDD0 && r <= 0xFDEF) || r >= 0xF0000)
    return false;
  return (r & 0xFFFE) != 0xFFFE;
}

}  // namespace

std::optional<int64_t> ParseIntWithPrefix(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? kSignBit : kSignBit - 1;
  uint64_t v = 0;
  for (char c : s) {
    const int d = utils::HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return Signed(v, negative);
}

// Sums number-and-unit pairs, so "1h30m" gives 5400 seconds. For "1.5s", v = 1, f = 5 and scale =
// 10, giving 1,000,000,000 + 500,000,000 ns. Only "0" may go without a unit.
std::optional<std::chrono::nanoseconds> ParseDurationText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return std::nullopt;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kSignBit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kSignBit) return std::nullopt;
    }
    const bool whole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Once one digit is dropped, later ones must be too, or f and scale would no longer match;
        // the loop still consumes them.
        if (full) continue;
        if (f > (kSignBit - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t next = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kSignBit) {
          full = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!whole && !fraction) return std::nullopt;
    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return std::nullopt;
    const std::optional<uint64_t> unit = UnitOf(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    if (v > kSignBit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // f < scale, so this part stays below one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kSignBit) return std::nullopt;
    }
    // total never exceeds 2^63, so this subtraction cannot wrap.
    if (v > kSignBit - total) return std::nullopt;
    total += v;
  }
  if (!negative && total > kSignBit - 1) return std::nullopt;
  return std::chrono::nanoseconds(Signed(total, negative));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto hex = [&](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s, i);
    // A negative rune has no code point to show, so the raw byte is written in hex.
    if (r < 0) {
      out += "\\x";
      hex(static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            hex(static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// the fixed format avoids an exponent: 0.1 gives "0.1", 1e21 a one with 21 zeros.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double has about 330 characters
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace orbisca::config::detail
