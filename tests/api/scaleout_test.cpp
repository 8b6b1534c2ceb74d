// Two server processes behind one MariaDB database and one Redis row cache, with one
// configured token key: either serves what the other wrote, at once, and a mixed load on
// both answers without errors.
//
// One test, not several: the cache keys of two deployments on one Redis are shared, so two
// of these runs at the same time (ctest -j) would read each other's rows.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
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

std::string S(int64_t v) { return std::to_string(v); }

struct Account {
  int64_t id = 0;
  std::string name, token;
};

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestMySQL() || !HaveTestRedis())
      GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST or ORBISCA_TEST_REDIS_HOST not set (tests/services.sh)";
    db_ = std::make_unique<SharedMySQLDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error();
    auto env = db_->target().Env();
    env["ORBISCA_DATABASE_OPENCONNECTIONS"] = "16";
    env["ORBISCA_CACHE_ENABLED"] = "true";
    env["ORBISCA_CACHE_TYPE"] = "redis";
    env["ORBISCA_CACHE_REDISHOST"] = EnvOr("ORBISCA_TEST_REDIS_HOST");
    env["ORBISCA_CACHE_REDISPASSWORD"] = EnvOr("ORBISCA_TEST_REDIS_PASSWORD");
    env["ORBISCA_SERVICE_JWTSECRET"] = secret_;
    a_ = std::make_unique<Server>(env);  // makes the tables
    b_ = std::make_unique<Server>(env);
  }

  // An account stored straight into the database, under an identifier of this run
  // (rows of other runs may still sit in the shared cache under small ones).
  Account Seed(const std::string& role) {
    static std::mt19937_64 rng{std::random_device{}()};
    Account a;
    a.id = 100000 + static_cast<int64_t>(rng() % 1000000000);
    a.name = role + "_" + UniqueSuffix();
    std::string out;
    EXPECT_TRUE(db_->target().Exec(
        "INSERT INTO users (id, username, password, email, is_active, password_reset_token, email_confirm_token, "
        "created, updated) VALUES (" +
            S(a.id) + ", '" + a.name + "', '" + Bcrypt("password", 4) + "', '" + a.name +
            "@example.com', 1, '', '', 1, 1)",
        &out))
        << out;
    // Written past the servers: what the cache holds of "users" is stale now.
    RedisCommand("INCR 'orbisca:mysql:" + db_->target().host + "/" + db_->target().database + ":gen:users'");
    return a;
  }

  static std::string Login(const Server& s, const Account& a) {
    Response r = s.Request("POST", "/api/v1/login", R"({"username":")" + a.name + R"(","password":"password"})",
                           {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false).value("token", "");
  }

  static Json Get(const Server& s, const Account& a, const std::string& path, long want = 200) {
    Response r = s.Api("GET", path, a.token);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  static int64_t Make(const Server& s, const Account& a, const std::string& path, const Json& body) {
    Response r = s.Api("PUT", path, a.token, body.dump());
    EXPECT_EQ(r.status, 201) << path << ": " << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", int64_t{0}) : 0;
  }

  const std::string secret_ = "scale-out-key-" + UniqueSuffix();
  std::unique_ptr<SharedMySQLDatabase> db_;
  std::unique_ptr<Server> a_, b_;
};

TEST_F(ScaleOut, TwoInstancesShareTokensWritesAndLoad) {
  Server& a = *a_;
  Server& b = *b_;
  Account owner = Seed("owner");
  Account guest = Seed("guest");

  // A token from either instance is accepted by the other; one under another key by neither.
  owner.token = Login(a, owner);
  guest.token = Login(b, guest);
  EXPECT_EQ(Get(b, owner, "/user").value("id", int64_t{0}), owner.id);
  EXPECT_EQ(Get(a, guest, "/user").value("id", int64_t{0}), guest.id);
  Account forged = owner;
  forged.token = MintToken(owner.id, owner.name, owner.name + "@example.com", "not-the-configured-key");
  Get(a, forged, "/user", 401);
  Get(b, forged, "/user", 401);

  // A write through one is read through the other at once, also when the reader has the
  // record in the cache already.
  int64_t ns = Make(a, owner, "/namespaces", {{"name", "Shared namespace"}});
  int64_t list = Make(b, owner, "/namespaces/" + S(ns) + "/lists", {{"title", "Shared list"}});
  const std::string path = "/lists/" + S(list);
  for (int i = 0; i < 20; ++i) {
    Server& writer = i % 2 ? a : b;
    Server& reader = i % 2 ? b : a;
    Get(reader, owner, path);
    Get(reader, owner, "/lists");
    std::string title = "Shared list, version " + S(i);
    Response up = writer.Api("POST", path, owner.token, Json{{"title", title}}.dump());
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(Get(reader, owner, path).value("title", ""), title) << "round " << i;
    bool listed = false;
    for (const auto& l : Get(reader, owner, "/lists")) listed |= l.value("title", "") == title;
    EXPECT_TRUE(listed) << "round " << i;
  }

  // Rights follow a share made or taken away through the other instance at once.
  Get(b, guest, path, 403);
  Make(a, owner, path + "/users", {{"user_id", guest.id}, {"right", 0}});
  Get(b, guest, path, 200);
  Response unshared = b.Api("DELETE", path + "/users/" + S(guest.id), owner.token);
  ASSERT_EQ(unshared.status, 200) << unshared.body;
  Get(a, guest, path, 403);

  // A deletion too.
  int64_t gone = Make(a, owner, "/namespaces/" + S(ns) + "/lists", {{"title", "Short-lived list"}});
  Get(b, owner, "/lists/" + S(gone));
  ASSERT_EQ(a.Api("DELETE", "/lists/" + S(gone), owner.token).status, 200);
  Get(b, owner, "/lists/" + S(gone), 404);

  // A mixed load on both: every request answers as it should.
  Tally tally;
  std::mutex mu;
  std::vector<int64_t> acked;
  const std::string tasks_path = "/api/v1/lists/" + S(list);
  {
    Workers load(8, [&](int worker, const std::atomic<bool>&) {
      HttpClient ca(a.port()), cb(b.port());
      const std::vector<std::string> h = {"Authorization: Bearer " + owner.token, "Content-Type: application/json"};
      for (int n = 0; n < 40; ++n) {
        HttpClient& c = (worker + n) % 2 ? ca : cb;
        HttpClient& other = (worker + n) % 2 ? cb : ca;
        Reply made = c.Send("PUT", tasks_path, h, Json{{"text", "Load task " + S(worker) + "-" + S(n)}}.dump());
        tally.Add("PUT task", made);
        int64_t id = made.status == 201 ? Json::parse(made.body, nullptr, false).value("id", int64_t{0}) : 0;
        if (id) {
          std::lock_guard lock(mu);
          acked.push_back(id);
        }
        Reply done = other.Send(
            "POST", "/api/v1/tasks/" + S(id), h,
            Json{{"text", "Load task done " + S(worker) + "-" + S(n)}, {"listID", list}, {"done", true}}.dump());
        tally.Add("POST task", done);
        if (done.status == 200 && !Json::parse(done.body, nullptr, false).value("done", false))
          tally.Fault("the update through the other instance lost \"done\"");
        tally.Add("GET list", c.Send("GET", tasks_path, h));
        tally.Add("GET tasks", other.Send("GET", "/api/v1/tasks?s=Load", h));
        tally.Add("GET namespaces", c.Send("GET", "/api/v1/namespaces", h));
      }
    });
  }
  EXPECT_EQ(tally.faults(), std::vector<std::string>{});
  EXPECT_EQ(tally.unanswered(), 0) << tally.Summary();
  EXPECT_EQ(tally.Outside(200, 201), 0) << tally.Summary();
  EXPECT_EQ(acked.size(), 8u * 40u);

  // Both serve the same list afterwards, every task in it and done.
  Json from_a = Get(a, owner, path), from_b = Get(b, owner, path);
  EXPECT_EQ(from_a, from_b);
  ASSERT_TRUE(from_a["tasks"].is_array());
  EXPECT_EQ(from_a["tasks"].size(), acked.size());
  size_t done = 0;
  for (const auto& t : from_a["tasks"]) done += t.value("done", false) ? 1 : 0;
  EXPECT_EQ(done, acked.size());
  EXPECT_EQ(db_->target().Scalar("SELECT COUNT(*) FROM tasks WHERE list_id = " + S(list)), S(acked.size()));
}

}  // namespace
}  // namespace orbisca::testing
