/*
 * Turns an Authorization header value into a user name and password in three steps: match the
 * scheme, decode the rest as Base64, split the result at a colon. Each step can end the parse with
 * nullopt, so a caller gets both parts or nothing. No state is kept between calls apart from a
 * constant lookup table.
 */
#include "caldav/basic_auth.h"

#include <array>
#include <cstdint>

namespace orbisca::caldav {
namespace {

// A strict decoder of our own: OpenSSL's block decoder skips blanks and does not
// tell padding from data, and Boost's lives with the HTTP server.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();

  // Empty input passes and decodes to an empty string; ParseBasicAuth then refuses it for want of
  // a colon.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    size_t pad = 0;
    // Padding counts only in the last group; a '=' anywhere else maps to -1 in the table and is
    // refused.
    if (last) {
      if (in[i + 3] == '=') ++pad;
      if (pad && in[i + 2] == '=') ++pad;
    }
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = kValue[static_cast<unsigned char>(in[i + j])];
        if (v < 0) return std::nullopt;
      }
      // Padding adds zero bits: "Og==" gives 14, 32, 0, 0, whose top byte is 58, a colon.
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

bool IsBasicScheme(std::string_view s) {
  constexpr std::string_view kScheme = "basic";
  if (s.size() != kScheme.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(std::string_view header) {
  constexpr size_t kPrefix = 6;  // "Basic "
  // The length test must come first, as header[5] is read unchecked.
  if (header.size() < kPrefix || !IsBasicScheme(header.substr(0, 5)) || header[5] != ' ') {
    return std::nullopt;
  }
  std::optional<std::string> decoded = DecodeBase64(header.substr(kPrefix));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace orbisca::caldav
