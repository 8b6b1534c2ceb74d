// HTTP basic authentication: the credentials of an "Authorization" header value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbisca::caldav {

struct BasicCredentials {
  std::string username;
  std::string password;
};

// "Basic <base64 of user:password>", the scheme in any letter case and followed by
// exactly one blank; the user name ends at the first colon. Nothing when the scheme
// differs, the Base64 text (standard alphabet, padded) does not decode, or the
// decoded text holds no colon.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view header);

}  // namespace orbisca::caldav
