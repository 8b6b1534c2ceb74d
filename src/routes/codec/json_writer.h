// JSON answers: records (by their descriptors), lists of records and maps.
//
// Records are written straight into the output text in field order under their JSON keys;
// fields without a JSON key are left out, embedded records stand inline, a list that was
// never filled is null. Strings are written by utils::AppendJSONString ("<", ">", "&",
// U+2028 and U+2029 escaped, a byte that starts no well-formed UTF-8 sequence as \ufffd).
// Compact output has no final newline; pretty output indents by two blanks per level.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/descriptor.h"
#include "utils/json_string.h"

namespace orbisca::routes::codec {

inline constexpr std::string_view kJSONContentType = "application/json; charset=UTF-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=UTF-8";

// True when the query holds the parameter "pretty", with any value or none. The pairs are
// the request's decoded query parameters in order.
bool PrettyRequested(std::span<const std::pair<std::string, std::string>> query);

// One text as a JSON string, quotes included.
using utils::AppendJSONString;

// A record of descriptor d.
void AppendRecordJSON(std::string& out, const db::Descriptor& d, const void* record, bool pretty = false);

// `count` records of descriptor d lying one after the other from `first` (a vector's data).
void AppendRecordArrayJSON(std::string& out, const db::Descriptor& d, const void* first, size_t count,
                           bool pretty = false);

// A record list seen through its ListOps (a RecordList field's value): null when not filled.
void AppendRecordListJSON(std::string& out, const db::Descriptor& element, const db::ListOps& ops, const void* list,
                          bool pretty = false);

// Any JSON value; object keys come out sorted.
void AppendJSON(std::string& out, const nlohmann::json& value, bool pretty = false);

template <db::detail::Described R>
std::string ToJSON(const R& record, bool pretty = false) {
  std::string out;
  AppendRecordJSON(out, R::Describe(), &record, pretty);
  return out;
}

template <db::detail::Described R>
std::string ToJSON(const std::vector<R>& records, bool pretty = false) {
  std::string out;
  AppendRecordArrayJSON(out, R::Describe(), records.data(), records.size(), pretty);
  return out;
}

// A list that may be unfilled (nullopt), written as null then.
template <db::detail::Described R>
std::string ToJSON(const std::optional<std::vector<R>>& records, bool pretty = false) {
  if (!records) return "null";
  return ToJSON(*records, pretty);
}

std::string ToJSON(const nlohmann::json& value, bool pretty = false);

}  // namespace orbisca::routes::codec
