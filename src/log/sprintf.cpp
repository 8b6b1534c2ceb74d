// Go-style printf. No library offers Go's fmt semantics (its fault texts such as
// "%!d(MISSING)" and its never-read-a-missing-argument rule), so it is written here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "utils/utf8.h"

namespace orbisca::log {
namespace {

// Format builds a fresh one for each directive and hands it down as const, so a formatter that
// must change a flag copies it first. Width and precision use -1 for "not given" because 0 has a
// meaning of its own: "%.0d" of 0 writes no digit.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool sharp_v = false;  // %#v
  bool escape = false;   // texts pass through AppendEscapedControls (the log's values)
  int width = -1;        // -1: none
  int prec = -1;         // -1: none
};

// Widths above this are taken as faulty, as Go does.
constexpr int64_t kMaxWidth = 1000000;

using utils::AppendRune;
using utils::DecodeRune;
using utils::RuneCount;

// The first n runes of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  // Bytes of the form 10xxxxxx continue a rune and are not counted, so the cut falls just before
  // the start of rune n+1 and splits no sequence. With n = 2, "abcdef" returns at i = 2.
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (runes == n) return s.substr(0, i);
      ++runes;
    }
  }
  return s;
}

// Width is counted in runes, so "%3s" of a two-byte "é" gets two spaces. Longer text is never cut.
// The zero flag puts zeros in front of whatever is passed, so number formatters clear it first:
// zeros before a sign would be wrong.
void Pad(std::string& out, std::string_view s, const Spec& sp) {
  size_t len = RuneCount(s);
  size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  if (len >= w) {
    out.append(s);
    return;
  }
  if (sp.minus) {
    out.append(s);
    out.append(w - len, ' ');
  } else {
    out.append(w - len, sp.zero ? '0' : ' ');
    out.append(s);
  }
}

// Writes exactly the given number of digits, highest first, and drops higher bits. For 0x1b with 2
// digits the shifts by 4 and 0 give '1' and 'b'.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Non-printing runes are escaped. Go asks Unicode's tables; this keeps the control
// characters (C0, DEL, C1), the line and paragraph separators and the byte-order mark.
bool Printable(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  // The soft hyphen 0xAD is escaped in quoted text only; IsControl lets it through, so escaped log
  // values keep it.
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

// Control characters, and the separators that end a line in some viewers.
bool IsControl(int32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029; }

// The escape of a rune that is not written as it is.
void AppendRuneEscape(std::string& out, int32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, static_cast<uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<uint32_t>(r), 4);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<uint32_t>(r), 8);
  }
}

// Only the quote in use is escaped: a double-quoted text keeps its apostrophes. Both compared
// characters are ASCII, so the cast to char loses nothing.
void AppendEscapedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (Printable(r)) {
    AppendRune(out, r);
    return;
  }
  AppendRuneEscape(out, r);
}

// Go's strconv.Quote.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A negative r marks a byte that is not valid UTF-8. Only s[i] is written for it, so the loop
    // relies on n being 1 there; a larger n would swallow bytes.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

// Go's strconv.QuoteRune; an invalid rune becomes U+FFFD.
std::string QuoteRune(int64_t r) {
  // The range is checked on the 64-bit value, so the narrowing below cannot turn a huge number
  // into a valid rune.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, static_cast<int32_t>(r), '\'');
  out += '\'';
  return out;
}

