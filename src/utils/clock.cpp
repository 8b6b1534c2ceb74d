/*
 * Routes time reads through one atomic pointer, which a scope swaps and later restores; null falls
 * back to a static system clock. Scopes must therefore end in reverse order, or a stale pointer
 * would be put back.
 */
#include "utils/clock.h"

#include <ctime>

namespace orbisca::utils {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }
};

// Null while the system clock is in force.
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

const Clock& DefaultClock() {
  static const SystemClock system;
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system;
}

int64_t UnixNow() { return DefaultClock().Now(); }

ScopedClock::ScopedClock(const Clock& clock) : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace orbisca::utils
