// Base64 in its two forms: the standard alphabet padded with "=" (HTTP basic credentials)
// and the URL-safe alphabet without padding (JSON Web Tokens).
#pragma once

#include <string>
#include <string_view>

namespace orbisca::utils {

enum class Base64Form {
  kStandard,  // "+" and "/", padded with "=" to a multiple of four characters
  kURL,       // "-" and "_", never padded
};

std::string EncodeBase64(std::string_view bytes, Base64Form form);

// Strict decoding: only the form's alphabet and padding, and only the canonical text of the
// bytes, so the bits of the last character that hold no byte must be zero. False otherwise.
bool DecodeBase64(std::string_view text, Base64Form form, std::string& out);

inline std::string Base64URLEncode(std::string_view bytes) { return EncodeBase64(bytes, Base64Form::kURL); }
inline bool Base64URLDecode(std::string_view text, std::string& out) {
  return DecodeBase64(text, Base64Form::kURL, out);
}

}  // namespace orbisca::utils
