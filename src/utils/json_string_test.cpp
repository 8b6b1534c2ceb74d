#include "utils/json_string.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orbisca::utils
