// Percent-decoding and the "&"-separated pairs of URL queries and form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbisca::utils {

// Percent-decodes s into out ("+" stays "+" unless plus_as_space). False on a "%" that two
// hexadecimal digits do not follow; out is then incomplete.
bool PercentDecode(std::string_view s, std::string& out, bool plus_as_space);

// How the pairs of one text are read beyond percent-decoding.
struct QueryRules {
  // A ";" inside a pair makes it malformed (a URL's query).
  bool semicolon_malformed = false;
  // A malformed pair is left out; otherwise it fails the whole text (a form body).
  bool skip_malformed = false;
};

// Calls add(key, value) with the two halves of each non-empty pair in order, split at the
// first "=" and percent-decoded with "+" as a blank; a pair without "=" has the value "".
// add gets std::string& and may move from them. False when a malformed pair fails the text;
// the pairs before it have been given to add then.
template <class Add>
bool ForEachQueryPair(std::string_view text, const QueryRules& rules, Add&& add) {
  std::string key, value;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    const bool ok = !(rules.semicolon_malformed && pair.find(';') != std::string_view::npos) &&
                    PercentDecode(pair.substr(0, eq), key, true) && PercentDecode(v, value, true);
    if (ok) {
      add(key, value);
    } else if (!rules.skip_malformed) {
      return false;
    }
  }
  return true;
}

// The pairs of a URL's query string in order, decoded; malformed pairs (a bad escape, a ";")
// are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace orbisca::utils
