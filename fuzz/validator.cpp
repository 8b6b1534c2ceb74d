// The validation hook over the stored records, and over rule texts of the input's own.
//
// Input: lines. The first character of the first line picks the record:
//   'l' List  't' ListTask  's' Namespace  'm' Team  'u' User  'L' ListUser  'N' NamespaceUser
//   'r' a record whose rules come from the input (below); other bytes pick by value.
// For a stored record each further line fills the next field in declaration order, nested
// records walked in place: an integer field reads the line as a decimal number, a truth
// value is "1", a text is the line as it is, and a list takes the number of elements
// (at most three) that the following lines fill. Missing lines leave zero values.
// For 'r' the lines are the rules of the fields i, b, t, s and l, then the values of
// i, b, t, s.st, s.si and the number of elements of l.
//
// Checked: every text is "<key>: <reason>" for a key of the record with one of the two
// reasons, no key comes twice, "required" alone fails exactly the zero values, and
// IsEmail never accepts a text without its "@" or with a blank or control character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "models/records.h"
#include "routes/codec/validator.h"

namespace {

namespace codec = orbisca::routes::codec;
namespace db = orbisca::db;
namespace models = orbisca::models;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "validator: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {}
  std::string_view Next() {
    if (s_.empty()) return {};
    const size_t nl = s_.find('\n');
    std::string_view line = s_.substr(0, nl);
    s_ = nl == std::string_view::npos ? std::string_view() : s_.substr(nl + 1);
    return line;
  }
  bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

int64_t ToInt(std::string_view line) {
  return std::strtoll(std::string(line).c_str(), nullptr, 10);  // saturates at the ends
}

void Fill(const db::Descriptor& d, void* rec, Lines& in, int depth) {
  for (const auto& f : d.fields) {
    if (in.empty()) return;
    switch (f.kind) {
      case db::FieldKind::Int: f.AsInt(rec) = ToInt(in.Next()); break;
      case db::FieldKind::Bool: f.AsBool(rec) = in.Next() == "1"; break;
      case db::FieldKind::Text: f.AsText(rec) = std::string(in.Next()); break;
      case db::FieldKind::Record:
        if (depth < 3) Fill(*f.nested(), f.Nested(rec), in, depth + 1);
        break;
      case db::FieldKind::RecordList: {
        const int64_t n = ToInt(in.Next());
        if (n < 0) break;  // stays unfilled
        f.list->set_empty(f.Nested(rec));
        for (int64_t i = 0; i < n && i < 3; ++i) {
          void* e = f.list->append(f.Nested(rec));
          if (depth < 3) Fill(*f.nested(), e, in, depth + 1);
        }
        break;
      }
    }
  }
}

// Every key the hook may name: JSON keys, else field names, of the record and the records
// it holds.
void Keys(const db::Descriptor& d, std::set<std::string, std::less<>>& out, int depth) {
  for (const auto& f : d.fields) {
    out.insert(std::string(f.serialised() ? f.json : f.name));
    if (depth < 4 && (f.kind == db::FieldKind::Record || f.kind == db::FieldKind::RecordList))
      Keys(*f.nested(), out, depth + 1);
  }
}

// Returns the reason per key; aborts on a malformed text or a key named twice.
std::vector<std::pair<std::string, std::string>> Check(const db::Descriptor& d, const std::vector<std::string>& texts) {
  std::set<std::string, std::less<>> keys;
  Keys(d, keys, 0);
  std::set<std::string, std::less<>> seen;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : texts) {
    const size_t sep = t.find(": ");
    if (sep == std::string::npos) Fail("text without \": \"", t);
    std::string key = t.substr(0, sep), reason = t.substr(sep + 2);
    if (!keys.count(key)) Fail("text for an unknown key", t);
    if (!seen.insert(key).second) Fail("key named twice", t);
    if (reason != "non zero value required" && reason.find(" does not validate as ") == std::string::npos)
      Fail("unknown reason", t);
    out.emplace_back(std::move(key), std::move(reason));
  }
  return out;
}

// ---- rules of the input's own

