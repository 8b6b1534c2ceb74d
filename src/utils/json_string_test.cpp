#include "utils/json_string.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "utils/utf8.h"

namespace orbisca::utils {
namespace {

std::string JSONString(std::string_view s) {
  std::string out = "prefix:";
  AppendJSONString(out, s);
  EXPECT_EQ(out.substr(0, 7), "prefix:") << "appends";
  return out.substr(7);
}

// The line and paragraph separators, on which the two earlier escapers differed; the rest
// of the table is in routes/codec/json_writer_test.cpp.
TEST(JSONString, LineAndParagraphSeparators) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xE2\x80\xA8\xE2\x80\xA9<\xE2\x80\xA8", R"("\u2028\u2029\u003c\u2028")"},
      // Their neighbours stay UTF-8 as they are.
      {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x80\x94", "\"\xE2\x80\xA7\xE2\x80\xAA\xE2\x80\x94\""},
      // A separator cut short is invalid UTF-8 like any other.
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"x\xE2\x80\xA8\xE2\x80", R"("x\u2028\ufffd\ufffd")"},
      {"\x80\xA8", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.out) << c.in;
}

TEST(JSONString, LongTextsWithEscapesBetweenRuns) {
  const std::string run(1000, 'x');
  const std::string in = run + "\"" + run + "\xE2\x80\xA9" + run + "\xFF" + run;
  EXPECT_EQ(JSONString(in), "\"" + run + "\\\"" + run + "\\u2029" + run + "\\ufffd" + run + "\"");
  EXPECT_EQ(JSONString(""), "\"\"");
}

// The escaper byte by byte, as it was before plain runs were skipped in blocks: the
// block scan must stop at the same bytes wherever they fall in or across a block.
std::string Reference(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = c == '"'    ? "\\\""
                      : c == '\\' ? "\\\\"
                      : c == '\n' ? "\\n"
                      : c == '\r' ? "\\r"
                      : c == '\t' ? "\\t"
                                  : nullptr;
    if (esc) {
      out += esc;
      ++i;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else if (size_t n = Utf8SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

TEST(JSONString, SpecialBytesAtEveryPositionAroundBlocks) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  "\t",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\x7f",
                                  "\xC3\xA9",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xF0\x9F\x8D\xB5",
                                  "\xFF",
                                  "\xE2\x80"};
  for (const std::string& sp : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t pos = 0; pos <= len; ++pos) {
        const std::string in = std::string(pos, 'a') + sp + std::string(len - pos, 'z');
        ASSERT_EQ(JSONString(in), Reference(in))
            << "special " << testing::PrintToString(sp) << " at " << pos << " of " << in.size();
      }
    }
  }
  // Two specials in one block, and one at each end of a long text.
  for (size_t gap = 0; gap < 20; ++gap) {
    const std::string in = "<" + std::string(gap, 'x') + "&" + std::string(33, 'y') + "\"";
    EXPECT_EQ(JSONString(in), Reference(in)) << gap;
  }
}

TEST(JSONOut, IntegersAtEveryDigitCount) {
  std::vector<int64_t> ints = {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  std::vector<uint64_t> uints = {std::numeric_limits<uint64_t>::max()};
  for (uint64_t p = 1, k = 0; k < 20; ++k, p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 9 * p}) uints.push_back(v);
    if (k < 19) {
      for (int64_t v : {static_cast<int64_t>(p) - 1, static_cast<int64_t>(p)}) {
        ints.push_back(v);
        ints.push_back(-v);
      }
    }
  }
  for (int64_t v : ints) {
    std::string out = "x";
    {
      JSONOut o(out);
      o.Int(v);
    }
    EXPECT_EQ(out, "x" + std::to_string(v));
  }
  for (uint64_t v : uints) {
    std::string out;
    JSONOut o(out);
    o.Room(20);
    o.PutUint(v);
    o.Finish();
    EXPECT_EQ(out, std::to_string(v));
  }
}

// Writes go on after Finish, and growth keeps what was written before.
TEST(JSONOut, GrowsAndFinishesMoreThanOnce) {
  std::string out = "[";
  JSONOut o(out);
  for (int i = 0; i < 1000; ++i) o.String("item");
  o.Finish();
  EXPECT_EQ(out.size(), 1 + 1000 * 6u);
  o.Text("]");
  o.Finish();
  EXPECT_EQ(out.substr(0, 13), "[\"item\"\"item\"");
  EXPECT_EQ(out.back(), ']');
  EXPECT_EQ(out.size(), 2 + 1000 * 6u);
}

}  // namespace
}  // namespace orbisca::utils
