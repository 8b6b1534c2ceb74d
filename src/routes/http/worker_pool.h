// The threads that run request handlers. A job handed over while a worker is
// spinning is taken without a sleep and a wake-up, which is most of what a hand-over
// costs; idle workers beyond a few spinners sleep.
//
// A worker that waits inside a utils::BlockingRegion (for password work, say) does not
// count against the pool's size: a spare thread runs jobs in its place meanwhile, so as
// many threads stay runnable as the pool has workers. Spares are made on demand, at most
// max_spares of them, and kept resting for the next wait once a worker runs again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orbisca::routes::http {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // The spares a pool keeps by default: as many as callers the password work can hold.
  static size_t DefaultMaxSpares();

  // threads workers, of which at most spinners wait busily for a moment before sleeping.
  WorkerPool(size_t threads, size_t spinners, size_t max_spares = DefaultMaxSpares());
  // Stop() and drop the jobs no worker has started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Job job);
  // Lets the running jobs finish, then ends the workers; jobs not yet started stay
  // queued and are dropped by the destructor.
  void Stop();

  // Threads made so far, spares included.
  size_t ThreadCount() const;

 private:
  void Work();
  bool TryTake(Job& job);
  // Sends the calling thread to rest while more threads run jobs than needed; false
  // when the pool stops.
  bool Rest();
  void BeginBlocking();
  void EndBlocking();
  // Brings the threads that run jobs to size_ + parked_ (spares permitting). Holds mu_.
  void Balance();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> spinning_{0};
  size_t sleeping_ = 0;  // guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::atomic<bool> stopping_{false};
  size_t max_spinners_;
  size_t size_;
  size_t max_spares_;
  // Guarded by mu_: workers waiting in a blocking region; threads in the job loop
  // (parked ones included); threads resting; wake-ups owed to resting threads; threads
  // of the loop asked to rest.
  size_t parked_ = 0;
  size_t active_ = 0;
  size_t resting_ = 0;
  size_t wakes_ = 0;
  size_t retire_ = 0;
  std::atomic<size_t> retire_hint_{0};  // retire_, read without the lock after each job
  std::condition_variable rest_cv_;
  std::vector<std::thread> threads_;  // guarded by mu_ until Stop()
};

}  // namespace orbisca::routes::http
