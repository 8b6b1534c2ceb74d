/*
 * Answers the lists of one namespace after checking the path parameter, that the namespace exists
 * and that the acting user may read it, in this order. getNamespace reports a failed step as an
 * error, and the handler picks the status from its kind.
 */
#include "routes/api/v1/namespace_lists.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "models/errors.h"
#include "models/namespace.h"
#include "models/records.h"
#include "routes/crud/handler.h"

namespace orbisca::routes::api::v1 {
namespace {

// A base-10 signed 64-bit integer with an optional sign, nothing around it.
bool ParseID(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Without the second test "+-5" would pass as -5.
  if (digits.empty() || (s.front() == '+' && digits.front() == '-')) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Both conditions count: "12a" parses but stops before the end, and an overflowing number sets
  // ec.
  return ec == std::errc() && end == digits.data() + digits.size();
}

// The namespace of the path parameter, when the acting user may read it.
Result<models::Namespace> getNamespace(const http::Context& c) {
  int64_t id = 0;
  const std::string param = c.Param("namespace");
  if (!ParseID(param, id)) return {models::Namespace(), Error("invalid namespace id \"" + param + "\"")};
  auto [ns, err] = models::GetNamespaceByID(id);
  if (err) return {models::Namespace(), err};
  auto [user, uerr] = crud::CurrentUser(c);
  if (uerr) return {models::Namespace(), uerr};
  if (!ns.CanRead(user)) {
    return {models::Namespace(), Error::Of(models::ErrUserDoesNotHaveAccessToNamespace(ns.ID, user.ID))};
  }
  return {std::move(ns), {}};
}

}  // namespace

Error GetListsByNamespaceID(http::Context& c) {
  auto [ns, err] = getNamespace(c);
  if (err) {
    if (models::IsErrNamespaceDoesNotExist(err)) return crud::AnswerMessage(c, 404, "Namespace not found.");
    if (models::IsErrUserDoesNotHaveAccessToNamespace(err)) {
      return crud::AnswerMessage(c, 403, "You don't have access to this namespace.");
    }
    // An unparsable identifier such as "abc" ends here too, as does a failure to get the current
    // user.
    return crud::AnswerMessage(c, 500, "An error occurred.");
  }
  auto [lists, lerr] = models::GetListsByNamespaceID(ns.ID);
  if (lerr) {
    // Asked again because the namespace can vanish between the two reads.
    if (models::IsErrNamespaceDoesNotExist(lerr)) return crud::AnswerMessage(c, 404, "Namespace not found.");
    return crud::AnswerMessage(c, 500, "An error occurred.");
  }
  return crud::AnswerListing(c, 200, models::Listing::Of(std::move(lists)));
}

}  // namespace orbisca::routes::api::v1
