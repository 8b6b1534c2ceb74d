// Faults injected into a server under load: the process killed outright, the interrupt
// that asks for a graceful end, and the database server going away and coming back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/http_client.h"
#include "support/load.h"
#include "support/services.h"
#include "support/token.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string S(int64_t v) { return std::to_string(v); }

// Waits until pred holds or the time is up; returns pred's last value.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  // The predicate runs at least once, and once more after the deadline, so a condition that came
  // true during the last sleep still counts. Time is checked only between calls, so a slow
  // predicate can overrun the limit.
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> Headers(const std::string& token) {
  return {"Authorization: Bearer " + token, "Content-Type: application/json"};
}

// A user with a namespace and a list, straight into the SQLite file.
struct SqliteSeed {
  // The ids of the seeded rows, from which the tests build their paths.
  int64_t user = 0, ns = 0, list = 0;
  std::string token;
  // The order matters: the namespace row needs the user's id, and the list row needs both. The
  // token is minted for the same user, who owns everything here.
  SqliteSeed(const Server& s, const std::string& name) {
    user = SeedUser(s.db_path(), name, name + "@example.com");
    token = MintToken(user, name, name + "@example.com");
    ns = Sql(s.db_path(),
             "INSERT INTO namespaces (name, description, owner_id, created, updated) VALUES "
             "('Load namespace', '', " +
                 S(user) + ", 1, 1)");
    list = Sql(s.db_path(),
               "INSERT INTO list (title, description, owner_id, namespace_id, created, updated) "
               "VALUES ('Load list', '', " +
                   S(user) + ", " + S(ns) + ", 1, 1)");
  }
};

