/*
 * Loads, creates, updates and deletes namespaces through the query layer. Update and Delete look
 * the record up with GetNamespaceByID before they write, so a missing namespace or owner account
 * stops them with nothing changed. No method here tests the actor's rights.
 */
#include "models/namespace.h"

#include "db/query.h"
#include "models/errors.h"
#include "models/user.h"

namespace orbisca::models {

Result<Namespace> GetNamespaceByID(int64_t id) {
  Namespace ns;
  if (id < 1) return {ns, Error::Of(ErrNamespaceDoesNotExist(id))};
  ns.ID = id;
  auto [found, err] = db::Query().Get(ns);
  if (err) return {ns, err};
  if (!found) return {ns, Error::Of(ErrNamespaceDoesNotExist(id))};
  auto [owner, owner_err] = GetUserByID(ns.OwnerID);
  ns.Owner = std::move(owner);
  return {ns, owner_err};
}

Result<std::optional<std::vector<List>>> GetListsByNamespaceID(int64_t namespace_id) {
  // Filled in place: g++ 12 misreads a moved-in optional vector as uninitialised.
  Result<std::optional<std::vector<List>>> out;
  auto found = db::Query().Where("namespace_id = ?", namespace_id).Find<List>();
  out.err = found.err;
  out.value.emplace().swap(found.value);
  // A failed query and an empty result both give nullopt; only err tells them apart.
  if (out.err || out.value->empty()) out.value.reset();
  return out;
}

// The record is overwritten on failure too: called with ID -4, it ends as an empty Namespace with
// ID 0.
Error Namespace::ReadOne() {
  auto [ns, err] = GetNamespaceByID(ID);
  *this = std::move(ns);
  return err;
}

Error Namespace::Create(const User& actor) {
  if (Name.empty()) return Error::Of(ErrNamespaceNameCannotBeEmpty(0, actor.ID));
  ID = 0;  // never the client's
  auto [owner, err] = GetUserByID(actor.ID);
  Owner = std::move(owner);
  if (err) return err;
  OwnerID = Owner.ID;  // replaces any "owner" of the request
  return db::Query().Insert(*this);
}

Error Namespace::Update() {
  if (Name.empty()) return Error::Of(ErrNamespaceNameCannotBeEmpty(ID, 0));
  auto [stored, err] = GetNamespaceByID(ID);
  if (err) return err;
  // The owner comes from the request; naming another account hands the namespace over.
  OwnerID = Owner.ID;
  // With stored owner 3 and request owner 5, account 5 must load before the row is written. An
  // unchanged owner is not loaded again.
  if (OwnerID != stored.OwnerID) {
    auto [owner, owner_err] = GetUserByID(OwnerID);
    Owner = std::move(owner);
    if (owner_err) return owner_err;
  }
  return db::Query().ID(stored.ID).Update(*this);
}

Error Namespace::Delete() {
  if (Error err = GetNamespaceByID(ID).err) return err;
  if (Error err = db::Query().ID(ID).Delete<Namespace>()) return err;
  auto [lists, err] = GetListsByNamespaceID(ID);
  if (err) return err;
  // Tasks are found only through these list ids. They go before the lists, so a failed task
  // deletion leaves the list rows in place.
  std::vector<int64_t> ids;
  if (lists)
    for (const List& l : *lists) ids.push_back(l.ID);
  // An empty IN list matches no row.
  if (Error e = db::Query().In(&ListTask::ListID, ids).Delete<ListTask>()) return e;
  return db::Query().In(&List::ID, ids).Delete<List>();
}

}  // namespace orbisca::models
