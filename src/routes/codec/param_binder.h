// Binding of named text values into record fields: the path parameters of a route (tag
// "param"), and the walk that the body step reuses for query parameters and form values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "utils/error.h"

namespace orbisca::routes::codec {

// Parameter name -> its values in order (never an empty list).
using ParamMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The map of a route's parameters: names and values are two lists of equal length, in
// path order. A name is cut at every ","; each segment gets the values of the uncut name
// followed by the value, so a plain name collects its values in order.
ParamMap BuildParamMap(std::span<const std::string> names, std::span<const std::string> values);

// How BindValues finds a field's key.
struct BindOptions {
  std::string_view tag_key;      // "param" or "form"; any other key reads no tag
  bool fold_case = false;        // a key not found exactly is sought ignoring ASCII case
  bool serialised_only = false;  // fields without a JSON key are left alone (request bodies)
};

// Walks the record's fields in order. A field's key is its tag value for the tag key, else
// its own name; an untagged nested record is walked with the same map instead. A key with
// values sets the field from the first value (a list field would get one element per
// value, but records cannot be set from a text). The first failure ends the walk; fields
// set before it keep their new values.
Error BindValues(const db::Descriptor& d, void* record, const ParamMap& values, const BindOptions& options);

// The keys BindValues looks up for the fields of d, in walk order (repeats included).
std::vector<std::string_view> BoundKeys(const db::Descriptor& d, const BindOptions& options);

// BindValues with exact key matching and every field open.
Error BindData(const db::Descriptor& d, void* record, const ParamMap& values, std::string_view tag_key);

// The path parameters of a route into the fields tagged "param".
Error BindParams(const db::Descriptor& d, void* record, std::span<const std::string> names,
                 std::span<const std::string> values);

// Sets one field of `holder` from one text by the field's kind; records and lists of
// records fail with "unknown type".
Error SetWithProperType(const db::Field& f, void* holder, std::string_view text);

// Base-10 integer with an optional sign within `bits` (8, 16, 32, 64; 0 means 64); the
// empty text reads as 0. On failure the field keeps its value.
Error SetIntField(std::string_view text, int bits, int64_t& field);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; the
// empty text reads as false. On failure the field keeps its value.
Error SetBoolField(std::string_view text, bool& field);

}  // namespace orbisca::routes::codec
