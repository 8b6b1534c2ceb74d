// Teams: a named group of users. Every member may read the team; only admin members may
// change or delete it. Deleting a team removes its memberships and its shares, never the
// shared lists and namespaces.
#include "models/team.h"

#include <string>
#include <string_view>
#include <vector>

#include "db/query.h"
#include "log/log.h"
#include "models/errors.h"
#include "models/user.h"

namespace orbisca::models {

Result<Team> GetTeamByID(int64_t id) {
  if (id < 1) return {Team(), Error::Of(ErrTeamDoesNotExist(id))};
  Team team;
  auto [found, err] = db::Query().Where("id = ?", id).Get(team);
  if (err) return {Team(), err};
  if (!found) return {Team(), Error::Of(ErrTeamDoesNotExist(id))};
  CompleteLoadedTeam(team);
  return {std::move(team), {}};
}

void CompleteTeam(Team& team) {
  // Best effort like the members below: a load hook cannot fail, a missing creator stays empty.
  team.CreatedBy = GetUserByID(team.CreatedByID).value;
  // "id", "created" and "updated" of both tables: the first, the account's, fills the User.
  auto [members, err] = db::Query()
                            .Select("*")
                            .Table("users")
                            .Join("INNER", "team_members", "team_members.user_id = users.id")
                            .Where("team_id = ?", team.ID)
                            .Find<TeamUser>();
  if (!err && !members.empty()) team.Members = std::move(members);
}

void CompleteLoadedTeam(Team& team) {
  if (Team::Describe().after_load == nullptr) CompleteTeam(team);
}

Error Team::ReadOne() {
  auto [team, err] = GetTeamByID(ID);
  *this = std::move(team);
  return err;
}

Result<Listing> Team::ReadAll(const std::string& search, const User& actor, int64_t page) {
  auto [teams, err] = db::Query()
                          .Select("teams.*")
                          .Table("teams")
                          .Join("INNER", "team_members", "team_members.team_id = teams.id")
                          .Where("team_members.user_id = ?", actor.ID)
                          .Page(page)
                          .And("teams.name LIKE ?", db::SearchPattern(search))
                          .Find<Team>();
  if (!err)
    for (Team& t : teams) CompleteLoadedTeam(t);
  return {Listing::Of<Team>(std::move(teams)), err};
}

Error Team::Create(const User& actor) {
  if (Name.empty()) return Error::Of(ErrTeamNameCannotBeEmpty(0));
  // The acting account comes from the token and may be gone: the membership below would
  // refuse it after the team row was written.
  if (Error err = GetUserByID(actor.ID).err) return err;
  CreatedByID = actor.ID;
  CreatedBy = actor;
  if (Error err = db::Query().Insert(*this)) return err;
  // The creator is the first member, and an admin. Should this fail, the team stays memberless.
  TeamMember creator;
  creator.TeamID = ID;
  creator.UserID = actor.ID;
  creator.Admin = true;
  return creator.Create(actor);
}

Error Team::Update() {
  if (Name.empty()) return Error::Of(ErrTeamNameCannotBeEmpty(0));
  if (Error err = GetTeamByID(ID).err) return err;
  // The non-empty fields: an empty description keeps the stored one.
  if (Error err = db::Query().ID(ID).Update(*this)) return err;
  auto [team, err] = GetTeamByID(ID);
  *this = std::move(team);
  return err;
}

Error Team::Delete() {
  if (Error err = GetTeamByID(ID).err) return err;
  if (Error err = db::Query().ID(ID).Delete<Team>()) return err;
  if (Error err = db::Query().Where("team_id = ?", ID).Delete<TeamMember>()) return err;
  if (Error err = db::Query().Where("team_id = ?", ID).Delete<TeamNamespace>()) return err;
  return db::Query().Where("team_id = ?", ID).Delete<TeamList>();
}

namespace {

// Whether the actor has a membership row of the team, an admin one when admin_only.
// A storage error is logged with the given text and answers no.
bool IsMember(int64_t team_id, const User& actor, bool admin_only, std::string_view check,
              std::string_view error_format) {
  TeamMember row;
  db::Query q;
  q.Where("team_id = ?", team_id).And("user_id = ?", actor.ID);
  if (admin_only) q.And("admin = ?", true);
  auto [found, err] = q.Get(row);
  if (err) {
    log::Logf(log::Level::Error, check, error_format, {err});
    return false;
  }
  return found;
}

}  // namespace

// Any logged-in user may create a team.
bool Team::CanCreate(const User&) { return true; }

bool Team::CanRead(const User& actor) {
  return IsMember(ID, actor, false, "CanRead", "Error occurred during CanRead for Team: %s");
}

bool Team::CanUpdate(const User& actor) {
  return IsMember(ID, actor, true, "CanUpdate", "Error occurred during CanUpdate for Team: %s");
}

bool Team::IsAdmin(const User& actor) {
  return IsMember(ID, actor, true, "IsAdmin", "Error occurred during IsAdmin for Team: %s");
}

bool Team::CanDelete(const User& actor) { return IsAdmin(actor); }

}  // namespace orbisca::models
