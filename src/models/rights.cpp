// The rights checks of lists and namespaces. A user holds a right on a list through owning
// it or its namespace, a user share of either, or a team share of either with a team he is a
// member of; a share of a level passes the checks of every lower level. A check never
// reports an error: what it meets is logged and counts as no.
#include "db/query.h"
#include "log/log.h"
#include "models/list.h"
#include "models/namespace.h"
#include "models/records.h"

namespace orbisca::models {
namespace {

// A user share of the list or of its namespace at exactly that level, or ownership of the
// namespace. The list's own owner is not covered (IsAdmin tests that first).
bool checkListUserRight(const List& l, const User& u, UserRight right) {
  auto [exists, err] =
      db::Query()
          .Select("l.*")
          .Table("list", "l")
          .Join("LEFT", "users_namespace", "un", "un.namespace_id = l.namespace_id")
          .Join("LEFT", "users_list", "ul", "ul.list_id = l.id")
          .Join("LEFT", "namespaces", "n", "n.id = l.namespace_id")
          .Where(
              "((ul.user_id = ? AND ul.right = ?) OR (un.user_id = ? AND un.right = ?) OR n.owner_id = ?)AND l.id = ?",
              u.ID, right, u.ID, right, u.ID, l.ID)
          .Exist();
  if (err) {
    LOG_ERROR("Error occurred during checkListUserRight for List: %s", err);
    return false;
  }
  return exists;
}

// A team share of the list or of its namespace at exactly that level, with a team of the user.
bool checkListTeamRight(const List& l, const User& u, TeamRight right) {
  auto [exists, err] =
      db::Query()
          .Select("l.*")
          .Table("list", "l")
          .Join("LEFT", "team_namespaces", "tn", " l.namespace_id = tn.namespace_id")
          .Join("LEFT", "team_members", "tm", "tm.team_id = tn.team_id")
          .Join("LEFT", "team_list", "tl", "l.id = tl.list_id")
          .Join("LEFT", "team_members", "tm2", "tm2.team_id = tl.team_id")
          .Where("((tm.user_id = ? AND tn.right = ?) OR (tm2.user_id = ? AND tl.right = ?)) AND l.id = ?", u.ID, right,
                 u.ID, right, l.ID)
          .Exist();
  if (err) {
    LOG_ERROR("Error occurred during checkListTeamRight for List: %s", err);
    return false;
  }
  return exists;
}

// Ownership of the namespace, or a user share of it at exactly that level.
bool checkUserRights(const Namespace& n, const User& u, UserRight right) {
  auto [exists, err] = db::Query()
                           .Select("namespaces.*")
                           .Table("namespaces")
                           .Join("LEFT", "users_namespace", "users_namespace.namespace_id = namespaces.id")
                           .Where(
                               "namespaces.id = ? AND (namespaces.owner_id = ? OR (users_namespace.user_id = ? AND "
                               "users_namespace.right = ?))",
                               n.ID, u.ID, u.ID, right)
                           .Exist();
  if (err) {
    LOG_ERROR("Error occurred during checkUserRights for Namespace: %s, UserRight: %d", err, right);
    return false;
  }
  return exists;
}

// Ownership of the namespace, or a team share of it at exactly that level with a team of the user.
bool checkTeamRights(const Namespace& n, const User& u, TeamRight right) {
  auto [exists, err] = db::Query()
                           .Select("namespaces.*")
                           .Table("namespaces")
                           .Join("LEFT", "team_namespaces", "team_namespaces.namespace_id = namespaces.id")
                           .Join("LEFT", "team_members", "team_members.team_id = team_namespaces.team_id")
                           .Where(
                               "namespaces.id = ? AND ((team_members.user_id = ? AND team_namespaces.right = ?) OR "
                               "namespaces.owner_id = ?)",
                               n.ID, u.ID, right, u.ID)
                           .Exist();
  if (err) {
    LOG_ERROR("Error occurred during checkTeamRights for Namespace: %s, TeamRight: %d", err, right);
    return false;
  }
  return exists;
}

}  // namespace

// ---------------------------------------------------------------- List

bool List::IsAdmin(const User& u) {
  return OwnerID == u.ID || checkListUserRight(*this, u, UserRightAdmin) ||
         checkListTeamRight(*this, u, TeamRightAdmin);
}

bool List::CanWrite(const User& u) {
  return IsAdmin(u) || checkListUserRight(*this, u, UserRightWrite) || checkListTeamRight(*this, u, TeamRightWrite);
}

bool List::CanRead(const User& u) {
  return CanWrite(u) || checkListUserRight(*this, u, UserRightRead) || checkListTeamRight(*this, u, TeamRightRead);
}

// The receiver keeps the request's values; the check runs on the stored list.
bool List::CanUpdate(const User& u) {
  List stored;
  stored.ID = ID;
  if (Error err = GetSimpleByID(stored)) {
    LOG_ERROR("Error occurred during CanUpdate for List: %s", err);
    return false;
  }
  return stored.CanWrite(u);
}

bool List::CanDelete(const User& u) {
  List stored;
  stored.ID = ID;
  if (Error err = GetSimpleByID(stored)) {
    LOG_ERROR("Error occurred during CanDelete for List: %s", err);
    return false;
  }
  return stored.IsAdmin(u);
}

// A namespace that cannot be loaded has no owner and no shares, so the answer is no.
bool List::CanCreate(const User& u) {
  Namespace ns = GetNamespaceByID(NamespaceID).value;
  return ns.CanWrite(u);
}

// ---------------------------------------------------------------- Namespace

bool Namespace::IsAdmin(const User& u) {
  return Owner.ID == u.ID || checkUserRights(*this, u, UserRightAdmin) || checkTeamRights(*this, u, TeamRightAdmin);
}

bool Namespace::CanWrite(const User& u) {
  return IsAdmin(u) || checkUserRights(*this, u, UserRightWrite) || checkTeamRights(*this, u, TeamRightWrite);
}

bool Namespace::CanRead(const User& u) {
  return CanWrite(u) || checkUserRights(*this, u, UserRightRead) || checkTeamRights(*this, u, TeamRightRead);
}

bool Namespace::CanUpdate(const User& u) {
  auto [stored, err] = GetNamespaceByID(ID);
  if (err) {
    LOG_ERROR("Error occurred during CanUpdate for Namespace: %s", err);
    return false;
  }
  return stored.IsAdmin(u);
}

bool Namespace::CanDelete(const User& u) {
  auto [stored, err] = GetNamespaceByID(ID);
  if (err) {
    LOG_ERROR("Error occurred during CanDelete for Namespace: %s", err);
    return false;
  }
  return stored.IsAdmin(u);
}

// Every user may create namespaces.
bool Namespace::CanCreate(const User&) { return true; }

}  // namespace orbisca::models
