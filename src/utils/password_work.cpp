#include "utils/password_work.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "utils/blocking.h"

namespace orbisca::utils {
namespace {

size_t SharedThreads() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

// A default-cost hash takes about a second: ten per thread is about ten seconds of wait.
size_t SharedQueue() { return 10 * SharedThreads(); }

}  // namespace

// Lives on the caller's stack until done is set and the caller has seen it.
struct PasswordWork::Task {
  const std::function<void()>* job = nullptr;
  std::exception_ptr thrown;
  bool done = false;
  bool dropped = false;
  std::condition_variable cv;
};

PasswordWork::PasswordWork(size_t threads, size_t queue) : queue_limit_(queue) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

PasswordWork::~PasswordWork() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (Task* t : queue_) {
      t->dropped = true;
      t->done = true;
      t->cv.notify_one();
    }
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // The callers still hold the lock for a moment after their job is done.
  std::unique_lock lock(mu_);
  left_.wait(lock, [&] { return callers_ == 0; });
}

Error PasswordWork::Run(const std::function<void()>& job) {
  Task task;
  task.job = &job;
  {
    std::lock_guard lock(mu_);
    if (stop_) return Error("password work: stopped");
    if (running_ + queue_.size() >= threads_.size() + queue_limit_) return Error::Of(PasswordWorkBusy());
    queue_.push_back(&task);
    ++callers_;
  }
  cv_.notify_one();
  {
    BlockingRegion waiting;
    std::unique_lock lock(mu_);
    task.cv.wait(lock, [&] { return task.done; });
    if (--callers_ == 0 && stop_) left_.notify_all();
  }
  if (task.dropped) return Error("password work: stopped");
  if (task.thrown) std::rethrow_exception(task.thrown);
  return Error();
}

size_t PasswordWork::InFlight() const {
  std::lock_guard lock(mu_);
  return running_ + queue_.size();
}

void PasswordWork::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Task* task = queue_.front();
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      (*task->job)();
    } catch (...) {
      task->thrown = std::current_exception();
    }
    lock.lock();
    --running_;
    task->done = true;
    // Under the lock: the caller may destroy the task as soon as it sees done.
    task->cv.notify_one();
  }
}

PasswordWork& PasswordWork::Shared() {
  // The hasher's random source keeps state per thread, freed as the thread ends only
  // while OpenSSL is still set up: initialised (with a real option, since an empty set
  // may return early) before these threads exist, OpenSSL is torn down after them at exit.
  static const bool crypto = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)crypto;
  static PasswordWork work(SharedThreads(), SharedQueue());
  return work;
}

size_t PasswordWork::SharedCapacity() { return SharedThreads() + SharedQueue(); }

}  // namespace orbisca::utils
