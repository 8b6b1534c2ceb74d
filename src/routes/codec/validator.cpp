#include "routes/codec/validator.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "routes/codec/text.h"

namespace orbisca::routes::codec {

namespace {

bool ParseDouble(std::string_view s, double& out) {
  s = text::TrimSpace(s);
  // from_chars accepts neither leading spaces nor a plus sign, so both are removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "5x" is refused although "5" parses.
  return ec == std::errc() && end == s.data() + s.size();
}

bool InBounds(double v, const db::FieldRule& r) { return v >= r.lo && v <= r.hi; }

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot is absent on purpose, since IsEmail has to check where it stands.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsLabelChar(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The value of a scalar field: its text form and whether it is empty.
struct Scalar {
  std::string text;
  bool empty = true;
  bool is_text = false;
  double number = 0;
};

// Declared early because IsZeroField and IsZero call each other for nested records.
bool IsZero(const db::Descriptor& d, const void* rec);

bool IsZeroField(const db::Field& f, const void* rec) {
  switch (f.kind) {
    case db::FieldKind::Int: return f.AsInt(rec) == 0;
    case db::FieldKind::Bool: return !f.AsBool(rec);
    case db::FieldKind::Text: return f.AsText(rec).empty();
    case db::FieldKind::Record: return IsZero(*f.nested(), f.Nested(rec));
    case db::FieldKind::RecordList: return f.list->size(f.Nested(rec)) == 0;
  }
  return true;
}

// A record counts as empty when each described field is empty, so one non-zero ID is enough to
// satisfy "required" on a nested record.
bool IsZero(const db::Descriptor& d, const void* rec) {
  for (const auto& f : d.fields)
    if (!IsZeroField(f, rec)) return false;
  return true;
}

// Whether a non-empty value passes one rule other than "required".
bool Passes(const db::FieldRule& r, const Scalar& v) {
  switch (r.kind) {
    case db::RuleKind::RuneLength: return InBounds(static_cast<double>(text::RuneCount(v.text)), r);
    case db::RuleKind::Length: return InBounds(static_cast<double>(v.text.size()), r);
    case db::RuleKind::Range: {
      double x = v.number;
      if (v.is_text && !ParseDouble(v.text, x)) return false;
      return InBounds(x, r);
    }
    case db::RuleKind::Email: return IsEmail(v.text);
    case db::RuleKind::Required: return true;
  }
  return false;
}

bool HasRequired(const db::Field& f) {
  for (const db::FieldRule& r : f.rules)
    if (r.kind == db::RuleKind::Required) return true;
  return false;
}

class Checker {
 public:
  explicit Checker(std::vector<std::string>& out) : out_(out) {}

  void Record(const db::Descriptor& d, const void* rec) {
    for (const auto& f : d.fields) {
      if (f.rule == "-") continue;
      if (f.kind == db::FieldKind::Record && f.embedded) {
        Record(*f.nested(), f.Nested(rec));
        continue;
      }
      if (!f.rules.empty()) Field(f, rec);
      if (f.kind == db::FieldKind::Record) Record(*f.nested(), f.Nested(rec));
    }
  }

 private:
  void Field(const db::Field& f, const void* rec) {
    Scalar v;
    v.empty = IsZeroField(f, rec);
    switch (f.kind) {
      case db::FieldKind::Int:
        v.number = static_cast<double>(f.AsInt(rec));
        v.text = std::to_string(f.AsInt(rec));
        break;
      case db::FieldKind::Bool:
        v.number = f.AsBool(rec) ? 1 : 0;
        v.text = f.AsBool(rec) ? "true" : "false";
        break;
      case db::FieldKind::Text:
        v.text = f.AsText(rec);
        v.is_text = true;
        break;
      case db::FieldKind::Record:
      case db::FieldKind::RecordList:
        // Only "required" means something for these; their other rules are not tested.
        if (v.empty && HasRequired(f)) Fail(f, "non zero value required");
        return;
    }
    for (const db::FieldRule& r : f.rules) {
      if (r.kind == db::RuleKind::Required) {
        if (v.empty) return Fail(f, "non zero value required");
        continue;
      }
      if (v.empty) continue;
      if (!Passes(r, v)) {
        std::string reason = v.text;
        reason += " does not validate as ";
        reason += r.text;
        return Fail(f, reason);
      }
    }
  }

  void Fail(const db::Field& f, const std::string& reason) {
    const std::string_view key = f.serialised() ? f.json : f.name;
    std::string line(key);
    line += ": ";
    line += reason;
    // A repeated key overwrites its message in place, so it keeps the position of its first
    // failure.
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) {
        out_[i] = std::move(line);
        return;
      }
    }
    keys_.push_back(key);
    out_.push_back(std::move(line));
  }

  // Must be empty when the Checker is built: Fail pairs out_[i] with keys_[i] by index.
  std::vector<std::string>& out_;
  std::vector<std::string_view> keys_;  // the key of each text in out_
};

}  // namespace

bool IsEmail(std::string_view a) {
  // Splitting at the last "@" leaves an earlier one in the local part, where it is refused as not
  // being an atext character: "a@@b.c" fails.
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.size() > 64 || domain.size() > 255) return false;
  // Starting at false refuses a leading dot, and resetting it after each dot refuses two in a row.
  bool dot_ok = false;  // a dot may follow only an atext character
  for (const char ch : local) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (!dot_ok) return false;
      dot_ok = false;
    } else if (IsAtext(c)) {
      dot_ok = true;
    } else {
      return false;
    }
  }
  if (!dot_ok) return false;  // no trailing dot
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label covers a leading, doubled or trailing dot in the domain. One label is enough,
    // so "x@localhost" passes.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label)
      if (!IsLabelChar(static_cast<unsigned char>(ch))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::vector<std::string> CustomValidator::Validate(const db::Descriptor& d, const void* record) const {
  std::vector<std::string> out;
  Checker(out).Record(d, record);
  return out;
}

}  // namespace orbisca::routes::codec
