#include "utils/json_string.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/utf8.h"

namespace orbisca::utils {
namespace {

// Bytes not written as they are, or not alone: the escaped ASCII ones and every byte of a
// multi-byte sequence.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of v < 100.
inline void Pair(char* p, uint32_t v) { std::memcpy(p, kPairs + 2 * v, 2); }

// v < 10^8 in as many digits as it has.
inline char* Short(char* p, uint32_t v) {
  size_t n = v < 10         ? 1
             : v < 100      ? 2
             : v < 1000     ? 3
             : v < 10000    ? 4
             : v < 100000   ? 5
             : v < 1000000  ? 6
             : v < 10000000 ? 7
                            : 8;
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    q -= 2;
    Pair(q, v % 100);
    v /= 100;
  }
  if (v >= 10)
    Pair(q - 2, v);
  else
    q[-1] = static_cast<char>('0' + v);
  return end;
}

// v < 10^8 in exactly eight digits.
inline char* Eight(char* p, uint32_t v) {
  const uint32_t hi = v / 10000, lo = v % 10000;
  Pair(p, hi / 100);
  Pair(p + 2, hi % 100);
  Pair(p + 4, lo / 100);
  Pair(p + 6, lo % 100);
  return p + 8;
}

}  // namespace

size_t JSONPlainRun(const char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    // Signed, bytes from 0x80 are negative: one comparison finds them and the controls.
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    auto special = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i m = _mm_cmplt_epi8(v, below);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
      return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    for (; i + 16 <= n; i += 16) {
      if (unsigned bits = special(s + i)) return i + static_cast<size_t>(__builtin_ctz(bits));
    }
    if (i == n) return n;
    // The last sixteen bytes, of which the first ones were seen already.
    const size_t seen = i - (n - 16);
    if (unsigned bits = special(s + n - 16) >> seen) return i + static_cast<size_t>(__builtin_ctz(bits));
    return n;
  }
#endif
  while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The string's size runs ahead of the cursor by at most a step, so that no more of it is
// zero-filled than is about to be written; its capacity still grows by doubling (or as
// Reserve asks), so the text is copied a few times at most.
void JSONOut::Grow(size_t n) {
  const size_t used = static_cast<size_t>(p_ - s_.data());
  s_.resize(used + std::max(n, std::clamp<size_t>(used, 64, 1024)));
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

void JSONOut::Reserve(size_t n) {
  const size_t used = static_cast<size_t>(p_ - s_.data());
  const size_t room = static_cast<size_t>(end_ - p_);
  s_.reserve(used + n);
  p_ = s_.data() + used;
  end_ = p_ + room;
}

void JSONOut::PutUint(uint64_t v) {
  if (v < 100000000) {
    p_ = Short(p_, static_cast<uint32_t>(v));
  } else if (v < 10000000000000000) {
    p_ = Short(p_, static_cast<uint32_t>(v / 100000000));
    p_ = Eight(p_, static_cast<uint32_t>(v % 100000000));
  } else {
    p_ = Short(p_, static_cast<uint32_t>(v / 10000000000000000));
    p_ = Eight(p_, static_cast<uint32_t>(v / 100000000 % 100000000));
    p_ = Eight(p_, static_cast<uint32_t>(v % 100000000));
  }
}

size_t JSONOut::Special(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"': Put("\\\""); break;
      case '\\': Put("\\\\"); break;
      case '\n': Put("\\n"); break;
      case '\r': Put("\\r"); break;
      case '\t': Put("\\t"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        Put(std::string_view(u, sizeof u));
      }
    }
    return 1;
  }
  const size_t n = Utf8SequenceLength(s, i);
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    Put(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    return 3;
  }
  if (n) {
    Put(s.substr(i, n));
    return n;
  }
  Put("\\ufffd");
  return 1;
}

void JSONOut::String(std::string_view s) {
  const size_t n = s.size();
  Room(n + 2);
  Put('"');
  size_t i = 0;
  for (;;) {
    if (i == n) break;
    const size_t run = JSONPlainRun(s.data() + i, n - i);
    Copy(p_, s.data() + i, run);
    p_ += run;
    i += run;
    if (i == n) break;
    // An escape takes at most six bytes; the rest and the closing quote still fit after it.
    Room(6 + (n - i) + 1);
    i += Special(s, i);
  }
  Put('"');
}

void AppendJSONString(std::string& out, std::string_view text) {
  JSONOut o(out);
  o.String(text);
}

}  // namespace orbisca::utils
