#include "routes/codec/param_binder.h"

#include <algorithm>
#include <limits>

#include "routes/codec/text.h"

namespace orbisca::routes::codec {

namespace {

Error ParseError(std::string_view text, std::string_view reason) {
  std::string s = "parsing \"";
  s += text;
  s += "\": ";
  s += reason;
  return Error(std::move(s));
}

// A tag key such as "query" yields the empty view, so BindValues treats every field as untagged
// and falls back to field names.
std::string_view TagValue(const db::Field& f, std::string_view tag_key) {
  if (tag_key == "param") return f.param;
  if (tag_key == "form") return f.form;
  return {};
}

// An exact hit wins. With folding, the first match in the map's byte order is taken, so "TITLE"
// beats "title" for the key "Title". The pointer refers into the caller's map and must not outlive
// it.
const std::vector<std::string>* Lookup(const ParamMap& values, std::string_view key, bool fold_case) {
  if (auto it = values.find(key); it != values.end()) return &it->second;
  if (fold_case)
    for (const auto& [name, list] : values)
      if (text::EqualFoldAscii(name, key)) return &list;
  return nullptr;
}

}  // namespace

ParamMap BuildParamMap(std::span<const std::string> names, std::span<const std::string> values) {
  ParamMap map;
  // Surplus entries of the longer list are ignored, which keeps both index reads in range.
  const size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = names[i];
    size_t start = 0;
    while (true) {
      const size_t comma = name.find(',', start);
      const std::string segment = name.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::vector<std::string> list;
      // Stored keys are segments and hold no comma, so this finds earlier values only for a name
      // without one. A name with commas starts every segment from an empty list.
      if (auto it = map.find(name); it != map.end()) list = it->second;
      list.push_back(values[i]);
      map[segment] = std::move(list);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return map;
}

Error SetIntField(std::string_view text, int bits, int64_t& field) {
  // The substitute also guarantees that s[0] below exists.
  const std::string_view s = text.empty() ? std::string_view("0") : text;
  if (bits <= 0 || bits > 64) bits = 64;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return ParseError(s, "invalid syntax");
  // Magnitude limit: 2^(bits-1) for a negative value, 2^(bits-1)-1 otherwise.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return ParseError(s, "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d exceeds the limit without computing it, since that could wrap. For
    // "128" in 8 bits, v is 12 and (127 - 8) / 10 is 11, so it overflows; for "-128" the limit is
    // 128, the quotient is 12 and the digit fits.
    if (overflow || v > (limit - d) / 10) {
      // The scan goes on so that a bad character further along still reports "invalid syntax"
      // instead of a range error.
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return ParseError(s, "value out of range");
  // Negating while unsigned lets the magnitude 2^63 become INT64_MIN without signed overflow.
  field = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

Error SetBoolField(std::string_view text, bool& field) {
  const std::string_view s = text.empty() ? std::string_view("false") : text;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    field = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    field = false;
    return {};
  }
  return ParseError(s, "invalid syntax");
}

Error SetWithProperType(const db::Field& f, void* holder, std::string_view text) {
  switch (f.kind) {
    case db::FieldKind::Int: return SetIntField(text, 64, f.AsInt(holder));
    case db::FieldKind::Bool: return SetBoolField(text, f.AsBool(holder));
    case db::FieldKind::Text: f.AsText(holder).assign(text); return {};
    case db::FieldKind::Record:
    case db::FieldKind::RecordList: break;
  }
  return Error("unknown type");
}

namespace {

// Calls on(field, holder, key) for each field bound by key, in table order, walking into
// embedded records that have no key of their own; stops at the first error.
template <class On>
Error ForEachBoundField(const db::Descriptor& d, void* record, const BindOptions& options, const On& on) {
  for (const auto& f : d.fields) {
    if (options.serialised_only && !f.serialised() && !(f.embedded && f.kind == db::FieldKind::Record)) continue;
    std::string_view key = TagValue(f, options.tag_key);
    if (key.empty()) {
      key = f.name;
      if (f.kind == db::FieldKind::Record) {
        if (auto err = ForEachBoundField(*f.nested(), record ? f.Nested(record) : nullptr, options, on)) return err;
        continue;
      }
    }
    if (auto err = on(f, record, key)) return err;
  }
  return {};
}

}  // namespace

Error BindValues(const db::Descriptor& d, void* record, const ParamMap& values, const BindOptions& options) {
  if (record == nullptr) return Error("Binding element must be a struct");
  return ForEachBoundField(d, record, options, [&](const db::Field& f, void* holder, std::string_view key) -> Error {
    const std::vector<std::string>* list = Lookup(values, key, options.fold_case);
    if (list == nullptr || list->empty()) return {};
    // The elements of a record list are records, which no text can set: the first one
    // fails and the field keeps its list.
    if (f.kind == db::FieldKind::RecordList) return Error("unknown type");
    return SetWithProperType(f, holder, list->front());
  });
}

std::vector<std::string_view> BoundKeys(const db::Descriptor& d, const BindOptions& options) {
  std::vector<std::string_view> keys;
  // Collecting keys cannot fail.
  (void)ForEachBoundField(d, nullptr, options, [&](const db::Field&, void*, std::string_view key) -> Error {
    keys.push_back(key);
    return {};
  });
  return keys;
}

Error BindData(const db::Descriptor& d, void* record, const ParamMap& values, std::string_view tag_key) {
  return BindValues(d, record, values, BindOptions{tag_key, false, false});
}

Error BindParams(const db::Descriptor& d, void* record, std::span<const std::string> names,
                 std::span<const std::string> values) {
  return BindData(d, record, BuildParamMap(names, values), "param");
}

}  // namespace orbisca::routes::codec
