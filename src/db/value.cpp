/*
 * Converts single values to the integer and text forms that records take, and replays a result
 * already held in memory to a RowSink, one row at a time.
 */
#include "db/value.h"

#include <charconv>

namespace orbisca::db {

int64_t Value::AsInt() const {
  switch (type()) {
    case Type::Null: return 0;
    case Type::Int: return int_value();
    case Type::Bool: return bool_value() ? 1 : 0;
    case Type::Text: return IntOfText(text_value());
  }
  return 0;
}

int64_t IntOfText(std::string_view s) {
  // MySQL sends some numbers (DECIMAL sums) as text.
  int64_t v = 0;
  // Parses the leading integer and ignores the rest: "12.50" gives 12 and "-3x" gives -3. Without
  // leading digits, or when the number overflows int64_t, v keeps its 0; a leading space or plus
  // sign also gives 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string Value::AsText() const {
  switch (type()) {
    case Type::Null: return {};
    case Type::Int: return std::to_string(int_value());
    case Type::Bool: return bool_value() ? "1" : "0";
    case Type::Text: return text_value();
  }
  return {};
}

namespace {

class ValueRow final : public RowSource {
 public:
  std::vector<Value>* row = nullptr;
  void Load(char* base, std::span<const ColumnSlot> slots, bool distinct) override {
    for (const ColumnSlot& s : slots) {
      Value& v = (*row)[s.column];
      char* at = base + s.offset;
      switch (s.kind) {
        case ColumnSlot::Kind::Int: *reinterpret_cast<int64_t*>(at) = v.AsInt(); break;
        case ColumnSlot::Kind::Bool: *reinterpret_cast<bool*>(at) = v.AsBool(); break;
        // With a repeated column, moving the text out for the first slot would leave the second
        // one an unspecified value, so it is copied then.
        case ColumnSlot::Kind::Text: *reinterpret_cast<std::string*>(at) = distinct ? v.TakeText() : v.AsText(); break;
      }
    }
  }
};

}  // namespace

void FeedRows(ResultSet& rs, RowSink& sink) {
  sink.Columns(rs.columns, false, rs.rows.size());
  ValueRow source;
  for (auto& row : rs.rows) {
    source.row = &row;
    sink.Row(source);
    std::vector<Value>().swap(row);  // a large listing then never holds its rows twice
  }
}

}  // namespace orbisca::db
