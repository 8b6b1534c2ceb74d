// The listings of what a user reaches through ownership or shares: lists, tasks and
// namespaces (the ReadAll members of List, ListTask and Namespace), and their helpers.
//
// A listing asks no rights check: the conditions of its queries decide what the user
// sees. Each costs a fixed number of statements whatever its size; the details of many
// records are read with one query of identifiers each and joined in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/records.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The bare rows of the lists the user reaches (Owner and Tasks not filled), each once,
// whose title is LIKE "%search%"; the page counts lists (a negative page reads all).
// ErrUserDoesNotExist when the user's account is gone.
Result<std::vector<List>> getRawListsForUser(const std::string& search, const User& user, int64_t page);

// Fills Owner and Tasks of the given lists in place with one query for each. A list
// without tasks keeps Tasks null; an owner that is not found stays the empty record.
Error AddListDetails(std::vector<List>& lists);

// The tasks of the page's lists of the user (the search never filters the lists) whose
// text is LIKE "%search%", latest due date first. CreatedBy is not loaded.
Result<std::vector<ListTask>> GetTasksByUser(const std::string& search, const User& user, int64_t page);

}  // namespace orbisca::models
