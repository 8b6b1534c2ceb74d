#include "utils/base64.h"

#include <array>
#include <cstdint>

namespace orbisca::utils {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Values = std::array<int8_t, 256>;

constexpr Values ValuesOf(const char* alphabet) {
  Values v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return v;
}

constexpr Values kStandardValues = ValuesOf(kStandard);
constexpr Values kURLValues = ValuesOf(kURL);

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Form form) {
  const char* alphabet = form == Base64Form::kStandard ? kStandard : kURL;
  const bool pad = form == Base64Form::kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  const uint32_t v = (b(i) << 16) | (rest == 2 ? b(i + 1) << 8 : 0);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - rest, '=');
  return out;
}

bool DecodeBase64(std::string_view text, Base64Form form, std::string& out) {
  out.clear();
  const Values& values = form == Base64Form::kStandard ? kStandardValues : kURLValues;
  if (form == Base64Form::kStandard) {
    if (text.size() % 4 != 0) return false;
    // At most two "=", at the very end; one inside the text is refused by the alphabet.
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return false;  // six bits hold no byte
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits are left after a short last group; another text that differs only
  // there would decode to the same bytes.
  return (acc & ((uint32_t{1} << bits) - 1)) == 0;
}

}  // namespace orbisca::utils
