/*
 * Turns bytes into Base64 text and back, taking three bytes to four characters through a 24-bit
 * group. Encoding indexes the alphabet string, and decoding uses an inverse table built from that
 * same string at compile time. The decoder settles padding and length first, so both forms then
 * share one loop and one tail. Whenever it returns false, `out` is empty.
 */
#include "utils/base64.h"

#include <array>
#include <cstdint>

namespace orbisca::utils {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Values = std::array<int8_t, 256>;

// Bytes outside the alphabet map to -1. The unsigned cast, here and in the lookups, keeps bytes
// from 0x80 up from becoming negative indices where char is signed.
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
  // Exact for padded text; the URL form may need up to two characters fewer.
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
  // Missing bytes count as zero, which leaves the unused low bits zero as the decoder demands: "f"
  // (0x66) gives the values 25 and 32, "Zg".
  const uint32_t v = (b(i) << 16) | (rest == 2 ? b(i + 1) << 8 : 0);
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - rest, '=');
  return out;
}

bool DecodeBase64(std::string_view text, Base64Form form, std::string& out) {
  // Runs before the text is read, so `text` must not view the buffer of `out`.
  out.clear();
  const Values& values = form == Base64Form::kStandard ? kStandardValues : kURLValues;
  if (form == Base64Form::kStandard) {
    if (text.size() % 4 != 0) return false;
    // At most two "=", at the very end; one inside the text is refused by the alphabet.
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return false;  // six bits hold no byte
  // Must be the exact size, since the writes through `o` are unchecked: seven characters give 3 +
  // 2 = 5 bytes.
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  char* o = out.data();
  const auto value = [&](size_t k) { return values[static_cast<unsigned char>(text[k])]; };
  size_t i = 0;
  // Four characters to three bytes; a character outside the alphabet makes the sum negative.
  for (; i + 4 <= text.size(); i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) {
      out.clear();
      return false;
    }
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  const size_t rest = text.size() - i;  // 0, 2 or 3
  if (rest == 0) return true;
  uint32_t acc = 0;
  for (size_t k = 0; k < rest; ++k) {
    const int v = value(i + k);
    if (v < 0) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
  }
  // Two or four bits are left after a short last group; another text that differs only
  // there would decode to the same bytes.
  const int bits = rest == 2 ? 4 : 2;
  // "Zh" has the values 25 and 33, making 1633, whose low four bits are 1: refused. "Zg" makes
  // 1632, and the shift below leaves 102, "f".
  if ((acc & ((uint32_t{1} << bits) - 1)) != 0) {
    out.clear();
    return false;
  }
  acc >>= bits;
  if (rest == 3) *o++ = static_cast<char>(acc >> 8);
  *o++ = static_cast<char>(acc);
  return true;
}

}  // namespace orbisca::utils
