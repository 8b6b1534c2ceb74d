#include "routes/http/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "utils/blocking.h"
#include "utils/password_work.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORBISCA_CPU_RELAX() _mm_pause()
#else
#define ORBISCA_CPU_RELAX() std::this_thread::yield()
#endif

namespace orbisca::routes::http {
namespace {
// How long a spinner waits for a job before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

size_t WorkerPool::DefaultMaxSpares() { return utils::PasswordWork::SharedCapacity(); }

WorkerPool::WorkerPool(size_t threads, size_t spinners, size_t max_spares)
    : max_spinners_(spinners), size_(std::max<size_t>(threads, 1)), max_spares_(max_spares) {
  threads_.reserve(size_ + max_spares_);
  active_ = size_;
  for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(Job job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1);
    wake = sleeping_ > 0;
  }
  // A spinning worker will see the job; wake a sleeper only when none spins. A
  // spinner that gives up rechecks the queue under the lock before it sleeps.
  if (wake && spinning_.load() == 0) cv_.notify_one();
}

bool WorkerPool::TryTake(Job& job) {
  bool more;
  {
    std::lock_guard lock(mu_);
    if (jobs_.empty() || stop_) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1);
    more = !jobs_.empty() && sleeping_ > 0;
  }
  // Post skips the wake-up while a worker spins; when that worker takes one job of
  // several, it wakes another for the rest, or a long job would hold them up.
  if (more) cv_.notify_one();
  return true;
}

void WorkerPool::Work() {
  utils::SetThreadBlockingHooks({[](void* p) { static_cast<WorkerPool*>(p)->BeginBlocking(); },
                                 [](void* p) { static_cast<WorkerPool*>(p)->EndBlocking(); }, this});
  Job job;
  for (;;) {
    if (TryTake(job)) {
      job();
      job = nullptr;
      // A worker back from a wait left one thread too many running jobs.
      if (retire_hint_.load(std::memory_order_relaxed) > 0 && !Rest()) return;
      continue;
    }
    if (stopping_.load()) return;
    if (spinning_.fetch_add(1) < max_spinners_) {
      auto until = std::chrono::steady_clock::now() + kSpin;
      bool seen = false;
      while (!(seen = queued_.load(std::memory_order_relaxed) > 0) && !stopping_.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) ORBISCA_CPU_RELAX();
      }
      spinning_.fetch_sub(1);
      if (seen) continue;
    } else {
      spinning_.fetch_sub(1);
    }
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    --sleeping_;
    if (stop_) return;
  }
}

bool WorkerPool::Rest() {
  std::unique_lock lock(mu_);
  if (retire_ == 0) return true;
  --retire_;
  retire_hint_.store(retire_, std::memory_order_relaxed);
  --active_;
  ++resting_;
  // Jobs may be queued for the threads that go on; make sure one of them is awake.
  if (!jobs_.empty() && sleeping_ > 0) cv_.notify_one();
  rest_cv_.wait(lock, [&] { return stop_ || wakes_ > 0; });
  if (stop_) return false;
  --wakes_;  // Balance counted this thread as running again
  return true;
}

void WorkerPool::BeginBlocking() {
  std::lock_guard lock(mu_);
  ++parked_;
  Balance();
}

void WorkerPool::EndBlocking() {
  std::lock_guard lock(mu_);
  --parked_;
  Balance();
}

void WorkerPool::Balance() {
  if (stop_) return;
  const size_t target = size_ + std::min(parked_, max_spares_);
  size_t running = active_ - retire_;
  while (running < target) {
    if (retire_ > 0) {
      --retire_;
    } else if (resting_ > 0) {
      --resting_;
      ++active_;
      ++wakes_;
      rest_cv_.notify_one();
    } else if (threads_.size() < size_ + max_spares_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (...) {
        break;  // no thread to be had: the pool runs short until the wait ends
      }
      ++active_;
    } else {
      break;
    }
    ++running;
  }
  if (running > target) retire_ += running - target;
  retire_hint_.store(retire_, std::memory_order_relaxed);
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
  }
  stopping_ = true;
  cv_.notify_all();
  rest_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  std::lock_guard lock(mu_);
  threads_.clear();
}

}  // namespace orbisca::routes::http
