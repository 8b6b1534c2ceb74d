/*
 * Checks the scheme, decodes the rest as Base64 and cuts the result at its first colon; a failure
 * at any step gives nullopt.
 */
#include "caldav/basic_auth.h"

#include "utils/ascii.h"
#include "utils/base64.h"

namespace orbisca::caldav {

std::optional<BasicCredentials> ParseBasicAuth(std::string_view header) {
  constexpr size_t kPrefix = 6;  // "Basic "
  // The size test has to come first: it keeps header[5] and the later substr in range.
  if (header.size() < kPrefix || !utils::EqualFoldAscii(header.substr(0, 5), "basic") || header[5] != ' ') {
    return std::nullopt;
  }
  std::string decoded;
  if (!utils::DecodeBase64(header.substr(kPrefix), utils::Base64Form::kStandard, decoded)) return std::nullopt;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace orbisca::caldav
