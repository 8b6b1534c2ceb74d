// Password hashing and comparison on threads of their own. bcrypt at the default cost
// takes about a second of CPU; run on the request threads, a burst of logins would hold
// every one of them and stall all other requests. Here at most `threads` such jobs run at
// once and at most `queue` wait; beyond that a job is refused at once.
//
// The caller blocks until its job is done, inside a BlockingRegion, so a pool that hooks
// its threads can run other requests meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.h"

namespace orbisca::utils {

// The refusal of a job when every thread is busy and the queue is full: a try-again-later
// answer, not a fault.
class PasswordWorkBusy final : public ErrorBase {
 public:
  std::string Text() const override { return "password work: queue full"; }
};

class PasswordWork {
 public:
  // threads (at least 1) run the jobs; at most queue jobs wait for one of them.
  PasswordWork(size_t threads, size_t queue);
  // Lets the running jobs finish and their callers return; the callers of waiting ones
  // get an error.
  ~PasswordWork();
  PasswordWork(const PasswordWork&) = delete;
  PasswordWork& operator=(const PasswordWork&) = delete;

  // Runs job on one of the threads and returns when it is done. PasswordWorkBusy, at
  // once and without running it, when `threads` jobs run and `queue` wait. An exception
  // thrown by the job is thrown here.
  Error Run(const std::function<void()>& job);

  size_t threads() const { return threads_.size(); }
  size_t queue_limit() const { return queue_limit_; }
  // Jobs running or waiting now.
  size_t InFlight() const;

  // The instance password work of the process goes through: a quarter of the CPUs (at
  // least one) and a queue of about ten seconds of default-cost work.
  static PasswordWork& Shared();
  // How many callers Shared() can hold at once (running and waiting): a bound on the
  // threads that wait on it.
  static size_t SharedCapacity();

 private:
  struct Task;
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_;  // the last caller left while stopping
  std::deque<Task*> queue_;       // guarded by mu_
  size_t running_ = 0;            // guarded by mu_
  size_t callers_ = 0;            // in Run with a job admitted; guarded by mu_
  bool stop_ = false;             // guarded by mu_
  size_t queue_limit_;
  std::vector<std::thread> threads_;
};

}  // namespace orbisca::utils
