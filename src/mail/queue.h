// The bounded first-in-first-out queue between request threads and the mail worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "mail/message.h"

namespace orbisca::mail {

class MailQueue {
 public:
  // Capacity 0: a Push waits until the worker has taken its message.
  explicit MailQueue(size_t capacity);

  // Appends, waiting at most `wait` (for ever when nullopt) while the queue is
  // full; with capacity 0, waits that long for the worker to take the message.
  // False when the message was dropped: no room in time, or the queue is closed.
  bool Push(Message m, std::optional<std::chrono::nanoseconds> wait = std::nullopt);

  // The oldest message; waits at most timeout (for ever when nullopt). nullopt when
  // the time passed first or the queue was closed.
  std::optional<Message> Pop(std::optional<std::chrono::nanoseconds> timeout);

  // Wakes every waiter; later calls return at once. Only for stopping a worker.
  void Close();

  size_t capacity() const { return capacity_; }
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, taken_;
  std::deque<Message> items_;
  uint64_t pushed_ = 0, popped_ = 0;  // running counts, for the capacity-0 hand-off;
                                      // a withdrawn message counts as popped
  bool closed_ = false;
};

}  // namespace orbisca::mail
