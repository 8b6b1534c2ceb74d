#include "utils/percent.h"

#include <gtest/gtest.h>

namespace orbisca::utils {
namespace {

TEST(Percent, Decode) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string out, out_plus;  // plus_as_space false, true
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"a+b%20c", true, "a+b c", "a b c"},
      {"%41%4a%4A%2b", true, "AJJ+", "AJJ+"},
      {"%00%ff", true, std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {"%E2%80%A8", true, "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"100%", false, "", ""},
      {"%4", false, "", ""},
      {"a%4g", false, "", ""},
      {"%%41", false, "", ""},
      {"%+1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PercentDecode(c.in, out, false), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
    EXPECT_EQ(PercentDecode(c.in, out, true), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out_plus) << c.in;
    }
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs FormPairs(std::string_view text, bool* ok) {
  Pairs out;
  *ok = ForEachQueryPair(text, {}, [&](const std::string& k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

// A URL's query and a form body are split and decoded alike; they part on a ";" inside a
// pair (malformed in a query, text in a form) and on a malformed pair (left out of a
// query, failing a form).
TEST(Percent, QueryAndFormPairs) {
  struct Case {
    std::string_view in;
    Pairs query;
    bool form_ok;
    Pairs form;  // when form_ok
  };
  const Case cases[] = {
      {"", {}, true, {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true, {{"a", "1"}, {"b", "2"}}},
      {"pretty", {{"pretty", ""}}, true, {{"pretty", ""}}},
      {"=v&k=", {{"", "v"}, {"k", ""}}, true, {{"", "v"}, {"k", ""}}},
      {"a=1=2", {{"a", "1=2"}}, true, {{"a", "1=2"}}},
      {"&&a=1&&", {{"a", "1"}}, true, {{"a", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, true, {{"a", "1"}, {"a", "2"}}},
      {"q=a+b%26c&x%3D=%3d", {{"q", "a b&c"}, {"x=", "="}}, true, {{"q", "a b&c"}, {"x=", "="}}},
      {"a=1;b=2&c=3", {{"c", "3"}}, true, {{"a", "1;b=2"}, {"c", "3"}}},
      {";", {}, true, {{";", ""}}},
      {"a=%zz&b=2", {{"b", "2"}}, false, {}},
      {"a%=1&b=2", {{"b", "2"}}, false, {}},
      {"b=2&a=1%", {{"b", "2"}}, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseQuery(c.in), c.query) << c.in;
    bool ok = false;
    const Pairs form = FormPairs(c.in, &ok);
    EXPECT_EQ(ok, c.form_ok) << c.in;
    if (c.form_ok) {
      EXPECT_EQ(form, c.form) << c.in;
    }
  }
}

}  // namespace
}  // namespace orbisca::utils
