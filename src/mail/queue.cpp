#include "mail/queue.h"

#include <algorithm>
#include <utility>

#include "utils/blocking.h"

namespace orbisca::mail {

MailQueue::MailQueue(size_t capacity) : capacity_(capacity) {}

namespace {

// A far deadline must not overflow the clock.
std::chrono::nanoseconds Capped(std::chrono::nanoseconds d) {
  return std::min(d, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 100)));
}

}  // namespace

bool MailQueue::Push(Message m, std::optional<std::chrono::nanoseconds> wait) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + Capped(wait.value_or(std::chrono::nanoseconds(0)));
  auto wait_for = [&](auto pred) {
    if (pred()) return true;
    // A request thread parked here hands its place in the pool to another.
    utils::BlockingRegion parked;
    if (!wait) {
      taken_.wait(lock, pred);
      return true;
    }
    return taken_.wait_until(lock, deadline, pred);
  };
  // With capacity 0 one message may wait in the deque while its sender waits for
  // the hand-off below.
  const size_t room = capacity_ == 0 ? 1 : capacity_;
  if (!wait_for([&] { return closed_ || items_.size() < room; }) || closed_) return false;
  items_.push_back(std::move(m));
  const uint64_t ticket = ++pushed_;
  not_empty_.notify_one();
  if (capacity_ != 0) return true;
  if (wait_for([&] { return closed_ || popped_ >= ticket; }) && popped_ >= ticket) return true;
  if (popped_ < ticket && !items_.empty()) {
    // Not taken in time: withdraw it. Room 1 means the one waiting message is ours.
    items_.pop_back();
    ++popped_;
    taken_.notify_all();
  }
  return false;
}

std::optional<Message> MailQueue::Pop(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !items_.empty(); };
  if (timeout) {
    if (!not_empty_.wait_for(lock, Capped(*timeout), ready)) return std::nullopt;
  } else {
    not_empty_.wait(lock, ready);
  }
  if (closed_) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  ++popped_;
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
