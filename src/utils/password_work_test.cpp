/*
 * Exercises the pool with live threads: callers block in Run while jobs run on the pool, and the
 * tests compare what came back with what the jobs recorded. Where a test needs a full pool, jobs
 * wait on a shared future, so the thread stays occupied until the test sets the promise.
 * Eventually polls InFlight first, because a caller started with std::async reaches Run at no
 * fixed moment. The last test starts destruction while one job runs and another waits.
 */
#include "utils/password_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/blocking.h"

namespace orbisca::utils {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds, up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

TEST(PasswordWork, RunsAtMostItsThreadsAtOnceAndDeliversEveryResult) {
  // Two threads and a queue of 16 admit 18 jobs, so none of the ten callers is refused.
  PasswordWork work(2, 16);
  std::atomic<int> now{0}, peak{0};
  std::vector<int> results(10, -1);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0}, on_caller{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      const auto caller = std::this_thread::get_id();
      Error err = work.Run([&, i] {
        if (std::this_thread::get_id() == caller) ++on_caller;
        int n = ++now;
        // Raises peak to n. A failed exchange reloads p, and the loop ends once peak holds n or
        // more.
        for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
        }
        // Keeps the jobs overlapping; without it one could end before the next begins, and peak
        // might stay at 1.
        std::this_thread::sleep_for(20ms);
        --now;
        results[i] = i * i;
      });
      if (err) ++failures;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(on_caller.load(), 0);
  EXPECT_EQ(peak.load(), 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i], i * i) << i;
}

TEST(PasswordWork, AFullQueueIsRefusedAtOnceAndRoomComesBack) {
  PasswordWork work(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<Error>> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::async(std::launch::async, [&] { return work.Run([&] { released.wait(); }); }));
  }
  ASSERT_TRUE(Eventually([&] { return work.InFlight() == 3; }));

  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  Error refused = work.Run([&] { ran = true; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(refused.As<PasswordWorkBusy>()) << refused.Text();
  EXPECT_EQ(refused.Text(), "password work: queue full");
  EXPECT_FALSE(ran);

  release.set_value();
  for (auto& f : admitted) EXPECT_TRUE(f.get().ok());
  // Loop lowers running_ before it sets done, so once a caller has returned its place is free
  // again.
  EXPECT_TRUE(work.Run([&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
}

TEST(PasswordWork, AThrownExceptionReachesTheCallerAndTheThreadGoesOn) {
  // With no queue the capacity is 1 + 0, so the second Run below is admitted only if the throwing
  // job gave its place back.
  PasswordWork work(1, 0);
  try {
    (void)work.Run([] { throw std::runtime_error("hasher broke"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hasher broke");
  }
  int v = 0;
  EXPECT_TRUE(work.Run([&] { v = 7; }).ok());
  EXPECT_EQ(v, 7);
}

TEST(PasswordWork, TheCallerWaitsInsideABlockingRegion) {
  struct Counts {
    std::atomic<int> begin{0}, end{0};
  } counts;
  SetThreadBlockingHooks(
      {[](void* p) { ++static_cast<Counts*>(p)->begin; }, [](void* p) { ++static_cast<Counts*>(p)->end; }, &counts});
  PasswordWork work(1, 0);
  int begin_during = -1, end_during = -1;
  EXPECT_TRUE(work.Run([&] {
                    begin_during = counts.begin;
                    end_during = counts.end;
                  })
                  .ok());
  EXPECT_EQ(begin_during, 1);
  EXPECT_EQ(end_during, 0);
  EXPECT_EQ(counts.begin, 1);
  EXPECT_EQ(counts.end, 1);

  // A refusal waits for nothing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::async(std::launch::async, [&] { return work.Run([&] { released.wait(); }); });
  ASSERT_TRUE(Eventually([&] { return work.InFlight() == 1; }));
  EXPECT_TRUE(work.Run([] {}).As<PasswordWorkBusy>());
  EXPECT_EQ(counts.begin, 1);
  release.set_value();
  EXPECT_TRUE(busy.get().ok());
  // The hooks point at counts on this stack frame, so they are cleared before it goes away.
  SetThreadBlockingHooks({});
}

TEST(PasswordWork, EndingFailsTheWaitingCallersAndFinishesTheRunningJob) {
  auto work = std::make_unique<PasswordWork>(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool finished = false;
  auto running = std::async(std::launch::async, [&] {
    return work->Run([&] {
      released.wait();
      finished = true;
    });
  });
  ASSERT_TRUE(Eventually([&] { return work->InFlight() == 1; }));
  bool queued_ran = false;
  auto queued = std::async(std::launch::async, [&] { return work->Run([&] { queued_ran = true; }); });
  // Both callers must be inside Run before reset() starts, since it clears the pointer their
  // lambdas go through.
  ASSERT_TRUE(Eventually([&] { return work->InFlight() == 2; }));

  // The destructor blocks until the running job ends, so it gets its own thread and the test can
  // still release that job.
  auto ended = std::async(std::launch::async, [&] { work.reset(); });
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  Error dropped = queued.get();
  EXPECT_EQ(dropped.Text(), "password work: stopped");
  EXPECT_FALSE(dropped.As<PasswordWorkBusy>());
  EXPECT_FALSE(queued_ran);

  release.set_value();
  EXPECT_TRUE(running.get().ok());
  EXPECT_TRUE(finished);
  ended.get();
}

}  // namespace
}  // namespace orbisca::utils
