#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log/log.h"

namespace orbisca::log {
namespace {

struct Case {
  const char* format;
  // Filling this vector copies each Arg from the braced list, so an Error argument must point its
  // view at its own copy of the text; Arg's copy constructor does that.
  std::vector<Arg> args;
  std::string want;
};

// Expected texts are what Go's fmt.Sprintf gives for the same call.
TEST(Sprintf, MatchesGo) {
  // Named because the table keeps only a view of it; a temporary std::string would be gone before
  // the loop runs.
  const std::string b = "b";
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // The verbs the service uses.
      {"%s and %s", {"a", b}, "a and b"},
      {"%d", {42}, "42"},
      {"%d", {-7L}, "-7"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%v|%v|%v|%v", {12, "x", true, Error("broken")}, "12|x|true|broken"},
      {"%s", {Error("bad %d")}, "bad %d"},
      {"%q", {"a\"b\\\n\x01\xff\xc3\xa9"}, "\"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\""},
      {"%q", {65}, "'A'"},
      {"%x %X %x", {255, 255u, -255}, "ff FF -ff"},
      {"%x", {"hi"}, "6869"},
      {"100%% of %d%%", {3}, "100% of 3%"},
      {"%t %o %b %c", {false, 8, 5, 0x25b6}, "false 10 101 \xe2\x96\xb6"},
      {"%v %v %v %v %v", {1.5, 1e6, 123456.0, 0.0001, 0.00001}, "1.5 1e+06 123456 0.0001 1e-05"},
      {"%f %.2f %e", {1.5, 3.14159, 1234.5}, "1.500000 3.14 1.234500e+03"},
      {"%v|%f|%+f|% f|%05v", {kInf, -kInf, kNaN, kNaN, kInf}, "+Inf|-Inf|+NaN| NaN| +Inf"},
      // Flags, width and precision.
      {"%03d|%03d|%-5s|%5s|%5d|%-5d|", {7, -7, "ab", "ab", 42, 42}, "007|-07|ab   |   ab|   42|42   |"},
      {"%+d % d %#x %#o %08.3d", {5, 5, 255, 8, 7}, "+5  5 0xff 010      007"},
      {"%.2s|%3s|%.0d|%#v", {"abcdef", "\xc3\xa9", 0, "a"}, "ab|  \xc3\xa9||\"a\""},
      {"%6.2f|%-8.3v|%06.1f", {3.14159, "abcdef", -2.25}, "  3.14|abc     |-002.2"},
      {"%*d|%-*d|%.*s", {4, 1, 3, 1, 2, "abc"}, "   1|1  |ab"},
      {"%*d|%*d", {-3, 1, "x", 2}, "1  |%!(BADWIDTH)2"},
      // Faults.
      {"%d", {}, "%!d(MISSING)"},
      {"%s %d %v", {"a"}, "a %!d(MISSING) %!v(MISSING)"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%5d", {"abc"}, "%!d(string=  abc)"},
      {"%s|%s|%d|%d", {5, 5L, true, 1.5}, "%!s(int=5)|%!s(int64=5)|%!d(bool=true)|%!d(float64=1.5)"},
      {"%z|%\xc3\xa9", {1, 2u}, "%!z(int=1)|%!\xc3\xa9(uint=2)"},
      {"%d", {1, 2}, "1%!(EXTRA int=2)"},
      {"", {"a", true, 2.5}, "%!(EXTRA string=a, bool=true, float64=2.5)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf(c.format, std::span<const Arg>(c.args)), c.want) << "format: " << c.format;
  }
}

TEST(Sprintf, ArgumentsOutliveTheirSources) {
  // An Error's text and a temporary string stay valid through the call.
  std::string got = Sprintf("%s/%s", {Error(std::string(100, 'e')), std::string(50, 's')});
  EXPECT_EQ(got, std::string(100, 'e') + "/" + std::string(50, 's'));
  // Arg turns a null const char* into an empty text, so "%s" writes nothing between the brackets.
  const char* none = nullptr;
  EXPECT_EQ(Sprintf("[%s]", {none}), "[]");
}

TEST(EscapeControls, ControlsBecomeVisibleAndTheRestStays) {
  struct Escape {
    std::string in, want;
  };
  const Escape cases[] = {
      // Kept byte for byte: printable ASCII (the backslash too) and valid UTF-8.
      {"", ""},
      {"ann O'Neil \\n \"x\" 100% {}", "ann O'Neil \\n \"x\" 100% {}"},
      {"na\xc3\xafve \xe2\x82\xac \xf0\x9f\x8d\xb5 \xc2\xa0\xc2\xad\xef\xbb\xbf",
       "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x8d\xb5 \xc2\xa0\xc2\xad\xef\xbb\xbf"},
      // Line ends and the terminal's escape.
      {"eve\r\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 001\x1b[0m forged",
       "eve\\r\\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 001\\x1b[0m forged"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\a\\x1b[2J"},
      // The other C0 controls, DEL, C1 (as UTF-8) and the Unicode line separators.
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x08\t\x0b\x0c\x1f\x7f", "\\x01\\b\\t\\v\\f\\x1f\\x7f"},
      {"\xc2\x85\xc2\x9b"
       "31m\xc2\x9f",
       "\\u0085\\u009b31m\\u009f"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      // Bytes that are no UTF-8: a lone C1 byte, a cut sequence, an overlong slash.
      {"\x9b\xff\xe2\x82 \xc0\xaf", "\\x9b\\xff\\xe2\\x82 \\xc0\\xaf"},
  };
  for (const Escape& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
    std::string appended = "x";
    AppendEscapedControls(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(SprintfEscaped, EscapesTheArgumentsOnly) {
  const Case cases[] = {
      // The format's own line feed stays; the value's is escaped.
      {"closing: %s\n", {"EOF\n"}, "closing: EOF\\n\n"},
      {"%s [ID: %d]", {"eve\r\nINFO forged", 7}, "eve\\r\\nINFO forged [ID: 7]"},
      {"%v|%s", {Error("bad\x1b[2J"), "\xc2\x9b"}, "bad\\x1b[2J|\\u009b"},
      // Precision counts the value's runes, width pads the escaped text.
      {"%.2s|%-6s|%5s", {"\n\nxyz", "a\tb", "\r"}, "\\n\\n|a\\tb  |   \\r"},
      {"%c%c", {10, 0x25b6}, "\\n\xe2\x96\xb6"},
      // Quoting and hex were safe already and stay as Sprintf writes them.
      {"%q %x %#v", {"a\nb", "\n", "\t"}, "\"a\\nb\" 0a \"\\t\""},
      {"%d", {"\n"}, "%!d(string=\\n)"},
      {"", {"\r"}, "%!(EXTRA string=\\r)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SprintfEscaped(c.format, std::span<const Arg>(c.args)), c.want) << "format: " << c.format;
  }
  // Sprintf itself writes the texts of errors for clients and stays unescaped.
  EXPECT_EQ(Sprintf("%s", {"a\nb"}), "a\nb");
}

}  // namespace
}  // namespace orbisca::log
