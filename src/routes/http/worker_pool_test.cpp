/*
 * Checks the pool's promises under real threads: no job is lost, a blocked job doesn't delay
 * others, and stopping waits for the job that runs. Promises and shared futures hold jobs in place
 * and report their progress, so order is forced rather than hoped for. The 10-second waits are
 * limits for failure; a working pool passes them almost at once.
 */
#include "routes/http/worker_pool.h"

#include <gtest/gtest.h>

#include <future>

namespace orbisca::routes::http {
namespace {

TEST(WorkerPool, RunsEveryJobPostedFromManyThreads) {
  std::atomic<int> ran{0};
  std::promise<void> all;
  constexpr int kThreads = 8, kJobs = 5000;
  {
    // The inner scope ends the pool, and joins its workers, before the final count is read.
    WorkerPool pool(4, 1);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kJobs; ++i) {
          pool.Post([&] {
            // fetch_add returns the old value, so exactly one job sees 40000 and sets the promise,
            // which allows just one set.
            if (ran.fetch_add(1) + 1 == kThreads * kJobs) all.set_value();
          });
        }
      });
    }
    for (auto& p : posters) p.join();
    all.get_future().wait();
  }
  EXPECT_EQ(ran.load(), kThreads * kJobs);
}

TEST(WorkerPool, ABlockedJobLeavesTheOtherWorkersFree) {
  // With no spinners, idle workers sleep, so the second job depends on a wake-up.
  WorkerPool pool(2, 0);
  std::promise<void> release, fast_done;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  pool.Post([&] { fast_done.set_value(); });
  EXPECT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPool, AJobPostedRightAfterALongOneIsNotHeldUp) {
  WorkerPool pool(4, 2);
  // The fault looked for depends on timing: one spinner could take the long job while Post, seeing
  // it spin, wakes nobody for the short one. Hence many rounds.
  for (int round = 0; round < 300; ++round) {
    std::promise<void> release, fast_done;
    std::shared_future<void> released = release.get_future().share();
    pool.Post([released] { released.wait(); });
    pool.Post([&] { fast_done.set_value(); });
    ASSERT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
    release.set_value();
  }
}

TEST(WorkerPool, StopWaitsForTheRunningJob) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  WorkerPool pool(1, 0);
  pool.Post([&, released] {
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  // Still waiting after 50 ms means Stop hasn't returned while the job is held.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orbisca::routes::http