// Go's fmt integer form: precision is the least number of digits, the zero flag pads
// to the width after the sign, '#' adds the base prefix.
void FormatInteger(std::string& out, uint64_t mag, bool negative, int base, bool upper, const Spec& sp) {
  std::string digits;
  int prec = -1;
  if (sp.prec >= 0) {
    prec = sp.prec;
    // An explicit precision of 0 with the value 0 writes nothing but spaces up to the width, with
    // no sign or base prefix either.
    if (prec == 0 && mag == 0) {
      Spec pad = sp;
      pad.zero = false;
      Pad(out, "", pad);
      return;
    }
  } else if (sp.zero && sp.width >= 0 && !sp.minus) {
    // Zero padding becomes a minimum digit count, less one place for a sign. "%03d" of -7 gives
    // prec 2, digits "07" and then "-07". An explicit precision takes the branch above, so the
    // zero flag has no effect beside it.
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs once even for 0, which gives the digit "0" and lets the prefix code read
  // digits[0].
  do {
    digits.insert(digits.begin(), set[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  } while (mag != 0);
  if (prec > 0 && digits.size() < static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  }
  if (sp.sharp) {
    // Zeros added by the precision already serve as the octal prefix: "%#o" of 8 gives "010", and
    // "%#.4o" of 8 stays "0010".
    if (base == 8 && digits[0] != '0') digits.insert(0, "0");
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (base == 2) digits.insert(0, "0b");
  }
  if (negative) {
    digits.insert(0, "-");
  } else if (sp.plus) {
    digits.insert(0, "+");
  } else if (sp.space) {
    digits.insert(0, " ");
  }
  // Wanted zeros are already among the digits, so the rest is filled with spaces: "%08.3d" of 7
  // gives five spaces and "007".
  Spec pad = sp;
  pad.zero = false;
  Pad(out, digits, pad);
}

// Go's %v and %g for floats: the shortest form that reads back the same, in
// exponent form when the exponent is below -4 or at least 6.
std::string ShortestG(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over. 1e6 has the text "1e+06" and
  // exponent 6 and stays in that form; 123456 has exponent 5 and is written again as fixed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(res.ptr - buf));
}

bool FormatFloat(std::string& out, double v, char verb, const Spec& sp) {
  Spec pad = sp;
  pad.zero = false;
  // An unfit verb is refused before anything is appended. The other formatters do the same, so
  // BadVerb can start its text on an untouched out.
  if (verb != 'v' && verb != 'g' && verb != 'e' && verb != 'f') return false;
  // Infinities and NaN are never zero padded; "+Inf" keeps its sign, NaN shows one only
  // when asked for.
  if (std::isinf(v)) {
    Pad(out, v < 0 ? "-Inf" : sp.space && !sp.plus ? " Inf" : "+Inf", pad);
    return true;
  }
  if (std::isnan(v)) {
    Pad(out, sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN", pad);
    return true;
  }
  std::string num;
  if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
    num = ShortestG(v);
  } else {
    // The largest double in %f with the default precision takes a sign, 309 digits, a point and 6
    // decimals, 317 characters in all, which fits.
    char buf[512];
    std::to_chars_result res{};
    if (verb == 'e') {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
    } else if (verb == 'f') {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
    } else {
      // Only a set precision gets here, as v and g without one went to ShortestG. It counts
      // significant digits, of which there must be at least one.
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
    }
    if (res.ec != std::errc()) return false;
    num.assign(buf, static_cast<size_t>(res.ptr - buf));
  }
  std::string sign;
  // The sign is split off so that zeros go between it and the digits. "%06.1f" of -2.25 has "-"
  // and "2.2", 4 characters, so two zeros go in: "-002.2".
  if (num[0] == '-') {
    sign = "-";
    num.erase(0, 1);
  } else if (sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  if (sp.zero && !sp.minus && sp.width > 0) {
    size_t len = sign.size() + num.size();
    if (len < static_cast<size_t>(sp.width)) num.insert(0, static_cast<size_t>(sp.width) - len, '0');
  }
  Pad(out, sign + num, pad);
  return true;
}

bool FormatString(std::string& out, std::string_view s, char verb, const Spec& sp) {
  switch (verb) {
    case 'v':
      if (sp.sharp_v) {
        Pad(out, Quote(s), sp);
        return true;
      }
      [[fallthrough]];
    case 's': {
      // Precision cuts the raw value before escaping, and width then counts the escaped text. With
      // escaping on, "%.2s" of two line feeds and "xyz" writes both line feeds as \n, and "%-6s"
      // of "a\tb" adds two spaces to four visible characters.
      std::string_view text = sp.prec >= 0 ? FirstRunes(s, static_cast<size_t>(sp.prec)) : s;
      if (sp.escape) {
        Pad(out, EscapeControls(text), sp);
      } else {
        Pad(out, text, sp);
      }
      return true;
    }
    case 'q': Pad(out, Quote(sp.prec >= 0 ? FirstRunes(s, static_cast<size_t>(sp.prec)) : s), sp); return true;
    case 'x':
    case 'X': {
      const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      // In hex, precision counts bytes of the input, not runes or output digits: "%.1x" of "hi"
      // gives "68".
      size_t n = sp.prec >= 0 ? std::min(s.size(), static_cast<size_t>(sp.prec)) : s.size();
      std::string hex;
      hex.reserve(2 * n + 2);
      if (sp.sharp && n > 0) {
        hex += '0';
        hex += verb;
      }
      for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        hex += set[c >> 4];
        hex += set[c & 0xF];
      }
      Pad(out, hex, sp);
      return true;
    }
    default: return false;
  }
}

bool FormatInt(std::string& out, uint64_t mag, bool negative, char verb, const Spec& sp) {
  switch (verb) {
    case 'v':
    case 'd': FormatInteger(out, mag, negative, 10, false, sp); return true;
    case 'x': FormatInteger(out, mag, negative, 16, false, sp); return true;
    case 'X': FormatInteger(out, mag, negative, 16, true, sp); return true;
    case 'o': FormatInteger(out, mag, negative, 8, false, sp); return true;
    case 'b': FormatInteger(out, mag, negative, 2, false, sp); return true;
    case 'c':
    case 'q': {
      // Anything outside the Unicode range becomes the replacement character before the cast to
      // int32_t, which a larger value would not survive.
      int64_t r = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<int64_t>(mag);
      std::string s;
      if (verb == 'c') {
        // %c is the one integer verb that could write a raw control character; %q already escapes
        // it.
        if (sp.escape && IsControl(static_cast<int32_t>(r))) {
          AppendRuneEscape(s, static_cast<int32_t>(r));
        } else {
          AppendRune(s, static_cast<int32_t>(r));
        }
      } else {
        s = QuoteRune(r);
      }
      Pad(out, s, sp);
      return true;
    }
    default: return false;
  }
}

// Formats one argument; false when the verb does not fit its type.
bool FormatArg(std::string& out, const Arg& arg, char verb, const Spec& sp) {
  const Arg::Value& v = arg.value();
  if (auto* s = std::get_if<std::string_view>(&v)) return FormatString(out, *s, verb, sp);
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Negated as unsigned, because the magnitude of the smallest int64_t, 9223372036854775808,
    // does not fit in int64_t and negating it there would overflow.
    uint64_t mag = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
    return FormatInt(out, mag, *i < 0, verb, sp);
  }
  if (auto* u = std::get_if<uint64_t>(&v)) return FormatInt(out, *u, false, verb, sp);
  if (auto* d = std::get_if<double>(&v)) return FormatFloat(out, *d, verb, sp);
  // Whatever is left must be a bool, or std::get throws. A new alternative in Arg::Value needs its
  // own branch above this line.
  bool b = std::get<bool>(v);
  if (verb != 'v' && verb != 't') return false;
  Pad(out, b ? "true" : "false", sp);
  return true;
}

// Go's badVerb: "%!d(string=abc)", the value written by %v under the same flags.
void BadVerb(std::string& out, const Arg& arg, std::string_view verb, const Spec& sp) {
  out += "%!";
  out += verb;
  out += '(';
  out += arg.type();
  out += '=';
  // Width and the other flags act on the value alone: "%5d" of "abc" gives "%!d(string=  abc)".
  FormatArg(out, arg, 'v', sp);
  out += ')';
}

// An integer argument for '*'; false when it is missing, no integer or too large.
bool IntFromArg(std::span<const Arg> args, size_t& next, int& n) {
  if (next >= args.size()) return false;
  const Arg::Value& v = args[next].value();
  int64_t x = 0;
  bool ok = false;
  if (auto* i = std::get_if<int64_t>(&v)) {
    x = *i;
    ok = true;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    // Compared before narrowing, so that the largest uint64_t cannot turn into -1 and pass as a
    // left-aligned width.
    ok = *u <= static_cast<uint64_t>(kMaxWidth);
    x = ok ? static_cast<int64_t>(*u) : 0;
  }
  ++next;  // Go moves past the argument even when it is no integer.
  if (!ok || x > kMaxWidth || x < -kMaxWidth) return false;
  n = static_cast<int>(x);
  return true;
}

bool ParseNumber(std::string_view f, size_t& i, int& n) {
  size_t start = i;
  int64_t x = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    x = x * 10 + (f[i] - '0');
    // Checked after each digit, so x stays far from overflow. Moving i to the end makes Format
    // finish with "%!(NOVERB)": 1000000 is accepted, 1000001 is not.
    if (x > kMaxWidth) {
      // Go takes a crazy long number as the end of the format.
      i = f.size();
      return false;
    }
    ++i;
  }
  n = static_cast<int>(x);
  return i > start;
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view s) {
  size_t done = 0;  // s[done, i) is still to be copied
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII skips the decoder. The backslash is among it and stays single, so a typed \n
    // and an escaped line feed look alike and the escaping cannot be undone.
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r >= 0 && !IsControl(r)) {
      i += n;
      continue;
    }
    // Untouched text is copied in runs. For "a", line feed, "b", the run "a" goes out here, the
    // escape follows, done becomes 2, and the last append writes "b".
    out.append(s.substr(done, i - done));
    if (r < 0) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      AppendRuneEscape(out, r);
    }
    i += n;
    done = i;
  }
  out.append(s.substr(done));
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedControls(out, s);
  return out;
}

