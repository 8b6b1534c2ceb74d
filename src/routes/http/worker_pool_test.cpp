/*
 * Exercises the worker pool through its public calls, with promises as gates: a job waits on a
 * shared future until the test releases it, and a second, quick job shows whether another thread
 * was free to run. The gates make the blocked state certain, so the time limits serve as failure
 * bounds or as proof that something is still waiting. The later tests add blocking regions and
 * check the number of threads made.
 */
#include "routes/http/worker_pool.h"

#include <gtest/gtest.h>

#include <future>

#include "utils/blocking.h"
#include "utils/password_work.h"

namespace orbisca::routes::http {
namespace {

TEST(WorkerPool, RunsEveryJobPostedFromManyThreads) {
  std::atomic<int> ran{0};
  std::promise<void> all;
  constexpr int kThreads = 8, kJobs = 5000;
  {
    WorkerPool pool(4, 1);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kJobs; ++i) {
          pool.Post([&] {
            // fetch_add returns the old value, so just one job sees 40000 and sets the promise; a
            // second set_value would throw.
            if (ran.fetch_add(1) + 1 == kThreads * kJobs) all.set_value();
          });
        }
      });
    }
    for (auto& p : posters) p.join();
    // Has to come before the pool leaves its scope, since the destructor drops jobs that haven't
    // started.
    all.get_future().wait();
  }
  EXPECT_EQ(ran.load(), kThreads * kJobs);
}

TEST(WorkerPool, ABlockedJobLeavesTheOtherWorkersFree) {
  WorkerPool pool(2, 0);
  std::promise<void> release, fast_done;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  pool.Post([&] { fast_done.set_value(); });
  EXPECT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

// Aims at the hand-over where Post skips the wake-up because a worker is spinning, and that worker
// then takes the long job. The quick one runs only if TryTake wakes another thread. This depends
// on timing, hence the many rounds.
TEST(WorkerPool, AJobPostedRightAfterALongOneIsNotHeldUp) {
  WorkerPool pool(4, 2);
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
  // Without this wait Stop could come first, and the job would be dropped unrun.
  started.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_TRUE(finished);
}

// Waits until cond holds, up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A last look, so a condition that came true during the final sleep still counts.
  return cond();
}

TEST(WorkerPool, WorkersWaitingOnPasswordWorkLeaveRoomForOtherJobs) {
  utils::PasswordWork work(1, 4);
  WorkerPool pool(2, 1, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // One worker waits for its job to run, the other for its job to be taken.
  for (int i = 0; i < 2; ++i) {
    pool.Post([&, released] {
      EXPECT_TRUE(work.Run([released] { released.wait(); }).ok());
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return work.InFlight() == 2; }));
  for (int round = 0; round < 20; ++round) {
    std::promise<void> fast_done;
    pool.Post([&] { fast_done.set_value(); });
    ASSERT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready) << round;
  }
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  // Two parked workers raise the target to 2 + min(2, 4) = 4 threads.
  EXPECT_EQ(pool.ThreadCount(), 4u);
}

TEST(WorkerPool, SparesAreReusedAndBounded) {
  WorkerPool pool(1, 0, 2);
  auto park = [&](std::shared_future<void> released, std::atomic<int>& parked, std::atomic<int>& left) {
    pool.Post([&parked, &left, released] {
      // Counted before the region begins, so parked == 1 doesn't yet prove that a spare exists;
      // the quick job does.
      ++parked;
      utils::BlockingRegion waiting;
      released.wait();
      ++left;
    });
  };
  // One wait after another: the spare made for the first rests and serves the next.
  for (int round = 0; round < 5; ++round) {
    std::promise<void> release, fast_done;
    std::atomic<int> parked{0}, left{0};
    park(release.get_future().share(), parked, left);
    ASSERT_TRUE(Eventually([&] { return parked == 1; }));
    pool.Post([&] { fast_done.set_value(); });
    ASSERT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready) << round;
    release.set_value();
    // The job holds references to this round's counters, so it must be past them before they go
    // out of scope.
    ASSERT_TRUE(Eventually([&] { return left == 1; }));
  }
  EXPECT_EQ(pool.ThreadCount(), 2u);

  // Three waits at once: one worker and two spares, then nothing runs until one ends.
  std::promise<void> release, fast_done;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> parked{0}, left{0};
  for (int i = 0; i < 3; ++i) park(released, parked, left);
  ASSERT_TRUE(Eventually([&] { return parked == 3; }));
  pool.Post([&] { fast_done.set_value(); });
  std::future<void> fast = fast_done.get_future();
  EXPECT_EQ(fast.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Here the target is 1 + min(3, 2) = 3, and all three threads are parked.
  EXPECT_EQ(pool.ThreadCount(), 3u);
  // The first thread back lowers the parked count to 2, the target stays 3, and that thread goes
  // on to the quick job.
  release.set_value();
  EXPECT_EQ(fast.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return left == 3; }));
}

}  // namespace
}  // namespace orbisca::routes::http
