// Shares of a list (ListUser) or a namespace (NamespaceUser) with one user. Whoever may
// write to the object manages its read and write shares; admin shares take admin right on
// the object: granting or updating to admin, and changing or removing a share stored at
// admin. So nobody grants more than he holds, and a write holder cannot raise his own share.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/query.h"
#include "log/log.h"
#include "models/errors.h"
#include "models/list.h"
#include "models/namespace.h"
#include "models/records.h"
#include "models/user.h"

namespace orbisca::models {
namespace {

// What differs between the two kinds.
template <class Share>
struct UserShare;

template <>
struct UserShare<ListUser> {
  using Object = List;
  static constexpr std::string_view kName = "ListUser";
  static constexpr std::string_view kTable = "users_list";
  static constexpr std::string_view kObjectColumn = "list_id";
  static int64_t ObjectID(const ListUser& s) { return s.ListID; }
  static Result<List> Load(int64_t id) {
    List l;
    l.ID = id;
    Error err = GetSimpleByID(l);
    return {std::move(l), err};
  }
  static Error AlreadyHasAccess(const ListUser& s) { return Error::Of(ErrUserAlreadyHasAccess(s.UserID, s.ListID)); }
  static Error NoShare(const ListUser& s) { return Error::Of(ErrUserDoesNotHaveAccessToList(s.ListID, s.UserID)); }
  static Error NoReadAccess() { return Error::Of(ErrNeedToHaveListReadAccess(0, 0)); }
};

template <>
struct UserShare<NamespaceUser> {
  using Object = Namespace;
  static constexpr std::string_view kName = "NamespaceUser";
  static constexpr std::string_view kTable = "users_namespace";
  static constexpr std::string_view kObjectColumn = "namespace_id";
  static int64_t ObjectID(const NamespaceUser& s) { return s.NamespaceID; }
  static Result<Namespace> Load(int64_t id) { return GetNamespaceByID(id); }
  static Error AlreadyHasAccess(const NamespaceUser& s) {
    return Error::Of(ErrUserAlreadyHasNamespaceAccess(s.UserID, s.NamespaceID));
  }
  static Error NoShare(const NamespaceUser& s) {
    return Error::Of(ErrUserDoesNotHaveAccessToNamespace(s.NamespaceID, s.UserID));
  }
  static Error NoReadAccess() { return Error::Of(ErrNeedToHaveNamespaceReadAccess(0, 0)); }
};

std::string Cond(std::string_view a, std::string_view b) {
  return std::string(a) + " = ? AND " + std::string(b) + " = ?";
}

Error TestLevel(UserRight right) {
  if (right != UserRightRead && right != UserRightWrite && right != UserRightAdmin)
    return Error::Of(ErrInvalidUserRight(right));
  return {};
}

template <class Share>
Error CreateShare(Share& s) {
  using K = UserShare<Share>;
  if (Error err = TestLevel(s.Right)) return err;
  auto [object, err] = K::Load(K::ObjectID(s));
  if (err) return err;
  if (Error uerr = GetUserByID(s.UserID).err) return uerr;
  if (object.OwnerID == s.UserID) return K::AlreadyHasAccess(s);
  // No unique index covers the pair: this test is the only guard against a second row.
  auto [exists, derr] =
      db::Query().Where(Cond(K::kObjectColumn, "user_id"), K::ObjectID(s), s.UserID).template Exist<Share>();
  if (derr) return derr;
  if (exists) return K::AlreadyHasAccess(s);
  return db::Query().Insert(s);
}

template <class Share>
Result<Listing> ReadShares(const Share& s, const std::string& search, const User& actor, int64_t page) {
  using K = UserShare<Share>;
  auto [object, err] = K::Load(K::ObjectID(s));
  if (err) return {Listing(), err};
  if (!object.CanRead(actor)) return {Listing(), K::NoReadAccess()};
  const std::string table(K::kTable);
  // The account's "id", "created" and "updated", the share's level.
  db::Query q;
  q.Select("users.*, " + table + "." + db::Quote("right"))
      .Table("users")
      .Join("INNER", table, "user_id = users.id")
      .Where(table + "." + std::string(K::kObjectColumn) + " = ?", K::ObjectID(s))
      .And("users.username LIKE ?", db::SearchPattern(search))
      .Page(page);
  auto [rows, ferr] = q.Find<UserWithRight>();
  return {Listing::Of<UserWithRight>(std::move(rows)), ferr};
}

template <class Share>
Error UpdateShare(Share& s) {
  using K = UserShare<Share>;
  if (Error err = TestLevel(s.Right)) return err;
  // Every row of the pair; none is no error.
  return db::Query().Where(Cond(K::kObjectColumn, "user_id"), K::ObjectID(s), s.UserID).Cols(&Share::Right).Update(s);
}

template <class Share>
Error DeleteShare(const Share& s) {
  using K = UserShare<Share>;
  if (Error err = GetUserByID(s.UserID).err) return err;
  const std::string cond = Cond("user_id", K::kObjectColumn);
  auto [exists, err] = db::Query().Where(cond, s.UserID, K::ObjectID(s)).template Exist<Share>();
  if (err) return err;
  if (!exists) return K::NoShare(s);
  return db::Query().Where(cond, s.UserID, K::ObjectID(s)).template Delete<Share>();
}

// Whether the pair of the share has a row stored at the admin level.
template <class Share>
db::Result<bool> StoredAtAdmin(const Share& s) {
  using K = UserShare<Share>;
  auto [exists, err] = db::Query()
                           .Where(Cond(K::kObjectColumn, "user_id"), K::ObjectID(s), s.UserID)
                           .And(db::Quote("right") + " = ?", UserRightAdmin)
                           .template Exist<Share>();
  return {exists, err};
}

enum class Step { Create, Update, Delete };

// The one check of the three routes: write right on the object, admin right where an admin
// share is granted, changed or removed. Errors are logged and answer no.
template <class Share>
bool MayManage(const Share& s, const User& actor, Step step) {
  using K = UserShare<Share>;
  const std::string_view check = step == Step::Create ? "CanCreate" : step == Step::Update ? "CanUpdate" : "CanDelete";
  const std::string format = "Error occurred during " + std::string(check) + " for " + std::string(K::kName) + ": %s";
  auto [object, err] = K::Load(K::ObjectID(s));
  if (err) {
    log::Logf(log::Level::Error, check, format, {err});
    return false;
  }
  bool needs_admin = step != Step::Delete && s.Right == UserRightAdmin;
  if (!needs_admin && step != Step::Create) {
    auto [admin_share, serr] = StoredAtAdmin(s);
    if (serr) {
      log::Logf(log::Level::Error, check, format, {serr});
      return false;
    }
    needs_admin = admin_share;
  }
  return needs_admin ? object.IsAdmin(actor) : object.CanWrite(actor);
}

}  // namespace

// ---------------------------------------------------------------- ListUser

Error ListUser::Create(const User&) { return CreateShare(*this); }
Result<Listing> ListUser::ReadAll(const std::string& search, const User& actor, int64_t page) {
  return ReadShares(*this, search, actor, page);
}
Error ListUser::Update() { return UpdateShare(*this); }
Error ListUser::Delete() { return DeleteShare(*this); }
bool ListUser::CanCreate(const User& actor) { return MayManage(*this, actor, Step::Create); }
bool ListUser::CanUpdate(const User& actor) { return MayManage(*this, actor, Step::Update); }
bool ListUser::CanDelete(const User& actor) { return MayManage(*this, actor, Step::Delete); }

// ---------------------------------------------------------------- NamespaceUser

// The path's namespace id lands in ID too; a new share always takes a new id.
Error NamespaceUser::Create(const User&) {
  ID = 0;
  return CreateShare(*this);
}
Result<Listing> NamespaceUser::ReadAll(const std::string& search, const User& actor, int64_t page) {
  return ReadShares(*this, search, actor, page);
}
Error NamespaceUser::Update() { return UpdateShare(*this); }
Error NamespaceUser::Delete() { return DeleteShare(*this); }
bool NamespaceUser::CanCreate(const User& actor) { return MayManage(*this, actor, Step::Create); }
bool NamespaceUser::CanUpdate(const User& actor) { return MayManage(*this, actor, Step::Update); }
bool NamespaceUser::CanDelete(const User& actor) { return MayManage(*this, actor, Step::Delete); }

}  // namespace orbisca::models
