// A small concurrent load for the fault and scale-out tests: worker threads that each run
// a function until told to stop, and a tally of what the answers were.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace orbisca::testing {

class Workers {
 public:
  // Starts n threads running work(index, stop); work returns when stop turns true (or
  // earlier, on its own).
  Workers(int n, std::function<void(int, const std::atomic<bool>&)> work) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, work, i] { work(i, stop_); });
  }
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Stop() {
    stop_ = true;
    Join();
  }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// What a load was answered, safe to add to from every worker.
class Tally {
 public:
  // Records one answer (or its absence) under a label such as "GET /lists/1".
  void Add(const std::string& label, const Reply& r) {
    std::lock_guard lock(mu_);
    if (!r.answered) {
      ++unanswered_;
      return;
    }
    ++answered_;
    ++statuses_[r.status];
    if (!r.complete)
      faults_.push_back(label + ": incomplete answer " + std::to_string(r.status) + " (" + r.error + ")");
  }
  void Fault(const std::string& text) {
    std::lock_guard lock(mu_);
    faults_.push_back(text);
  }

  int64_t answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  int64_t unanswered() const {
    std::lock_guard lock(mu_);
    return unanswered_;
  }
  std::map<long, int64_t> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }
  // Answers with a status outside [lo, hi].
  int64_t Outside(long lo, long hi) const {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& [s, c] : statuses_)
      if (s < lo || s > hi) n += c;
    return n;
  }
  std::string Summary() const {
    std::lock_guard lock(mu_);
    std::string out = "answered " + std::to_string(answered_) + ", unanswered " + std::to_string(unanswered_) + ":";
    for (const auto& [s, c] : statuses_) out += " " + std::to_string(s) + "x" + std::to_string(c);
    return out;
  }

 private:
  mutable std::mutex mu_;
  int64_t answered_ = 0, unanswered_ = 0;
  std::map<long, int64_t> statuses_;
  std::vector<std::string> faults_;
};

}  // namespace orbisca::testing
