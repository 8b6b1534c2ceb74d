// Operations on a single team beyond its CRUDable members (records.h).
//
// A loaded team is completed with its creator and members. The storage layer runs that as
// the record's AfterLoad hook when Team declares one; until it does, the loaders of teams
// (GetTeamByID, the team listing, the team-share listings) call CompleteLoadedTeam
// themselves, which does nothing when the hook exists, so a team is never completed twice.
#pragma once

#include <cstdint>
#include <utility>

#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The stored team with its creator and members. ErrTeamDoesNotExist with the id for an id
// below 1 (no query) or a missing row; a storage error unchanged. On failure the Team is empty.
Result<Team> GetTeamByID(int64_t id);

// Fills CreatedBy (the empty User when the account is gone) and Members (the accounts
// joined with their admin flags, in the database's order; left null when there are none).
// Errors are dropped: the team keeps what the steps left in it. Two queries.
void CompleteTeam(Team& team);

// CompleteTeam, unless the storage layer already ran it as Team's AfterLoad hook.
void CompleteLoadedTeam(Team& team);

}  // namespace orbisca::models
