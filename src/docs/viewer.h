// The API viewer under "/swagger/*": the interactive page with its static files, and the
// document it shows as "doc.json", which it takes from the one registered provider.
//
// The registry is filled while the process loads and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "routes/http/context.h"
#include "utils/error.h"

namespace orbisca::docs {

class DocProvider {
 public:
  virtual ~DocProvider() = default;
  virtual std::string ReadDoc() const = 0;
};

// Registers the provider under a name. The registry holds one provider: a later
// registration replaces the earlier one.
void Register(std::string_view name, const DocProvider* provider);
// The registered provider, nullptr before any registration.
const DocProvider* RegisteredProvider();

// GET "/swagger/*": "doc.json" answers the registered document, "index.html" the page
// that loads it, each static file of the viewer its bytes; every other name, and
// "doc.json" while no provider is registered, 404 "404 page not found". Only the files
// built into the binary are ever answered.
Error Viewer(routes::http::Context& c);

}  // namespace orbisca::docs
