// Shares of a list (TeamList) or a namespace (TeamNamespace) with a team, which give every
// member the share's level. Only who holds admin right on the object manages them, for any
// team and at every level, whether or not he belongs to that team.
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
#include "models/team.h"

namespace orbisca::models {
namespace {

// What differs between the two kinds.
template <class Share>
struct TeamShare;

// kTable and kObjectColumn are pasted into SQL text, while ids are bound to placeholders, so these
// names must stay constants. The templates below reach a kind through this struct alone: another
// kind needs a specialization with the same members.
template <>
struct TeamShare<TeamList> {
  using Object = List;
  static constexpr std::string_view kName = "TeamList";
  static constexpr std::string_view kTable = "team_list";
  static constexpr std::string_view kObjectColumn = "list_id";
  static int64_t ObjectID(const TeamList& s) { return s.ListID; }
  static Result<List> Load(int64_t id) {
    List l;
    l.ID = id;
    Error err = GetSimpleByID(l);
    return {std::move(l), err};
  }
  static Error AlreadyHasAccess(const TeamList& s) { return Error::Of(ErrTeamAlreadyHasAccess(s.TeamID, s.ListID)); }
  // Takes the object's id first and the team's second, the reverse of AlreadyHasAccess; both are
  // plain ids, so check the order when editing.
  static Error NoShare(const TeamList& s) { return Error::Of(ErrTeamDoesNotHaveAccessToList(s.ListID, s.TeamID)); }
  static Error NoReadAccess(const List& l, const User& actor) {
    return Error::Of(ErrNeedToHaveListReadAccess(l.ID, actor.ID));
  }
};

template <>
struct TeamShare<TeamNamespace> {
  using Object = Namespace;
  static constexpr std::string_view kName = "TeamNamespace";
  static constexpr std::string_view kTable = "team_namespaces";
  static constexpr std::string_view kObjectColumn = "namespace_id";
  static int64_t ObjectID(const TeamNamespace& s) { return s.NamespaceID; }
  static Result<Namespace> Load(int64_t id) { return GetNamespaceByID(id); }
  static Error AlreadyHasAccess(const TeamNamespace& s) {
    return Error::Of(ErrTeamAlreadyHasAccess(s.TeamID, s.NamespaceID));
  }
  static Error NoShare(const TeamNamespace& s) {
    return Error::Of(ErrTeamDoesNotHaveAccessToNamespace(s.NamespaceID, s.TeamID));
  }
  static Error NoReadAccess(const Namespace& n, const User& actor) {
    return Error::Of(ErrNeedToHaveNamespaceReadAccess(n.ID, actor.ID));
  }
};

std::string Eq(std::string_view column) { return std::string(column) + " = ?"; }

// Runs ahead of the queries in CreateShare and UpdateShare, so a level such as 3 or -1 never
// reaches a row. The error carries the refused value.
Error TestLevel(TeamRight right) {
  if (right != TeamRightRead && right != TeamRightWrite && right != TeamRightAdmin)
    return Error::Of(ErrInvalidTeamRight(right));
  return {};
}

// The first failing test decides the error: level, team, object, then duplicate. A level of 3 for
// an unknown team is thus reported as a bad level. The share is passed by non-const reference
// because a successful insert leaves its id and time stamps in it.
template <class Share>
Error CreateShare(Share& s) {
  using K = TeamShare<Share>;
  if (Error err = TestLevel(s.Right)) return err;
  if (Error err = GetTeamByID(s.TeamID).err) return err;
  if (Error err = K::Load(K::ObjectID(s)).err) return err;
  // No unique index covers the pair: this test is the only guard against a second row.
  auto [exists, err] =
      db::Query().Where("team_id = ?", s.TeamID).And(Eq(K::kObjectColumn), K::ObjectID(s)).template Exist<Share>();
  if (err) return err;
  // The level plays no part: a team stored at read and offered admin is refused here, and changes
  // level through UpdateShare.
  if (exists) return K::AlreadyHasAccess(s);
  return db::Query().Insert(s);
}

// Only the object's id is taken from s, so a share with team 0 and level 0 will do as a probe. The
// object is loaded and the read right tested before any team is queried.
template <class Share>
Result<Listing> ReadShares(const Share& s, const std::string& search, const User& actor, int64_t page) {
  using K = TeamShare<Share>;
  auto [object, err] = K::Load(K::ObjectID(s));
  if (err) return {Listing(), err};
  if (!object.CanRead(actor)) return {Listing(), K::NoReadAccess(object, actor)};
  const std::string table(K::kTable);
  // The team's "id", "created" and "updated", the share's level.
  db::Query q;
  // Both tables have columns of the same names, so the share adds just its level; for a list that
  // is team_list plus the quoted column name, as RIGHT is an SQL keyword.
  q.Select("teams.*, " + table + "." + db::Quote("right"))
      .Table("teams")
      .Join("INNER", table, "team_id = teams.id")
      .Where(table + "." + Eq(K::kObjectColumn), K::ObjectID(s))
      .And("teams.name LIKE ?", db::SearchPattern(search))
      .Page(page);
  auto [rows, ferr] = q.Find<TeamWithRight>();
  if (!ferr)
    for (TeamWithRight& row : rows) CompleteLoadedTeam(row.Team);
  return {Listing::Of<TeamWithRight>(std::move(rows)), ferr};
}

// Looks up neither team nor object. Cols names the level as the one field to take from the share,
// so an ID set in s does not land in the row.
template <class Share>
Error UpdateShare(Share& s) {
  using K = TeamShare<Share>;
  if (Error err = TestLevel(s.Right)) return err;
  // Every row of the pair; none is no error.
  return db::Query()
      .Where(std::string(K::kObjectColumn) + " = ? AND team_id = ?", K::ObjectID(s), s.TeamID)
      .Cols(&Share::Right)
      .Update(s);
}

template <class Share>
Error DeleteShare(const Share& s) {
  using K = TeamShare<Share>;
  // An unknown team gets its own error. The object is not loaded, so an unknown list or namespace
  // ends in NoShare like any pair without a row.
  if (Error err = GetTeamByID(s.TeamID).err) return err;
  auto [exists, err] =
      db::Query().Where("team_id = ? AND " + Eq(K::kObjectColumn), s.TeamID, K::ObjectID(s)).template Exist<Share>();
  if (err) return err;
  if (!exists) return K::NoShare(s);
  return db::Query().Where("team_id = ?", s.TeamID).And(Eq(K::kObjectColumn), K::ObjectID(s)).template Delete<Share>();
}

// The one check of the three routes: admin right on the object. Errors are logged and answer no.
template <class Share>
bool MayManage(const Share& s, const User& actor, std::string_view check) {
  using K = TeamShare<Share>;
  auto [object, err] = K::Load(K::ObjectID(s));
  if (err) {
    // For CanCreate on a list this gives "Error occurred during CanCreate for TeamList: %s", with
    // the error filled in for %s. The caller sees a plain false, so the log alone tells a failed
    // load from a missing right.
    const std::string format = "Error occurred during " + std::string(check) + " for " + std::string(K::kName) + ": %s";
    log::Logf(log::Level::Error, check, format, {err});
    return false;
  }
  // s.Right is not read: a read share takes admin right just like an admin share.
  return object.IsAdmin(actor);
}

}  // namespace

// ---------------------------------------------------------------- TeamList

Error TeamList::Create(const User&) { return CreateShare(*this); }
Result<Listing> TeamList::ReadAll(const std::string& search, const User& actor, int64_t page) {
  return ReadShares(*this, search, actor, page);
}
Error TeamList::Update() { return UpdateShare(*this); }
Error TeamList::Delete() { return DeleteShare(*this); }
// Create, Update and Delete test no rights themselves, so a caller has to ask the matching check
// first; ReadAll tests the actor on its own.
bool TeamList::CanCreate(const User& actor) { return MayManage(*this, actor, "CanCreate"); }
bool TeamList::CanUpdate(const User& actor) { return MayManage(*this, actor, "CanUpdate"); }
bool TeamList::CanDelete(const User& actor) { return MayManage(*this, actor, "CanDelete"); }

// ---------------------------------------------------------------- TeamNamespace

Error TeamNamespace::Create(const User&) { return CreateShare(*this); }
Result<Listing> TeamNamespace::ReadAll(const std::string& search, const User& actor, int64_t page) {
  return ReadShares(*this, search, actor, page);
}
Error TeamNamespace::Update() { return UpdateShare(*this); }
Error TeamNamespace::Delete() { return DeleteShare(*this); }
bool TeamNamespace::CanCreate(const User& actor) { return MayManage(*this, actor, "CanCreate"); }
bool TeamNamespace::CanUpdate(const User& actor) { return MayManage(*this, actor, "CanUpdate"); }
bool TeamNamespace::CanDelete(const User& actor) { return MayManage(*this, actor, "CanDelete"); }

}  // namespace orbisca::models
