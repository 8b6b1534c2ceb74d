/*
 * Keeps the one registered document provider in an atomic slot and answers the viewer's requests
 * from it or from the embedded assets, with a shared 404 for the rest.
 */
#include "docs/viewer.h"

#include <atomic>
#include <string>

#include "docs/assets.h"

namespace orbisca::docs {

namespace {

// A function-local static, because a provider registers during static initialisation of another
// file and must find the slot ready whatever the order.
std::atomic<const DocProvider*>& Slot() {
  static std::atomic<const DocProvider*> slot{nullptr};
  return slot;
}

Error NotFound(routes::http::Context& c) { return c.String(404, "404 page not found"); }

}  // namespace

void Register(std::string_view name, const DocProvider* provider) {
  // One provider only; the name is the one the viewer is set up with.
  if (name == "swagger") Slot().store(provider);
}

const DocProvider* RegisteredProvider() { return Slot().load(); }

Error Viewer(routes::http::Context& c) {
  std::string name = c.Param("*");
  if (name == "doc.json") {
    const DocProvider* p = RegisteredProvider();
    if (!p) return NotFound(c);
    return c.Blob(200, "application/json; charset=utf-8", p->ReadDoc());
  }
  const Asset* a = FindAsset(name);
  if (!a) return NotFound(c);
  return c.Blob(200, a->content_type, std::string(a->bytes));
}

}  // namespace orbisca::docs
