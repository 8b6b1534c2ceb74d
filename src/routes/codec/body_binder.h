// The body step: fills a record from a request's body, or from its query parameters when a
// GET or DELETE request has no body. Then the binder of a route's path parameters.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/descriptor.h"
#include "utils/error.h"

namespace orbisca::routes::codec {

// What the body step reads of a request. An empty body counts as a declared length of 0.
struct BodyRequest {
  std::string_view method;        // "GET", "PUT", ...
  std::string_view content_type;  // the "Content-Type" header as sent
  std::string_view body;
  std::span<const std::pair<std::string, std::string>> query;  // decoded, in order
};

// Fills `record` (of descriptor d) by the content type:
//   "application/json"                    keys by JSON name, exactly, else ignoring case
//   "application/xml", "text/xml"         child elements by field name
//   "application/x-www-form-urlencoded",
//   "multipart/form-data"                 values by "form" tag or field name
// An empty body of a GET or DELETE binds the query parameters by field name. Only fields
// with a JSON key are ever read from a body. Failures are BindError values: 400 for an
// empty body of another method, undecodable input, or input nested deeper than 64 levels or
// holding more list elements or XML nodes than the body step builds; 415 for any other
// content type.
Error BindBody(const db::Descriptor& d, void* record, const BodyRequest& request);

// The body step, then the route's parameters (names and values in path order) into the
// fields tagged "param". A failed body step binds no parameter.
Error ParamBinder(const db::Descriptor& d, void* record, const BodyRequest& request,
                  std::span<const std::string> param_names, std::span<const std::string> param_values);

template <db::detail::Described R>
Error BindBody(R& record, const BodyRequest& request) {
  return BindBody(R::Describe(), &record, request);
}

}  // namespace orbisca::routes::codec
