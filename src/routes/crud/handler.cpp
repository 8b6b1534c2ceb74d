#include "routes/crud/handler.h"

#include <charconv>
#include <climits>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "models/errors.h"
#include "models/user.h"
#include "routes/codec/body_binder.h"
#include "routes/codec/json_writer.h"
#include "routes/codec/validator.h"
#include "routes/http/middleware.h"
#include "utils/password_work.h"

namespace orbisca::routes::crud {
namespace {

using http::Context;
using http::NewHTTPError;

bool Pretty(const Context* c) { return c != nullptr && c->HasQuery("pretty"); }

codec::BodyRequest BodyOf(const Context& c) {
  return codec::BodyRequest{c.Method(), c.ContentType(), c.Body(), c.QueryParams()};
}

// The body step, then the route parameters, into the fresh record.
Error Bind(models::CObject& record, const Context& c) {
  return codec::ParamBinder(record.Desc(), record.Self(), BodyOf(c), c.ParamNames(), c.ParamValues());
}

// Level 2 gives a line break and four blanks. Compact output gets an empty string, so callers can
// append the result without testing the mode.
std::string Indent(bool pretty, int level) { return pretty ? "\n" + std::string(2 * level, ' ') : ""; }

// {"code": ..., "message": ...[, "invalid_fields": [...]]} in this key order.
std::string ErrorRecordJSON(int code, std::string_view message, const std::vector<std::string>* fields, bool pretty) {
  const models::HTTPErrorRecord record{code, std::string(message)};
  std::string out;
  codec::AppendRecordJSON(out, models::HTTPErrorRecord::Describe(), &record, pretty);
  if (fields == nullptr) return out;
  // The failed fields follow the record's own keys, inside its braces.
  out.pop_back();
  if (pretty) out.pop_back();
  out += "," + Indent(pretty, 1) + "\"invalid_fields\":" + (pretty ? " " : "");
  if (fields->empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < fields->size(); ++i) {
      if (i > 0) out += ",";
      out += Indent(pretty, 2);
      codec::AppendJSONString(out, (*fields)[i]);
    }
    out += Indent(pretty, 1) + "]";
  }
  out += Indent(pretty, 0) + "}";
  return out;
}

// One notice line naming the user, then 403. func is the handler method's name.
Error Refuse(std::string_view func, const models::User& user, std::string_view format, std::string message) {
  // The argument order must match the format: %s takes the name, %d the ID.
  log::Logf(log::Level::Notice, func, format, {user.Username, user.ID});
  return NewHTTPError(403, std::move(message));
}

}  // namespace

Error HandleHTTPError(const Error& err, const Context* c) {
  if (const auto* kind = dynamic_cast<const models::HTTPErrorProcessor*>(err.get())) {
    const HTTPError* h = kind->HTTP();
    return http::NewHTTPErrorJSON(h->http_code, ErrorRecordJSON(h->code, h->message, nullptr, Pretty(c)));
  }
  // Password work refused for want of room: the client may try again, nothing broke.
  if (err.As<utils::PasswordWorkBusy>()) return NewHTTPError(503);
  LOG_ERROR_TEXT(err.Text());
  return NewHTTPError(500);
}

Error ValidationFailure(const std::vector<std::string>& invalid_fields, const Context* c) {
  models::ValidationHTTPError v(invalid_fields);
  return http::NewHTTPErrorJSON(400, ErrorRecordJSON(v.code, v.message, &v.InvalidFields, Pretty(c)));
}

Result<models::User> CurrentUser(const Context& c) {
  const auto* claims = c.GetAs<nlohmann::json>(http::kUserKey);
  if (claims == nullptr) return {models::User{}, Error::Of(models::ErrCouldNotGetUserID())};
  return models::GetCurrentUser(*claims);
}

Error AnswerRecord(Context& c, int status, const db::Descriptor& d, const void* record) {
  std::string out;
  codec::AppendRecordJSON(out, d, record, Pretty(&c));
  return c.JSON(status, std::move(out));
}

Error AnswerListing(Context& c, int status, const models::Listing& listing) {
  // A null listing answers null and an empty one answers []. Testing the size before the last
  // branch also keeps at(0) from being asked of an empty listing.
  if (listing.is_null() || listing.descriptor() == nullptr) return c.JSON(status, "null");
  std::string out;
  if (listing.size() == 0) {
    out = "[]";
  } else {
    codec::AppendRecordArrayJSON(out, *listing.descriptor(), listing.at(0), listing.size(), Pretty(&c));
  }
  return c.JSON(status, std::move(out));
}

