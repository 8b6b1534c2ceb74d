// The route table of the "/api/v1" group as data: every route with the handler that
// serves it and what the API document says of it, each row naming its handler and the
// descriptors of its body and answers. RegisterRoutes (routes/routes.h) registers
// exactly these rows and the document is generated from them (docs/document.h), so a
// route cannot be added, moved or dropped without the document following.
//
// Constant data: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/descriptor.h"
#include "routes/crud/handler.h"
#include "routes/http/context.h"
#include "utils/error.h"

namespace orbisca::routes {

// A record kind's static Describe: the descriptor of a body or answer.
using Describe = const db::Descriptor& (*)();

// A text body (the calendar feed and its refusal) instead of a record.
inline constexpr Describe kText = nullptr;

// The operation of a generic row.
enum class Op : uint8_t { None, ReadAll, ReadOne, Create, Update, Delete };

// Query parameters a route documents.
enum class Query : uint8_t { None, Paged, SearchOnly };

// One answer: a status with its body, a single record or a list of them.
struct Answer {
  int status = 0;  // 0 ends the list
  Describe record = kText;
  bool list = false;
};

// The handlers of the rows that a layer above this one serves; main supplies them.
struct Mounts {
  http::Handler viewer;  // the API viewer and its document (docs/viewer.h)
};

// The words the document uses for a kind's generic routes: the name of the body
// parameter and the noun of its answers ("The created list.").
struct Words {
  std::string_view body_name;
  std::string_view noun;
};

struct Route {
  std::string_view method;
  std::string_view path;  // below the group prefix, as the router takes it
  bool open = false;      // registered before the token check

  // Exactly one of the three serves the route.
  Error (*handler)(http::Context&) = nullptr;  // a handler of its own
  const crud::WebHandler* generic = nullptr;   // the generic handler of `kind`, doing `op`
  http::Handler Mounts::*mounted = nullptr;    // a handler supplied from above
  Describe kind = nullptr;                     // generic: the kind's records
  Op op = Op::None;

  // The document. An empty doc_path leaves the route out of it.
  std::string_view doc_path;
  std::string_view tag;
  std::string_view summary;
  std::string_view description;
  bool basic_auth = false;  // documented with HTTP basic authentication
  bool waits = false;       // a read whose handler may wait all the same (set by BasicAuth)

  // Own handlers: the body and the answers. Generic ones: the body follows from the kind
  // and op, the answers from op (docs/document.cpp); `answers` then holds the refusals
  // this kind adds to them or answers otherwise, and `listing` the row record of ReadAll.
  Describe body = nullptr;
  std::string_view body_name;
  std::string_view body_description;
  Query query = Query::None;
  std::array<Answer, 6> answers{};  // the success answer first, then the refusals
  Describe listing = nullptr;
  std::string_view noun;

  // Whether the handler may wait (for the database's single writer, a password hash, a
  // mail hand-off), so must not run on a network thread: every write does, and reads
  // that check a password. The others only compute (SQLite reads run beside the writer).
  constexpr bool MayWait() const { return waits || !(method == "GET" || method == "HEAD"); }

  // Builder steps for the table.
  constexpr Route BasicAuth() const {
    Route r = *this;
    r.basic_auth = true;
    r.waits = true;  // the password check: bcrypt
    return r;
  }
  // Generic rows: a refusal of this kind's operation, in status order among the others.
  constexpr Route Also(Answer a) const {
    Route r = *this;
    for (Answer& slot : r.answers) {
      if (slot.status == 0) {
        slot = a;
        return r;
      }
    }
    throw "a route row has room for six answers";  // in the constant table: a compile error
  }
  // Generic ReadAll rows: the record of each listed row, when it is not the kind.
  constexpr Route Lists(Describe row) const {
    Route r = *this;
    r.listing = row;
    return r;
  }
};

// Every route of the group, in registration order.
std::span<const Route> RouteTable();

}  // namespace orbisca::routes
