/*
 * Cuts a rule text at its commas, looks each part up in a fixed table of names and converts any
 * bounds to doubles. ParseRules walks the text from left to right and hands each part to ParseOne;
 * the first fault ends the walk and drops the rules gathered so far. The text of a parsed rule is
 * a view into the caller's text, so that text must outlive the rules.
 */
#include "db/rule.h"

#include <charconv>
#include <string>

namespace orbisca::db {

namespace {

struct Known {
  std::string_view name;
  RuleKind kind;
  bool bounds;
};

constexpr Known kKnown[] = {
    {"required", RuleKind::Required, false}, {"runelength", RuleKind::RuneLength, true},
    {"length", RuleKind::Length, true},      {"range", RuleKind::Range, true},
    {"email", RuleKind::Email, false},
};

bool ParseBound(std::string_view s, double& out) {
  // std::from_chars takes a minus sign but no plus, so one plus is removed first: "+2" is read as
  // 2.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing characters, so "5x" and the "2|3" left over from "1|2|3" are no
  // bounds.
  return ec == std::errc() && end == s.data() + s.size();
}

Error Bad(std::string_view what, std::string_view rule) {
  return Error(std::string(what) + " \"" + std::string(rule) + "\"");
}

Result<FieldRule> ParseOne(std::string_view r) {
  FieldRule out;
  out.text = r;
  std::string_view name = r, args;
  bool has_args = false;
  if (const size_t open = r.find('('); open != std::string_view::npos) {
    if (r.back() != ')') return {{}, Bad("unclosed bounds in validation rule", r)};
    name = r.substr(0, open);
    // For "range(1|5)" the bracket is at 5 and the size is 10, so 3 characters from position 6 are
    // taken: "1|5".
    args = r.substr(open + 1, r.size() - open - 2);
    has_args = true;
  }
  const Known* known = nullptr;
  for (const Known& k : kKnown)
    if (k.name == name) known = &k;
  if (!known) return {{}, Bad("unknown validation rule", r)};
  out.kind = known->kind;
  if (!known->bounds) return {out, has_args ? Bad("validation rule takes no bounds:", r) : Error()};
  const size_t bar = args.find('|');
  if (!has_args || bar == std::string_view::npos || !ParseBound(args.substr(0, bar), out.lo) ||
      !ParseBound(args.substr(bar + 1), out.hi)) {
    return {{}, Bad("validation rule needs bounds (lo|hi):", r)};
  }
  return {out, {}};
}

}  // namespace

Result<std::vector<FieldRule>> ParseRules(std::string_view text) {
  std::vector<FieldRule> out;
  if (text.empty() || text == "-") return {};
  const std::string_view whole = text;
  for (;;) {
    const size_t comma = text.find(',');
    // A comma at 0 is a leading or doubled one; an empty rest is what a trailing comma leaves
    // behind.
    if (comma == 0 || text.empty()) return {{}, Bad("empty part in validation rules", whole)};
    auto [rule, err] = ParseOne(text.substr(0, comma));
    if (err) return {{}, err};
    out.push_back(rule);
    if (comma == std::string_view::npos) return {std::move(out), {}};
    text.remove_prefix(comma + 1);
  }
}

}  // namespace orbisca::db
