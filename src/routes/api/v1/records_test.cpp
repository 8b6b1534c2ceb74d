/*
 * Runs the shared rule check over the descriptors of both records and expects two entries to have
 * been collected.
 */
#include "routes/api/v1/records.h"

#include <gtest/gtest.h>

#include "db/test_rules.h"

namespace orbisca::routes::api::v1 {
namespace {

TEST(AccountRecords, EveryRuleParses) {
  std::vector<const db::Descriptor*> seen;
  for (auto describe : {&Token::Describe, &UserPassword::Describe}) db::testing::ExpectRulesParse(describe, seen);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace orbisca::routes::api::v1
