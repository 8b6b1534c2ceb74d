// Operations on a single list beyond its CRUDable members (records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// Replaces the list with its stored row alone (Owner and Tasks empty); list.ID names it.
// ErrListDoesNotExist with the id for an id below 1 (no query, record untouched), with ID 0
// for a missing row.
Error GetSimpleByID(List& list);

// The tasks of a list with their creators (password cleared), in the database's order;
// nullopt (JSON null) when there are none. The creators are read with one query.
Result<std::optional<std::vector<ListTask>>> GetTasksByListID(int64_t list_id);

// The step shared by Create and Update: inserts the list when its ID is 0, else writes its
// non-empty fields over the row; then reads it back with ReadOne.
Error CreateOrUpdateList(List& list);

}  // namespace orbisca::models
