// Operations on a single namespace beyond its CRUDable members (records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The namespace with that id, its Owner filled from the stored account.
// ErrNamespaceDoesNotExist for an id below 1 (no query) or a missing row; ErrUserDoesNotExist,
// together with the loaded namespace, when the owner's account is gone.
Result<Namespace> GetNamespaceByID(int64_t id);

// The stored lists of a namespace (Owner and Tasks not filled), in the database's order;
// nullopt (JSON null) when there are none. Tests neither that the namespace exists nor any right.
Result<std::optional<std::vector<List>>> GetListsByNamespaceID(int64_t namespace_id);

}  // namespace orbisca::models
