/*
 * Converts a value of any kind to an integer or a text, with NULL giving 0 or an empty text.
 */
#include "db/value.h"

#include <charconv>

namespace orbisca::db {

int64_t Value::AsInt() const {
  switch (type()) {
    case Type::Null: return 0;
    case Type::Int: return int_value();
    case Type::Bool: return bool_value() ? 1 : 0;
    case Type::Text: {
      // MySQL sends some numbers (DECIMAL sums) as text.
      const std::string& s = text_value();
      int64_t v = 0;
      // Reading stops at the first character that does not fit: "12.50" gives 12. With no leading
      // number, or one beyond 64 bits, v stays 0.
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
  }
  return 0;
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

}  // namespace orbisca::db
