#include "routes/http/worker_pool.h"

#include <chrono>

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

WorkerPool::WorkerPool(size_t threads, size_t spinners) : max_spinners_(spinners) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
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
  Job job;
  for (;;) {
    if (TryTake(job)) {
      job();
      job = nullptr;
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

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
  }
  stopping_ = true;
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace orbisca::routes::http
