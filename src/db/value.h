// Values bound to statements and read from result rows.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orbisca::db {

// One SQL value: NULL, a 64-bit integer, a truth value or a text.
class Value {
 public:
  enum class Type { Null, Int, Bool, Text };

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  // Reads as the field kinds do: NULL gives the zero value, numbers and texts convert.
  int64_t AsInt() const;
  bool AsBool() const { return AsInt() != 0; }
  std::string AsText() const;
  // AsText, moving a stored text out (the value is left unspecified).
  std::string TakeText() { return type() == Type::Text ? std::move(std::get<std::string>(v_)) : AsText(); }

  // Raw access; the caller must match type().
  int64_t int_value() const { return std::get<int64_t>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  const std::string& text_value() const { return std::get<std::string>(v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, int64_t, bool, std::string> v_;
};

// The rows of a query, with the result's column names in order (names may repeat).
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// A text read as a number, as Value::AsInt reads one (a leading integer, else 0).
int64_t IntOfText(std::string_view text);

// Where a column of a result row goes in a record: a field of that kind at that offset
// (int64_t, bool or std::string).
struct ColumnSlot {
  enum class Kind { Int, Bool, Text };
  size_t column;
  ptrdiff_t offset;
  Kind kind;
};

// One row of a result where the driver holds it, valid during RowSink::Row. Columns read
// as a Value of them would: Int as Value::AsInt, Bool as AsBool, Text as AsText.
class RowSource {
 public:
  // Fills the slots of the record at base. distinct: no two slots read one column, so a
  // text the source holds may move into the record.
  virtual void Load(char* base, std::span<const ColumnSlot> slots, bool distinct) = 0;

 protected:
  ~RowSource() = default;
};

// Takes the rows of a read one at a time, straight from the driver (Engine::SelectRows).
class RowSink {
 public:
  static constexpr size_t kRowsUnknown = SIZE_MAX;
  // The result's column names, before its first row; distinct when no name repeats (else
  // false, or not known), and the number of rows when it is known already. Called again
  // when the read starts over on another connection; the rows then come again from the first.
  virtual void Columns(std::span<const std::string> names, bool distinct, size_t rows) = 0;
  virtual void Row(RowSource& row) = 0;

 protected:
  ~RowSink() = default;
};

// Hands a whole result to a sink; its texts may be moved out.
void FeedRows(ResultSet& rs, RowSink& sink);

}  // namespace orbisca::db