struct Sub {
  std::string T;
  int64_t I = 0;
  static const db::Descriptor& Describe() {
    static const db::Descriptor d =
        db::Describe<Sub>("Sub", "",
                          {
                              db::F<&Sub::T>("T").Json("st").Rule("required,runelength(2|8)"),
                              db::F<&Sub::I>("I").Json("si").Rule("range(-5|5)"),
                          });
    return d;
  }
};

struct Ruled {
  int64_t I = 0;
  bool B = false;
  std::string T;
  Sub S;
  std::optional<std::vector<Sub>> L;
};

void RuledCase(Lines& in) {
  std::string rules[5];
  for (auto& r : rules) r = std::string(in.Next());
  // A rule text that does not parse is refused when the table is built.
  std::optional<db::Descriptor> built;
  try {
    built.emplace(db::Describe<Ruled>("Ruled", "",
                                      {
                                          db::F<&Ruled::I>("I").Json("i").Rule(rules[0]),
                                          db::F<&Ruled::B>("B").Json("b").Rule(rules[1]),
                                          db::F<&Ruled::T>("T").Json("t").Rule(rules[2]),
                                          db::F<&Ruled::S>("S").Json("s").Rule(rules[3]),
                                          db::F<&Ruled::L>("L").Json("l").Rule(rules[4]),
                                      }));
  } catch (const std::invalid_argument&) {
    return;
  }
  const db::Descriptor& d = *built;
  Ruled r;
  r.I = ToInt(in.Next());
  r.B = in.Next() == "1";
  r.T = std::string(in.Next());
  r.S.T = std::string(in.Next());
  r.S.I = ToInt(in.Next());
  if (const int64_t n = ToInt(in.Next()); n >= 0) r.L.emplace(static_cast<size_t>(n > 3 ? 3 : n));

  const auto got = Check(d, codec::CustomValidator().Validate(d, &r));
  const auto reason = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : got)
      if (k == key) return &v;
    return nullptr;
  };
  const bool zero[5] = {r.I == 0, !r.B, r.T.empty(), r.S.T.empty() && r.S.I == 0, !r.L || r.L->empty()};
  const char* const keys[5] = {"i", "b", "t", "s", "l"};
  for (int i = 0; i < 5; ++i) {
    const std::string* why = reason(keys[i]);
    if (rules[i] == "required" && zero[i] != (why != nullptr)) Fail("\"required\" misjudged", keys[i]);
    if (rules[i] == "required" && why && *why != "non zero value required") Fail("wrong reason", *why);
    if (rules[i].empty() && why) Fail("a field without rules failed", keys[i]);
  }
  // The nested record's own rules count unless its rule is "-".
  if (rules[3] == "-" && (reason("st") || reason("si"))) Fail("a record under \"-\" was checked");
  if (rules[3] != "-" && r.S.T.empty() && !reason("st")) Fail("the nested record's rules were skipped");
}

void EmailCase(std::string_view s) {
  if (!codec::IsEmail(s)) return;
  if (s.find('@') == std::string_view::npos) Fail("address without @ accepted", s);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '"' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '<' ||
        c == '>' || c == '[' || c == ']' || c == '\\')
      Fail("address with a forbidden character accepted", s);
  }
  if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    Fail("address with a misplaced dot accepted", s);
}

const db::Descriptor& PickRecord(char c) {
  switch (c) {
    case 'l': return models::List::Describe();
    case 't': return models::ListTask::Describe();
    case 's': return models::Namespace::Describe();
    case 'm': return models::Team::Describe();
    case 'u': return models::User::Describe();
    case 'L': return models::ListUser::Describe();
    case 'N': return models::NamespaceUser::Describe();
  }
  const auto tables = models::Tables();
  return *tables[static_cast<unsigned char>(c) % tables.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Lines in(input);
  const std::string_view head = in.Next();
  if (head.empty()) return 0;
  if (head[0] == 'r') {
    RuledCase(in);
  } else {
    const db::Descriptor& d = PickRecord(head[0]);
    void* rec = d.make();
    Lines fields = in;
    Fill(d, rec, fields, 0);
    Check(d, codec::CustomValidator().Validate(d, rec));
    d.destroy(rec);
  }
  // Every line doubles as an address to test.
  while (!in.empty()) EmailCase(in.Next());
  EmailCase(head.substr(1));
  return 0;
}
