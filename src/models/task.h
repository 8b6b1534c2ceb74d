// Operations on a single task beyond its CRUDable members (records.h).
#pragma once

#include <cstdint>
#include <utility>

#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The stored task with its creator in CreatedBy. ErrListTaskDoesNotExist with the id for
// an id below 1 (no query) or a missing row; the creator's lookup error (with the task as
// read) when the creator's account is gone.
Result<ListTask> GetListTaskByID(int64_t id);

}  // namespace orbisca::models
