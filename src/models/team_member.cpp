// Team memberships. Only an admin member adds or removes members; a team keeps at least
// one membership row. No operation changes a member's admin flag.
#include "db/query.h"
#include "log/log.h"
#include "models/errors.h"
#include "models/records.h"
#include "models/team.h"
#include "models/user.h"

namespace orbisca::models {

Error TeamMember::Create(const User&) {
  if (Error err = GetTeamByID(TeamID).err) return err;
  if (Error err = GetUserByID(UserID).err) return err;
  // No unique index covers the pair: this test is the only guard against a second row.
  TeamMember existing;
  auto [found, err] = db::Query().Where("team_id = ? AND user_id = ?", TeamID, UserID).Get(existing);
  if (err) return err;
  if (found) return Error::Of(ErrUserIsMemberOfTeam(TeamID, UserID));
  return db::Query().Insert(*this);
}

Error TeamMember::Delete() {
  auto [count, err] = db::Query().Where("team_id = ?", TeamID).Count<TeamMember>();
  if (err) return err;
  // Counts memberships only: whoever is named, the last one stays.
  if (count == 1) return Error::Of(ErrCannotDeleteLastTeamMember(TeamID, UserID));
  return db::Query().Where("team_id = ? AND user_id = ?", TeamID, UserID).Delete<TeamMember>();
}

bool TeamMember::IsAdmin(const User& actor) {
  TeamMember row;
  auto [found, err] = db::Query().Where("user_id = ? AND team_id = ? AND admin = ?", actor.ID, TeamID, true).Get(row);
  if (err) {
    LOG_ERROR("Error occurred during IsAdmin for TeamMember: %s", err);
    return false;
  }
  return found;
}

bool TeamMember::CanCreate(const User& actor) { return IsAdmin(actor); }

bool TeamMember::CanDelete(const User& actor) { return IsAdmin(actor); }

}  // namespace orbisca::models
