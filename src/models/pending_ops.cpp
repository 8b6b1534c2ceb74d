// Placeholders for the operations and checks that the stored kinds declare but whose own
// files do not exist yet; they keep the library linkable. Delete a line once its kind's
// file defines the function.
#include "models/records.h"

namespace orbisca::models {
namespace {
[[maybe_unused]] Error NotImplemented() { return Error("not implemented"); }
}  // namespace

#define PENDING_CREATE(K) Error K::Create(const User&) { return NotImplemented(); }
#define PENDING_DELETE(K) Error K::Delete() { return NotImplemented(); }
#define PENDING_READ_ALL(K) \
  std::pair<Listing, Error> K::ReadAll(const std::string&, const User&, int64_t) { return {Listing(), NotImplemented()}; }
#define PENDING_READ_ONE(K) Error K::ReadOne() { return NotImplemented(); }
#define PENDING_UPDATE(K) Error K::Update() { return NotImplemented(); }
#define PENDING_CHECK(K, Check) bool K::Check(const User&) { return false; }

}  // namespace orbisca::models
