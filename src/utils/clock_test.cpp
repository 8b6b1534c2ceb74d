/*
 * Checks that nested clock scopes shadow and restore one another, ending with the system clock.
 */
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace orbisca::utils {
namespace {

TEST(Clock, ScopedClocksNestAndRestore) {
  const int64_t before = std::time(nullptr);
  EXPECT_GE(UnixNow(), before);
  EXPECT_LE(UnixNow(), std::time(nullptr));
  {
    FixedClock outer(100);
    ScopedClock a(outer);
    EXPECT_EQ(UnixNow(), 100);
    {
      FixedClock inner(200);
      ScopedClock b(inner);
      EXPECT_EQ(UnixNow(), 200);
    }
    EXPECT_EQ(UnixNow(), 100);
    // The scope holds a pointer to outer itself, so setting it changes what readers see.
    outer.Set(101);
    EXPECT_EQ(DefaultClock().Now(), 101);
  }
  EXPECT_GE(UnixNow(), before);
}

}  // namespace
}  // namespace orbisca::utils
