// The threads that run request handlers. A job handed over while a worker is
// spinning is taken without a sleep and a wake-up, which is most of what a hand-over
// costs; idle workers beyond a few spinners sleep.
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

  // threads workers, of which at most spinners wait busily for a moment before sleeping.
  WorkerPool(size_t threads, size_t spinners);
  // Stop() and drop the jobs no worker has started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Job job);
  // Lets the running jobs finish, then ends the workers; jobs not yet started stay
  // queued and are dropped by the destructor.
  void Stop();

 private:
  void Work();
  bool TryTake(Job& job);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> spinning_{0};
  size_t sleeping_ = 0;  // guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::atomic<bool> stopping_{false};
  size_t max_spinners_;
  std::vector<std::thread> threads_;
};

}  // namespace orbisca::routes::http
