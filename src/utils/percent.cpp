/*
 * Turns percent-encoded text back into bytes and a URL query into a list of pairs: ParseQuery sets
 * the rules and collects, ForEachQueryPair splits and decodes.
 */
#include "utils/percent.h"

#include "utils/ascii.h"

namespace orbisca::utils {

bool PercentDecode(std::string_view s, std::string& out, bool plus_as_space) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 is 2 and so is the size, which fails.
      if (i + 2 >= s.size()) return false;
      const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachQueryPair(query, {.semicolon_malformed = true, .skip_malformed = true},
                   [&](std::string& key, std::string& value) { out.emplace_back(std::move(key), std::move(value)); });
  return out;
}

}  // namespace orbisca::utils
