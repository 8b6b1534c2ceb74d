/*
 * Page arithmetic for listings: with 20 rows a page, page 3 starts at offset 40.
 */
#include "db/paging.h"

#include "config/config.h"

namespace orbisca::db {

LimitOffset getLimitFromPageIndex(int64_t page) {
  if (page < 0) return {0, 0};
  const int64_t limit = config::GetInt("service.pagecount");
  return {limit, limit * (page - 1)};
}

}  // namespace orbisca::db
