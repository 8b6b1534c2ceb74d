// The basic-authentication parser of the calendar feed.
//
// Input: one byte for the way in, then the rest:
//   'h' the rest is an "Authorization" header value
//   'c' the rest is "<user name>\n<password>", encoded here into a header
// other bytes pick by value.
//
// Checked: accepted credentials come from a header of the scheme "Basic" in some letter
// case and one blank, hold no colon in the user name, and come back unchanged when encoded
// again; encoded credentials whose user name has no colon are read back exactly.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/basic_auth.h"

namespace {

namespace caldav = orbisca::caldav;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "basic_auth: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Standard Base64 with padding, by OpenSSL.
std::string Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Header(std::string_view scheme, std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return std::string(scheme) + " " + Encode(plain);
}

void HeaderCase(std::string_view header) {
  const std::optional<caldav::BasicCredentials> c = caldav::ParseBasicAuth(header);
  if (!c) return;
  if (header.size() < 6 || header[5] != ' ') Fail("accepted without \"Basic \"", header);
  for (size_t i = 0; i < 5; ++i)
    if ((header[i] | 0x20) != "basic"[i]) Fail("accepted another scheme", header);
  if (c->username.find(':') != std::string::npos) Fail("user name holds a colon", header);
  const auto again = caldav::ParseBasicAuth(Header("Basic", c->username, c->password));
  if (!again || again->username != c->username || again->password != c->password)
    Fail("credentials change when encoded again", header);
}

void CredentialsCase(std::string_view rest) {
  const size_t nl = rest.find('\n');
  const std::string_view user = rest.substr(0, nl);
  const std::string_view password = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  static const char* const schemes[] = {"Basic", "basic", "BASIC", "bAsIc"};
  const std::string header = Header(schemes[rest.size() % 4], user, password);
  const auto c = caldav::ParseBasicAuth(header);
  if (user.find(':') != std::string_view::npos) {
    // The user name ends at the first colon; the rest belongs to the password.
    if (!c || c->username != user.substr(0, user.find(':'))) Fail("user name not cut at its colon", header);
    return;
  }
  if (!c || c->username != user || c->password != password) Fail("credentials not read back", header);
  if (caldav::ParseBasicAuth("Bearer" + header.substr(5))) Fail("accepted the scheme Bearer", header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  char mode = static_cast<char>(data[0]);
  if (mode != 'h' && mode != 'c') mode = (data[0] & 1) ? 'h' : 'c';
  if (mode == 'h')
    HeaderCase(rest);
  else
    CredentialsCase(rest);
  return 0;
}
