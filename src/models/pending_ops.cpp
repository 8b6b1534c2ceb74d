// Placeholders for the operations and checks that the stored kinds declare but whose own
// files do not exist yet; they keep the library linkable. Delete a line once its kind's
// file defines the function.
#include "models/records.h"

namespace orbisca::models {
namespace {
Error NotImplemented() { return Error("not implemented"); }
}  // namespace

#define PENDING_CREATE(K) Error K::Create(const User&) { return NotImplemented(); }
#define PENDING_DELETE(K) Error K::Delete() { return NotImplemented(); }
#define PENDING_READ_ALL(K) \
  std::pair<Listing, Error> K::ReadAll(const std::string&, const User&, int64_t) { return {Listing(), NotImplemented()}; }
#define PENDING_READ_ONE(K) Error K::ReadOne() { return NotImplemented(); }
#define PENDING_UPDATE(K) Error K::Update() { return NotImplemented(); }
#define PENDING_CHECK(K, Check) bool K::Check(const User&) { return false; }

PENDING_READ_ALL(List)

PENDING_READ_ALL(Namespace)

PENDING_CREATE(ListTask)
PENDING_DELETE(ListTask)
PENDING_READ_ALL(ListTask)
PENDING_UPDATE(ListTask)
PENDING_CHECK(ListTask, CanCreate)
PENDING_CHECK(ListTask, CanDelete)
PENDING_CHECK(ListTask, CanUpdate)

PENDING_CREATE(Team)
PENDING_DELETE(Team)
PENDING_READ_ALL(Team)
PENDING_READ_ONE(Team)
PENDING_UPDATE(Team)
PENDING_CHECK(Team, CanCreate)
PENDING_CHECK(Team, CanDelete)
PENDING_CHECK(Team, CanRead)
PENDING_CHECK(Team, CanUpdate)
PENDING_CHECK(Team, IsAdmin)

PENDING_CREATE(TeamMember)
PENDING_DELETE(TeamMember)
PENDING_CHECK(TeamMember, CanCreate)
PENDING_CHECK(TeamMember, CanDelete)
PENDING_CHECK(TeamMember, IsAdmin)

PENDING_CREATE(ListUser)
PENDING_DELETE(ListUser)
PENDING_READ_ALL(ListUser)
PENDING_UPDATE(ListUser)
PENDING_CHECK(ListUser, CanCreate)
PENDING_CHECK(ListUser, CanDelete)
PENDING_CHECK(ListUser, CanUpdate)

PENDING_CREATE(NamespaceUser)
PENDING_DELETE(NamespaceUser)
PENDING_READ_ALL(NamespaceUser)
PENDING_UPDATE(NamespaceUser)
PENDING_CHECK(NamespaceUser, CanCreate)
PENDING_CHECK(NamespaceUser, CanDelete)
PENDING_CHECK(NamespaceUser, CanUpdate)

PENDING_CREATE(TeamList)
PENDING_DELETE(TeamList)
PENDING_READ_ALL(TeamList)
PENDING_UPDATE(TeamList)
PENDING_CHECK(TeamList, CanCreate)
PENDING_CHECK(TeamList, CanDelete)
PENDING_CHECK(TeamList, CanUpdate)

PENDING_CREATE(TeamNamespace)
PENDING_DELETE(TeamNamespace)
PENDING_READ_ALL(TeamNamespace)
PENDING_UPDATE(TeamNamespace)
PENDING_CHECK(TeamNamespace, CanCreate)
PENDING_CHECK(TeamNamespace, CanDelete)
PENDING_CHECK(TeamNamespace, CanUpdate)

}  // namespace orbisca::models
