// POST /tokenTest: a probe that the client's token passes the token check.
#include <nlohmann/json.hpp>

#include "routes/api/v1/handlers.h"
#include "routes/crud/handler.h"
#include "routes/http/middleware.h"

namespace orbisca::routes::api::v1 {

Error CheckToken(Context& c) {
  // The token check keeps only tokens it verified, so behind it this is always true.
  const bool valid = c.GetAs<nlohmann::json>(http::kUserKey) != nullptr;
  http::WriteStdout(valid ? "true\n" : "false\n");
  return crud::AnswerMessage(c, 418, "\xF0\x9F\x8D\xB5");  // U+1F375
}

}  // namespace orbisca::routes::api::v1
