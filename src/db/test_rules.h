// A test over descriptor tables: every rule text parses, in every nested record too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "db/descriptor.h"

namespace orbisca::db::testing {

// Checks that each field of d holds its rule text parsed, then the records nested in d,
// each once. Building a table whose rule this build cannot parse throws.
inline void ExpectRulesParse(const Descriptor& d, std::vector<const Descriptor*>& seen) {
  if (std::find(seen.begin(), seen.end(), &d) != seen.end()) return;
  seen.push_back(&d);
  for (const Field& f : d.fields) {
    auto [rules, err] = ParseRules(f.rule);
    EXPECT_FALSE(err) << d.name << "." << f.name << ": " << f.rule;
    EXPECT_EQ(f.rules.size(), rules.size()) << d.name << "." << f.name;
    if (!f.rule.empty() && f.rule != "-") {
      EXPECT_FALSE(f.rules.empty()) << d.name << "." << f.name;
    }
    const Descriptor* nested = nullptr;
    if (f.nested) {
      EXPECT_NO_THROW(nested = f.nested());
    }
    if (nested) ExpectRulesParse(*nested, seen);
  }
}

inline void ExpectRulesParse(const Descriptor& (*describe)(), std::vector<const Descriptor*>& seen) {
  const Descriptor* d = nullptr;
  EXPECT_NO_THROW(d = &describe());
  if (d) ExpectRulesParse(*d, seen);
}

}  // namespace orbisca::db::testing
