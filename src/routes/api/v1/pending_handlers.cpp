// Endpoints not written yet answer 501; each is removed here when its own file lands.
#include "routes/api/v1/handlers.h"

namespace orbisca::routes::api::v1 {

#define ORBISCA_PENDING(name) \
  Error name(Context&) { return http::NewHTTPError(501); }


}  // namespace orbisca::routes::api::v1
