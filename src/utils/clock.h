// The wall clock that stamps rows and tokens, behind an interface so that tests can
// hold it still.
#pragma once

#include <atomic>
#include <cstdint>

namespace orbisca::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in Unix seconds.
  virtual int64_t Now() const = 0;
};

// The process's clock: the system's, unless a ScopedClock has put another in its place.
const Clock& DefaultClock();
// DefaultClock().Now().
int64_t UnixNow();

// A clock that shows the second it was last set to.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t now) : now_(now) {}
  int64_t Now() const override { return now_.load(std::memory_order_relaxed); }
  void Set(int64_t now) { now_.store(now, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
};

// Makes `clock` the process's clock while it lives, then puts the previous one back.
// `clock` must outlive it.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace orbisca::utils
