#include "models/task.h"

#include "db/descriptor.h"
#include "db/query.h"
#include "log/log.h"
#include "models/errors.h"
#include "models/list.h"
#include "models/user.h"

namespace orbisca::models {
namespace {

// Copies every non-empty field of src over dst (a number other than 0, true, a text of
// at least one character, a filled list), into nested records field by field. Written
// here because no library merges described records; the descriptor names every field.
void MergeNonEmpty(const db::Descriptor& d, void* dst, const void* src) {
  for (const db::Field& f : d.fields) {
    switch (f.kind) {
      case db::FieldKind::Int:
        if (f.AsInt(src) != 0) f.AsInt(dst) = f.AsInt(src);
        break;
      case db::FieldKind::Bool:
        if (f.AsBool(src)) f.AsBool(dst) = true;
        break;
      case db::FieldKind::Text:
        if (!f.AsText(src).empty()) f.AsText(dst) = f.AsText(src);
        break;
      case db::FieldKind::Record: MergeNonEmpty(*f.nested(), f.Nested(dst), f.Nested(src)); break;
      case db::FieldKind::RecordList: {
        const void* from = f.Nested(src);
        if (f.list->size(from) == 0) break;
        f.list->set_empty(f.Nested(dst));
        const db::Descriptor& e = *f.nested();
        for (size_t i = 0; i < f.list->size(from); ++i) {
          e.copy(f.list->append(f.Nested(dst)), f.list->at(const_cast<void*>(from), i));
        }
        break;
      }
    }
  }
}

// Whether the user may write to the stored list of that id. An error of loading the list
// is not looked at: a list that cannot be loaded has no owner and no shares. The check
// reads only the list's own row (id, owner, namespace), so its tasks and owner are not
// loaded: that would cost every task write a read of the whole list.
bool CanWriteList(int64_t list_id, const User& actor) {
  List list;
  list.ID = list_id;
  (void)GetSimpleByID(list);
  return list.CanWrite(actor);
}

}  // namespace

Result<ListTask> GetListTaskByID(int64_t id) {
  if (id < 1) return {ListTask(), Error::Of(ErrListTaskDoesNotExist(id))};
  ListTask task;
  auto [found, err] = db::Query().ID(id).Get(task);
  if (err) return {ListTask(), err};
  if (!found) return {ListTask(), Error::Of(ErrListTaskDoesNotExist(id))};
  auto [creator, cerr] = GetUserByID(task.CreatedByID);
  if (cerr) return {std::move(task), cerr};
  task.CreatedBy = std::move(creator);
  return {std::move(task), {}};
}

Error ListTask::Create(const User& actor) {
  ID = 0;  // never the client's
  if (Text.empty()) return Error::Of(ErrListTaskCannotBeEmpty());
  List list;
  list.ID = ListID;
  if (Error err = GetSimpleByID(list)) return err;
  auto [account, err] = GetUserByID(actor.ID);
  if (err) return err;
  // The creator is the acting user's stored account, whatever the request named.
  CreatedByID = account.ID;
  CreatedBy = std::move(account);
  return db::Query().Insert(*this);
}

Error ListTask::Update() {
  auto [merged, err] = GetListTaskByID(ID);
  if (err) return err;
  MergeNonEmpty(Describe(), &merged, this);
  // Done always takes the request's value: false is not "empty" here.
  if (!Done) merged.Done = false;
  // The write stamps "updated" in the record it is given; the answer keeps the stored
  // "created" and "updated", so the write gets a copy. A task keeps its list and its creator.
  ListTask written = merged;
  err = db::Query().ID(ID).Omit(&ListTask::CreatedByID, &ListTask::ListID).Update(written);
  *this = std::move(merged);
  return err;
}

Error ListTask::Delete() {
  if (Error err = GetListTaskByID(ID).err) return err;
  return db::Query().ID(ID).Delete<ListTask>();
}

bool ListTask::CanCreate(const User& actor) { return CanWriteList(ListID, actor); }

// The rights on a task are those on its stored list, not on the list the request names.
bool ListTask::CanUpdate(const User& actor) {
  auto [stored, err] = GetListTaskByID(ID);
  if (err) {
    LOG_ERROR("Error occurred during CanUpdate for ListTask: %s", err);
    return false;
  }
  return CanWriteList(stored.ListID, actor);
}

bool ListTask::CanDelete(const User& actor) {
  auto [stored, err] = GetListTaskByID(ID);
  if (err) {
    LOG_ERROR("Error occurred during CanDelete for ListTask: %s", err);
    return false;
  }
  return CanWriteList(stored.ListID, actor);
}

}  // namespace orbisca::models
