/*
 * Checks the rule parser with pairs of strings: a rule text and what should come of it. Render
 * flattens the parsed rules into one string, so kinds, texts, bounds and order are compared at
 * once, while the fault cases compare the whole message. The last test goes through the field
 * builder instead and expects an exception.
 */
#include "db/rule.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "db/descriptor.h"

namespace orbisca::db {
namespace {

// The number before the colon is the position in RuleKind, so reordering that enum changes the
// wanted strings. std::to_string prints six decimals, hence "5.000000".
std::string Render(const std::vector<FieldRule>& rules) {
  std::string out;
  for (const FieldRule& r : rules) {
    if (!out.empty()) out += " ";
    out += std::to_string(static_cast<int>(r.kind)) + ":" + std::string(r.text);
    if (r.kind == RuleKind::RuneLength || r.kind == RuleKind::Length || r.kind == RuleKind::Range) {
      out += "[" + std::to_string(r.lo) + "," + std::to_string(r.hi) + "]";
    }
  }
  return out;
}

TEST(ParseRules, KnownRulesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"-", ""},
      {"required", "0:required"},
      {"required,runelength(5|250)", "0:required 1:runelength(5|250)[5.000000,250.000000]"},
      {"email,length(0|250)", "4:email 2:length(0|250)[0.000000,250.000000]"},
      {"range(-1.5|+2)", "3:range(-1.5|+2)[-1.500000,2.000000]"},
  };
  for (auto [text, want] : cases) {
    auto [rules, err] = ParseRules(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(Render(rules), want) << text;
  }
}

// The message quotes the faulty part alone, except for an empty part, where the whole rule text is
// quoted. The rules must be empty even when an earlier part was good.
TEST(ParseRules, FaultsAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"requird", "unknown validation rule \"requird\""},
      {"required,runelenght(5|250)", "unknown validation rule \"runelenght(5|250)\""},
      {"length(5)", "validation rule needs bounds (lo|hi): \"length(5)\""},
      {"range", "validation rule needs bounds (lo|hi): \"range\""},
      {"range(a|5)", "validation rule needs bounds (lo|hi): \"range(a|5)\""},
      {"range(1|5", "unclosed bounds in validation rule \"range(1|5\""},
      {"email(1|2)", "validation rule takes no bounds: \"email(1|2)\""},
      {"required,", "empty part in validation rules \"required,\""},
      {",required", "empty part in validation rules \",required\""},
      {"required,-", "unknown validation rule \"-\""},
  };
  for (auto [text, want] : cases) {
    auto [rules, err] = ParseRules(text);
    EXPECT_EQ(err.Text(), want) << text;
    EXPECT_TRUE(rules.empty()) << text;
  }
}

struct Bad {
  std::string Name;
};

TEST(ParseRules, AnUnknownRuleFailsWhileTheTableIsBuilt) {
  try {
    F<&Bad::Name>("Name").Json("name").Rule("required,lenght(1|5)");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The builder puts the field's name before the parser's message, and only the second, misspelt
    // rule is quoted.
    EXPECT_STREQ(e.what(), "field \"Name\": unknown validation rule \"lenght(1|5)\"");
  }
}

}  // namespace
}  // namespace orbisca::db
