#include "utils/json_string.h"

#include <array>

#include "utils/utf8.h"

namespace orbisca::utils {
namespace {

// Bytes of the ASCII range that are not written as they are.
constexpr std::array<bool, 128> kEscaped = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
bool IsSeparator(std::string_view s, size_t i) {
  return s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kEscaped[c]) {
        ++i;
        continue;
      }
      out.append(s, run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 3 && IsSeparator(s, i)) {
      out.append(s, run, i - run);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    if (n) {
      i += n;
      continue;
    }
    out.append(s, run, i - run);
    out += "\\ufffd";
    run = ++i;
  }
  out.append(s, run, i - run);
  out += '"';
}

}  // namespace orbisca::utils
