// Validation rules of a field, parsed once when its descriptor table is built.
//
// A rule text lists rules separated by commas, tried in that order:
//   required        runelength(a|b)   length(a|b)   range(a|b)   email
// The text "-" alone marks a nested record whose own rules are not checked; it parses to
// no rule. What each rule admits is the validation hook's (routes/codec/validator.h).
#pragma once

#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::db {

enum class RuleKind { Required, RuneLength, Length, Range, Email };

struct FieldRule {
  RuleKind kind = RuleKind::Required;
  std::string_view text;  // as written, bounds included, e.g. "runelength(5|250)"
  double lo = 0, hi = 0;  // RuneLength, Length and Range only
};

// The rules of a rule text; on an error none. An unknown rule, missing or unreadable
// bounds, bounds on a rule that takes none and empty parts are errors.
Result<std::vector<FieldRule>> ParseRules(std::string_view text);

}  // namespace orbisca::db
