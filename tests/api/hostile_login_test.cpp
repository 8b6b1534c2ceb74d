// Logins flooding the server: password work (a second of CPU at the default cost) runs
// on threads of its own with a bounded queue, so other requests keep their latency, and a
// full queue is answered 503 at once. Each test floods with wrong passwords for an account
// whose stored hash has cost 14, made once per test.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/api_fixture.h"
#include "support/harness.h"
#include "support/http_client.h"
#include "support/load.h"
#include "support/token.h"

namespace orbisca::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class HostileLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    SeedUser(server_->db_path(), "flooded", "flooded@example.com", true, Bcrypt("the-password", 14));
    reader_ = SeedAccount(server_->db_path(), "reader");
  }

  // clients threads looping wrong-password logins until Stop(); what they were answered
  // goes to tally_ (answers after Stop() are not counted: the server is gone by then).
  void Flood(int clients) {
    flood_ = std::make_unique<Workers>(clients, [this](int, const std::atomic<bool>& stop) {
      HttpClient http(server_->port(), 60s);
      while (!stop && !ending_) {
        const auto start = Clock::now();
        Reply r = http.Send("POST", "/api/v1/login", {"Content-Type: application/json"},
                            R"({"username":"flooded","password":"wrong"})");
        const auto took = Clock::now() - start;
        if (ending_) break;
        tally_.Add("POST /login", r);
        if (r.status == 503) {
          std::lock_guard lock(mu_);
          busy_max_ = std::max(busy_max_, took);
          busy_body_ = r.body;
          busy_type_ = r.Header("content-type");
        }
      }
    });
  }

  // Ends the flood: the server goes first, so no client waits for its queued login.
  void TearDown() override {
    ending_ = true;
    server_->Signal(SIGKILL);
    server_->Wait(10s);
    if (flood_) flood_->Stop();
  }

  // Times GET "/namespaces" for `span`; the latencies in milliseconds, sorted.
  std::vector<double> TimeNamespaces(Clock::duration span) {
    HttpClient http(server_->port(), 20s);
    std::vector<double> ms;
    for (auto until = Clock::now() + span; Clock::now() < until;) {
      const auto start = Clock::now();
      Reply r = http.Send("GET", "/api/v1/namespaces", {"Authorization: Bearer " + reader_.token});
      ms.push_back(Ms(Clock::now() - start));
      EXPECT_EQ(r.status, 200) << r.error << r.body;
      if (r.status != 200) break;
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  }

  std::unique_ptr<Server> server_;
  Account reader_;
  std::unique_ptr<Workers> flood_;
  std::atomic<bool> ending_{false};
  Tally tally_;
  std::mutex mu_;
  Clock::duration busy_max_{};
  std::string busy_body_, busy_type_;
};

std::string Figures(const std::vector<double>& ms) {
  if (ms.empty()) return "no answers";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%zu answers, p50 %.2f ms, p99 %.2f ms, worst %.2f ms", ms.size(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
  return buf;
}

TEST_F(HostileLogin, OtherRequestsKeepTheirLatencyWhile32ClientsFloodLogin) {
  const std::vector<double> quiet = TimeNamespaces(1s);
  Flood(32);
  std::this_thread::sleep_for(1500ms);  // every client has a login in the server by now
  const std::vector<double> flooded = TimeNamespaces(4s);

  std::printf("GET /namespaces quiet: %s\n", Figures(quiet).c_str());
  std::printf("GET /namespaces during the flood: %s\n", Figures(flooded).c_str());
  std::printf("login flood: %s\n", tally_.Summary().c_str());
  ASSERT_FALSE(flooded.empty());
  EXPECT_LT(flooded.back(), 500.0) << "worst GET /namespaces latency during the login flood";
  // The flood did reach the hasher, and was only ever refused or told the password is wrong.
  EXPECT_GT(tally_.statuses()[412], 0) << tally_.Summary();
  EXPECT_EQ(tally_.Outside(412, 412), tally_.statuses()[503]) << tally_.Summary();
}

TEST_F(HostileLogin, AFullPasswordQueueIsAnswered503AtOnce) {
  // More clients than the server's password work holds: a quarter of the CPUs run, ten
  // jobs a thread wait.
  const int holds = 11 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 4));
  Flood(holds + 16);
  ASSERT_TRUE([&] {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (tally_.statuses()[503] >= 10) return true;
    }
    return false;
  }()) << tally_.Summary();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(busy_body_, R"({"message":"Service Unavailable"})");
    EXPECT_EQ(busy_type_, "application/json; charset=UTF-8");
    EXPECT_LT(busy_max_, 1s) << "slowest 503: " << Ms(busy_max_) << " ms";
  }

  // The other password operations are refused alike; the calendar feed too, rather than
  // asking its client for the password again. A try that found room waits its turn in
  // the queue, past the short client time-out, and is tried again.
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"register",
       "POST",
       "/api/v1/register",
       R"({"username":"newbie","password":"x","email":"newbie@example.com"})",
       {"Content-Type: application/json"}},
      {"calendar feed", "GET", "/api/v1/tasks/caldav", "", {"Authorization: Basic " + Base64("flooded:wrong", false)}},
      {"login",
       "POST",
       "/api/v1/login",
       R"({"username":"flooded","password":"the-password"})",
       {"Content-Type: application/json"}},
  };
  for (const Case& c : cases) {
    Reply r;
    for (int attempt = 0; attempt < 5 && r.status != 503; ++attempt) {
      HttpClient http(server_->port(), 2s);
      r = http.Send(c.method, c.path, c.headers, c.body);
    }
    EXPECT_EQ(r.status, 503) << c.name << ": " << r.error << r.body;
    EXPECT_EQ(r.body, R"({"message":"Service Unavailable"})") << c.name;
  }
  std::printf("login flood: %s; slowest 503 %.2f ms\n", tally_.Summary().c_str(), Ms(busy_max_));
  EXPECT_EQ(tally_.unanswered(), 0) << tally_.Summary();
}

}  // namespace
}  // namespace orbisca::testing