Error AnswerMessage(Context& c, int status, std::string_view message) {
  return c.JSON(status, http::MessageJSON(message, Pretty(&c)));
}

Error WebHandler::CreateWeb(Context& c) const {
  auto record = EmptyStruct();
  if (Bind(*record, c)) return NewHTTPError(400, "No or invalid model provided.");
  if (auto invalid = codec::CustomValidator().Validate(record->Desc(), record->Self()); !invalid.empty()) {
    return ValidationFailure(invalid, &c);
  }
  auto [user, uerr] = CurrentUser(c);
  if (uerr) return NewHTTPError(500, "Could not determine the current user.");
  if (!record->CanCreate(user))
    return Refuse(__func__, user, "%s [ID: %d] tried to create while not having the rights for it", "Forbidden");
  if (auto err = record->Create(user)) return HandleHTTPError(err, &c);
  return AnswerRecord(c, 201, record->Desc(), record->Self());
}

Error WebHandler::UpdateWeb(Context& c) const {
  auto record = EmptyStruct();
  if (Bind(*record, c)) return NewHTTPError(400, "No or invalid model provided.");
  if (auto invalid = codec::CustomValidator().Validate(record->Desc(), record->Self()); !invalid.empty()) {
    return ValidationFailure(invalid, &c);
  }
  auto [user, uerr] = CurrentUser(c);
  if (uerr) return NewHTTPError(500, "Could not determine the current user.");
  if (!record->CanUpdate(user))
    return Refuse(__func__, user, "%s [ID: %d] tried to update while not having the rights for it", "Forbidden");
  if (auto err = record->Update()) return HandleHTTPError(err, &c);
  return AnswerRecord(c, 200, record->Desc(), record->Self());
}

Error WebHandler::ReadOneWeb(Context& c) const {
  auto record = EmptyStruct();
  if (Bind(*record, c)) return NewHTTPError(400, "No or invalid model provided.");
  if (auto err = record->ReadOne()) return HandleHTTPError(err, &c);
  auto [user, uerr] = CurrentUser(c);
  if (uerr) return NewHTTPError(500, "Could not determine the current user.");
  if (!record->CanRead(user))
    return Refuse(__func__, user, "%s [ID: %d] tried to read while not having the rights for it",
                  "You don't have the right to see this");
  return AnswerRecord(c, 200, record->Desc(), record->Self());
}

Error WebHandler::ReadAllWeb(Context& c) const {
  auto record = EmptyStruct();
  // Here the user is looked up before binding. There is no rights check in this method; the user
  // is handed to ReadAll instead.
  auto [user, uerr] = CurrentUser(c);
  if (uerr) return NewHTTPError(500, "Could not determine the current user.");
  if (Bind(*record, c)) return NewHTTPError(400, "No or invalid model provided.");

  std::string page_text = c.QueryParam("page");
  if (page_text.empty()) page_text = "1";
  // Decimal with an optional sign, within 32 bits.
  std::string_view digits = page_text;
  // std::from_chars accepts a leading minus but no plus, so one plus is removed first: "+5" is
  // parsed as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int page = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  // Without the sign test "+-5" would pass, since removing the plus leaves "-5". The end
  // comparison rejects trailing text such as "5x".
  if (digits.empty() || (digits.front() == '-' && page_text.front() == '+') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    log::Logf(log::Level::Error, __func__, "strconv.Atoi: parsing %q: %s", {page_text, reason});
    return NewHTTPError(400, "Bad page requested.");
  }
  // "-1" parses correctly and is refused here, without a log line; 0 is passed on to ReadAll.
  if (page < 0) return NewHTTPError(400, "Bad page requested.");

  auto [result, err] = record->ReadAll(c.QueryParam("s"), user, page);
  if (err) return HandleHTTPError(err, &c);
  return AnswerListing(c, 200, result);
}

Error WebHandler::DeleteWeb(Context& c) const {
  auto record = EmptyStruct();
  if (Bind(*record, c)) return NewHTTPError(400, "Invalid URL param.");
  auto [user, uerr] = CurrentUser(c);
  if (uerr) return NewHTTPError(500);
  if (!record->CanDelete(user))
    return Refuse(__func__, user, "%s [ID: %d] tried to delete while not having the rights for it", "Forbidden");
  if (auto err = record->Delete()) return HandleHTTPError(err, &c);
  return AnswerMessage(c, 200, "Successfully deleted.");
}

}  // namespace orbisca::routes::crud