// Reads the file directly, without the server, and returns the list's tasks as id to text. The
// integrity text is left untouched if the check gives no row, so an empty string also fails the
// caller's comparison with "ok".
std::map<int64_t, std::string> TasksInFile(const std::string& db_path, int64_t list, std::string* integrity) {
  std::map<int64_t, std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  // SQLite answers with the single row "ok" when it finds no damage. Otherwise the first problem
  // is returned.
  if (sqlite3_step(st) == SQLITE_ROW) *integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT id, text FROM tasks WHERE list_id = ?", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, list);
  // The column text is valid only until the next step, so it is copied into the map at once.
  while (sqlite3_step(st) == SQLITE_ROW)
    out[sqlite3_column_int64(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Writers note each create that the server confirmed, the process is killed in the middle, and a
// second server on the same file must still have every noted task. Extra stored tasks are fine,
// since a create may be committed just before its reply is lost.
TEST(Faults, KillNineDuringWritesKeepsEveryAcknowledgedCreate) {
  Server first;
  SqliteSeed seed(first, "killed");
  // Guards acked, which the eight writers fill while the main thread watches its size.
  std::mutex mu;
  std::map<int64_t, std::string> acked;
  {
    Workers writers(8, [&](int worker, const std::atomic<bool>& stop) {
      HttpClient c(first.port(), 10s);
      for (int n = 0; !stop; ++n) {
        std::string text = "Load task " + std::to_string(worker) + "-" + std::to_string(n);
        Reply r = c.Send("PUT", "/api/v1/lists/" + S(seed.list), Headers(seed.token), Json{{"text", text}}.dump());
        if (!r.answered) return;  // the server is gone
        // Only a complete 201 counts as acknowledged. A reply cut off by the kill promises
        // nothing.
        if (r.status != 201 || !r.complete) continue;
        // Parses without exceptions, because one that escaped from a worker thread would end the
        // whole test program.
        Json j = Json::parse(r.body, nullptr, false);
        if (!j.is_object() || !j.contains("id")) continue;
        std::lock_guard lock(mu);
        acked[j["id"].get<int64_t>()] = text;
      }
    });
    // Waiting for 300 creates makes sure that the kill hits a server in the middle of steady
    // writing.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return acked.size() >= 300;
        },
        60s));
    first.Signal(SIGKILL);
    int st = first.Wait(10s);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    // No stop is needed first: each writer leaves its loop at its first unanswered request.
    writers.Join();
  }

  // Starts on the database file just as the killed process left it, so opening it includes
  // SQLite's own recovery.
  Server second(ServerOptions{{{"ORBISCA_DATABASE_PATH", first.db_path()}}, {}, true});
  std::string integrity;
  auto stored = TasksInFile(first.db_path(), seed.list, &integrity);
  EXPECT_EQ(integrity, "ok");
  size_t missing = 0;
  for (const auto& [id, text] : acked) {
    auto it = stored.find(id);
    // A task that is present with a different text counts as lost too.
    if (it == stored.end() || it->second != text) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged creates";

  // The restarted server serves them, and takes new ones.
  Response list = second.Api("GET", "/lists/" + S(seed.list), seed.token);
  ASSERT_EQ(list.status, 200) << list.body;
  // Being in the file is not enough: the API must also list each acknowledged task.
  std::set<int64_t> served;
  Json got = Json::parse(list.body);
  for (const auto& t : got["tasks"]) served.insert(t["id"].get<int64_t>());
  size_t unserved = 0;
  for (const auto& [id, text] : acked) unserved += served.count(id) ? 0 : 1;
  EXPECT_EQ(unserved, 0u) << "of " << acked.size() << " acknowledged creates; " << served.size() << " served, "
                          << stored.size() << " stored";
  EXPECT_EQ(second.Api("PUT", "/lists/" + S(seed.list), seed.token, R"({"text":"After the restart"})").status, 201);
}

TEST(Faults, InterruptDuringLoadDrainsInFlightRequests) {
  Server s;
  SqliteSeed seed(s, "drained");
  // Logins of this account take a while (bcrypt at cost 12): requests surely in flight.
  SeedUser(s.db_path(), "slowlogin", "slow@example.com", true, Bcrypt("password", 12));

  Tally load;
  Workers workers(6, [&](int worker, const std::atomic<bool>& stop) {
    HttpClient c(s.port(), 15s);
    for (int n = 0; !stop; ++n) {
      Reply r;
      std::string label;
      switch ((worker + n) % 3) {
        case 0:
          label = "GET list";
          r = c.Send("GET", "/api/v1/lists/" + S(seed.list), Headers(seed.token));
          break;
        case 1:
          label = "PUT task";
          r = c.Send("PUT", "/api/v1/lists/" + S(seed.list), Headers(seed.token), R"({"text":"Drained task"})");
          break;
        default: label = "GET tasks"; r = c.Send("GET", "/api/v1/tasks", Headers(seed.token));
      }
      load.Add(label, r);
      if (r.answered && r.complete && !Json::accept(r.body)) load.Fault(label + ": body does not parse");
      if (!r.answered) return;  // no longer accepted
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return load.answered() >= 200; }, 60s)) << load.Summary();

  std::vector<Reply> logins(3);
  std::vector<std::thread> slow;
  for (auto& reply : logins) {
    slow.emplace_back([&s, &reply] {
      HttpClient c(s.port(), 20s);
      reply = c.Send("POST", "/api/v1/login", {"Content-Type: application/json"},
                     R"({"username":"slowlogin","password":"password"})");
    });
  }
  std::this_thread::sleep_for(100ms);
  auto interrupted = Clock::now();
  s.Signal(SIGINT);
  int st = s.Wait(20s);
  auto took = Clock::now() - interrupted;
  for (auto& t : slow) t.join();
  workers.Join();

  ASSERT_NE(st, -1) << "still running 20 s after the interrupt";
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << s.Stdout();
  EXPECT_LT(took, 10s);
  EXPECT_NE(s.Stderr().find("Shutting down..."), std::string::npos);
  for (const Reply& r : logins) {
    EXPECT_TRUE(r.answered && r.complete) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("token")) << r.body;
  }
  EXPECT_EQ(load.faults(), std::vector<std::string>{});
  EXPECT_EQ(load.Outside(200, 201), 0) << load.Summary();
}

