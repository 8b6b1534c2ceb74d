/*
 * Hands messages from senders to a consumer through one deque guarded by a mutex. Push waits on
 * taken_ for room and signals not_empty_; Pop waits on not_empty_ and wakes the waiters on taken_,
 * both those wanting room and, at capacity 0, those waiting for their own message to go. Close
 * sets a flag that ends these waits.
 */
#include "mail/queue.h"

#include <algorithm>
#include <utility>

namespace orbisca::mail {

MailQueue::MailQueue(size_t capacity) : capacity_(capacity) {}

void MailQueue::Push(Message m) {
  std::unique_lock lock(mu_);
  // With capacity 0 one message may wait in the deque while its sender waits for
  // the hand-off below.
  const size_t room = capacity_ == 0 ? 1 : capacity_;
  taken_.wait(lock, [&] { return closed_ || items_.size() < room; });
  if (closed_) return;
  items_.push_back(std::move(m));
  // Tickets count from 1 in queue order, so the sender of the third message is released once
  // popped_ reaches 3.
  const uint64_t ticket = ++pushed_;
  not_empty_.notify_one();
  if (capacity_ == 0) taken_.wait(lock, [&] { return closed_ || popped_ >= ticket; });
}

std::optional<Message> MailQueue::Pop(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !items_.empty(); };
  if (timeout) {
    // A far deadline must not overflow the clock.
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 100));
    if (!not_empty_.wait_for(lock, std::min(*timeout, limit), ready)) return std::nullopt;
  } else {
    not_empty_.wait(lock, ready);
  }
  if (closed_) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  ++popped_;
  // The waiters on taken_ have different conditions, so waking just one could pick a sender that
  // must go on waiting.
  taken_.notify_all();
  return m;
}

void MailQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  taken_.notify_all();
}

size_t MailQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace orbisca::mail
