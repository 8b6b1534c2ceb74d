// Paging and search helpers of the listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbisca::db {

struct LimitOffset {
  int64_t limit = 0;
  int64_t offset = 0;
};

// Limit and offset of a page: a page below 0 reads everything; otherwise the limit is
// service.pagecount (read at every call) and pages 0 and 1 are both the first page.
LimitOffset getLimitFromPageIndex(int64_t page);

// The LIKE argument of a search text. "%" and "_" inside it stay wildcards.
inline std::string SearchPattern(std::string_view s) { return "%" + std::string(s) + "%"; }

}  // namespace orbisca::db
