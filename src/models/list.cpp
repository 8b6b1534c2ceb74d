/*
 * Reads, writes and deletes single lists. ReadOne, Update and Delete begin with GetSimpleByID, so
 * a missing list stops them before they do more. Create and Update meet in CreateOrUpdateList,
 * which ends in ReadOne, so after success the caller's record holds the stored row with its owner
 * and tasks.
 */
#include "models/list.h"

#include <algorithm>

#include "db/query.h"
#include "models/errors.h"
#include "models/namespace.h"
#include "models/user.h"

namespace orbisca::models {

Error GetSimpleByID(List& list) {
  if (list.ID < 1) return Error::Of(ErrListDoesNotExist(list.ID));
  // The reset below wipes the ID too, so the query needs this copy.
  const int64_t id = list.ID;
  list = List();
  auto [found, err] = db::Query().Where("id = ?", id).Get(list);
  if (err) return err;
  if (!found) return Error::Of(ErrListDoesNotExist(list.ID));
  return {};
}

Result<std::optional<std::vector<ListTask>>> GetTasksByListID(int64_t list_id) {
  // Filled in place: g++ 12 misreads a moved-in optional vector as uninitialised.
  Result<std::optional<std::vector<ListTask>>> out;
  auto found = db::Query().Where("list_id = ?", list_id).Find<ListTask>();
  out.err = found.err;
  std::vector<ListTask>& tasks = out.value.emplace();
  tasks.swap(found.value);
  if (out.err || tasks.empty()) {
    out.value.reset();
    return out;
  }

  // Distinct creators only: tasks by 4, 4 and 7 give {4, 7}.
  std::vector<int64_t> creator_ids;
  for (const ListTask& t : tasks)
    if (std::find(creator_ids.begin(), creator_ids.end(), t.CreatedByID) == creator_ids.end())
      creator_ids.push_back(t.CreatedByID);
  auto [users, uerr] = db::Query().In(&User::ID, creator_ids).Find<User>();
  out.err = uerr;
  if (out.err) return out;

  // No task carries a creator's hash; cleared once per creator, it is not copied per task.
  for (User& u : users) u.Password.clear();
  for (ListTask& t : tasks) {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.ID == t.CreatedByID; });
    if (it != users.end()) t.CreatedBy = *it;
  }
  return out;
}

Error CreateOrUpdateList(List& list) {
  if (list.Title.empty()) return Error::Of(ErrListTitleCannotBeEmpty());
  // A NamespaceID of 0 skips the check; in an update it is an empty field and leaves the stored
  // one.
  if (list.NamespaceID != 0)
    if (Error err = GetNamespaceByID(list.NamespaceID).err) return err;
  Error err = list.ID != 0 ? db::Query().ID(list.ID).Update(list) : db::Query().Insert(list);
  if (err) return err;
  return list.ReadOne();
}

Error List::ReadOne() {
  if (Error err = GetSimpleByID(*this)) return err;
  auto [tasks, err] = GetTasksByListID(ID);
  Tasks = std::move(tasks);
  if (err) return err;
  auto [owner, owner_err] = GetUserByID(OwnerID);
  Owner = std::move(owner);
  return owner_err;
}

Error List::Create(const User& actor) {
  auto [account, err] = GetUserByID(actor.ID);
  if (err) return err;
  // Neither an id nor an owner sent by the client is used.
  OwnerID = account.ID;
  Owner.ID = account.ID;
  // An ID of 0 selects the insert branch of CreateOrUpdateList.
  ID = 0;
  return CreateOrUpdateList(*this);
}

Error List::Update() {
  // Looked up in a second record, because GetSimpleByID would overwrite the new values in this
  // one. An ID of 0 fails here, so an update never turns into an insert.
  List stored;
  stored.ID = ID;
  if (Error err = GetSimpleByID(stored)) return err;
  return CreateOrUpdateList(*this);
}

Error List::Delete() {
  if (Error err = GetSimpleByID(*this)) return err;
  if (Error err = db::Query().ID(ID).Delete<List>()) return err;
  return db::Query().Where("list_id = ?", ID).Delete<ListTask>();
}

}  // namespace orbisca::models