namespace {

// Copies literal text up to each '%', then reads flags, width, precision and verb in that order.
// The order matters because each '*' takes an argument before the value does: "%*d" with 4 and 1
// uses the first as width and the second as value.
std::string Format(std::string_view f, std::span<const Arg> args, bool escape) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;

    Spec sp;
    sp.escape = escape;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // no zero padding on the right
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      int w = 0;
      if (!IntFromArg(args, next, w)) {
        out += "%!(BADWIDTH)";
      } else {
        if (w < 0) {
          // A negative width from an argument means left alignment: -3 with the value 1 gives "1
          // ". Negating is fine because IntFromArg limits the size.
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        sp.width = w;
      }
    } else {
      int w = 0;
      if (ParseNumber(f, i, w)) sp.width = w;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        int p = 0;
        if (!IntFromArg(args, next, p)) {
          out += "%!(BADPREC)";
        } else if (p >= 0) {
          sp.prec = p;
        }
      } else {
        int p = 0;
        ParseNumber(f, i, p);
        sp.prec = p;  // "%.d" means precision 0
      }
    }
    // No argument is taken here, so "%-" with the argument 1 reports both the missing verb and the
    // extra value.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [r, n] = DecodeRune(f, i);
    std::string_view verb = f.substr(i, n);
    i += n;
    // Tested before the argument check, since "%%" takes none and must work when all are used up.
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (verb == "v") {
      // For %v the '#' moves to sharp_v, which makes FormatString quote the text.
      sp.sharp_v = sp.sharp;
      sp.sharp = false;
      sp.plus = false;  // "%+v" only marks struct fields in Go
    }
    // FormatArg takes a single char, so only a one-byte ASCII verb may reach it; others go to
    // BadVerb, which writes their bytes whole.
    if (r < 0 || r > 0x7F || !FormatArg(out, arg, verb[0], sp)) BadVerb(out, arg, verb, sp);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type();
      out += '=';
      // Surplus values are written without the last directive's flags but keep the escape setting,
      // so a control character cannot reach a log line this way.
      Spec plain;
      plain.escape = escape;
      FormatArg(out, args[k], 'v', plain);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view f, std::span<const Arg> args) { return Format(f, args, false); }

std::string SprintfEscaped(std::string_view f, std::span<const Arg> args) { return Format(f, args, true); }

}  // namespace orbisca::log
