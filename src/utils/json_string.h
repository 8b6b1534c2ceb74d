// JSON strings for every answer: one escaper, so that all answers agree byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace orbisca::utils {

// Appends text as a JSON string, quotes included. Besides '"', '\' and the control
// characters (\n, \r and \t short, the others as \u00XX), "<", ">", "&" and the line and
// paragraph separators U+2028/U+2029 are escaped, so that an answer stays inert inside HTML
// and JavaScript. Other non-ASCII text stays UTF-8 as it is; a byte that starts no
// well-formed UTF-8 sequence becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace orbisca::utils
