// The generic record handler: one WebHandler per stored kind serves its create, read
// one, read all, update and delete routes through the kind's CObject operations.
//
// The instances are constants (HandlerOf<Kind>), named by the route table's rows; every
// request gets a fresh record from the factory.
#pragma once

#include <memory>
#include <utility>

#include "models/cobject.h"
#include "models/records.h"
#include "routes/http/context.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::routes::crud {

struct WebHandler {
  // A fresh, zero-valued record of the instance's kind.
  std::unique_ptr<models::CObject> (*EmptyStruct)() = nullptr;

  Error CreateWeb(http::Context& c) const;   // PUT
  Error ReadOneWeb(http::Context& c) const;  // GET with an identifier
  Error ReadAllWeb(http::Context& c) const;  // GET without one
  Error UpdateWeb(http::Context& c) const;   // POST
  Error DeleteWeb(http::Context& c) const;   // DELETE
};

// The generic handler of one kind; its type names the kind, so a route row that names
// the handler names the kind's records too.
template <class Kind>
struct KindHandler : WebHandler {
  constexpr KindHandler() : WebHandler{&Fresh} {}
  static std::unique_ptr<models::CObject> Fresh() { return std::make_unique<Kind>(); }
};

template <class Kind>
inline constexpr KindHandler<Kind> HandlerOf{};

// Turns an operation's error into the HTTP error the handler returns: an error kind
// answers its status with {"code": ..., "message": ...}; password work refused for want
// of room (utils::PasswordWorkBusy) 503 {"message":"Service Unavailable"}; anything else
// is logged and answered 500 {"message":"Internal Server Error"}. With a context the body
// honours "pretty".
Error HandleHTTPError(const Error& err, const http::Context* c = nullptr);

// The answer to a failed validation: 400 {"code":2002,"message":"Invalid Data","invalid_fields":[...]}.
Error ValidationFailure(const std::vector<std::string>& invalid_fields, const http::Context* c = nullptr);

// The acting user from the verified token kept under "user".
Result<models::User> CurrentUser(const http::Context& c);

// JSON answers of records and listings, honouring "pretty".
Error AnswerRecord(http::Context& c, int status, const db::Descriptor& d, const void* record);
template <db::detail::Described R>
Error AnswerRecord(http::Context& c, int status, const R& record) {
  return AnswerRecord(c, status, R::Describe(), &record);
}
Error AnswerListing(http::Context& c, int status, const models::Listing& listing);
Error AnswerMessage(http::Context& c, int status, std::string_view message);

}  // namespace orbisca::routes::crud