TEST(Faults, DatabaseServerStoppedMidRunAnswers500AndRecovers) {
  if (!HaveTestMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set (tests/services.sh)";
  if (!PrivateMariaDB::Available()) GTEST_SKIP() << "mariadbd not installed";
  // The test stops and restarts this database, so it uses an instance of its own rather than the
  // shared one.
  PrivateMariaDB db;
  ASSERT_EQ(db.Start(), "");
  auto env = db.target().Env();
  env["ORBISCA_DATABASE_OPENCONNECTIONS"] = "8";
  Server s(env);

  const std::string hash = Bcrypt("password", 4);
  std::string out;
  // Runs after the server has started, because the users table must exist by then.
  ASSERT_TRUE(
      db.target().Exec("INSERT INTO users (id, username, password, email, is_active, password_reset_token, "
                       "email_confirm_token, created, updated) VALUES (1, 'dbfault', '" +
                           hash + "', 'dbfault@example.com', 1, '', '', 1, 1)",
                       &out))
      << out;
  const std::string token = MintToken(1, "dbfault", "dbfault@example.com");
  Response ns = s.Api("PUT", "/namespaces", token, R"({"name":"Fault namespace"})");
  ASSERT_EQ(ns.status, 201) << ns.body;
  Response made = s.Api("PUT", "/namespaces/" + S(Json::parse(ns.body)["id"].get<int64_t>()) + "/lists", token,
                        R"({"title":"Fault list"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string list = "/api/v1/lists/" + S(Json::parse(made.body)["id"].get<int64_t>());

  // 0 up, 1 stopping, 2 down, 3 starting, 4 back.
  std::atomic<int> phase{0};
  Tally tallies[5];
  std::mutex mu;
  std::set<std::string> down_messages;
  Workers load(4, [&](int worker, const std::atomic<bool>& stop) {
    HttpClient c(s.port(), 30s);
    for (int n = 0; !stop; ++n) {
      bool read = (worker + n) % 2 == 0;
      int started = phase;
      Reply r = read ? c.Send("GET", list, Headers(token))
                     : c.Send("PUT", list, Headers(token), R"({"text":"Written while the database comes and goes"})");
      int p = phase;
      // A request that saw a change of phase counts with the change (1 or 3).
      if (p != started) p = started % 2 ? started : started + 1;
      tallies[p].Add(read ? "GET list" : "PUT task", r);
      // Collects the bodies of server errors from the steady outage only, to check below that they
      // all read the same.
      if (p == 2 && r.answered && r.status >= 500) {
        std::lock_guard lock(mu);
        down_messages.insert(r.body);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return tallies[0].answered() >= 100; }, 60s)) << tallies[0].Summary();

  // The phase changes before the stop begins and again only after it returns, so requests caught
  // in between fall into phase 1.
  phase = 1;
  db.Stop();
  phase = 2;
  ASSERT_TRUE(WaitUntil([&] { return tallies[2].answered() >= 100; }, 60s)) << tallies[2].Summary();
  phase = 3;
  ASSERT_EQ(db.Start(), "");
  HttpClient probe(s.port());
  // Phase 4 starts only once a read succeeds again, so errors from reconnecting are counted in
  // phase 3 and not against the recovered server.
  EXPECT_TRUE(WaitUntil([&] { return probe.Send("GET", list, Headers(token)).status == 200; }, 60s))
      << "no recovery after the database came back";
  phase = 4;
  ASSERT_TRUE(WaitUntil([&] { return tallies[4].answered() >= 100; }, 60s)) << tallies[4].Summary();
  // The workers must have ended before their tallies are judged.
  load.Stop();

  // A wait of zero only asks for the state: -1 means the server is still running and outlived the
  // outage.
  ASSERT_EQ(s.Wait(0ms), -1) << "the server ended:\n" << s.Stderr();
  for (int p = 0; p < 5; ++p) {
    EXPECT_EQ(tallies[p].faults(), std::vector<std::string>{}) << "phase " << p;
    // Holds for the changing phases too: whatever the status, no request may be left without an
    // answer.
    EXPECT_EQ(tallies[p].unanswered(), 0) << "phase " << p << ": " << tallies[p].Summary();
  }
  // Up: every request succeeds. Down: reads fail with 500, creates are refused by their
  // rights check (403); nothing else. Back: every request succeeds again.
  EXPECT_EQ(tallies[0].Outside(200, 201), 0) << tallies[0].Summary();
  EXPECT_EQ(tallies[4].Outside(200, 201), 0) << tallies[4].Summary();
  auto down = tallies[2].statuses();
  EXPECT_GT(down[500], 0) << tallies[2].Summary();
  // With both counts adding up to all answers, no third status can have occurred while the
  // database was down.
  EXPECT_EQ(down[500] + down[403], tallies[2].answered()) << tallies[2].Summary();
  // One generic body is allowed, so no detail of the database error reaches the client.
  EXPECT_EQ(down_messages, (std::set<std::string>{R"({"message":"Internal Server Error"})"}));
  EXPECT_EQ(s.Api("GET", "/lists/" + S(Json::parse(made.body)["id"].get<int64_t>()), token).status, 200);
}

}  // namespace
}  // namespace orbisca::testing
