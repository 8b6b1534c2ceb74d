#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "config/config.h"
#include "db/backend.h"
#include "db/test_records.h"

namespace orbisca::db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// SetEngine as start-up runs it: in a working directory of its own, with the
// configuration from a file there and from ORBISCA_* variables.
class SetEngineTest : public ::testing::Test {
 protected:
  // Relative paths, such as ./db.db and the configuration file, now resolve inside this test's own
  // directory.
  void SetUp() override { cwd_ = std::make_unique<ScopedCwd>(dir_.path()); }
  void TearDown() override {
    // The environment outlives the test, so leftovers would change the configuration of the next
    // one. A name set twice is listed twice, which does no harm.
    for (const auto& v : set_) ::unsetenv(v.c_str());
    SetX(nullptr);
    cwd_.reset();
  }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  void ConfigFile(const std::string& json) { std::ofstream(dir_.File("config.json")) << json; }
  // InitConfig and SetEngine; returns SetEngine's standard output.
  std::string Start(Error* err) {
    // Captured separately so that the returned text holds only what SetEngine prints. GoogleTest
    // allows one capture of standard output at a time, so this one must be fetched before the next
    // begins.
    CaptureStdout();
    Error e = config::InitConfig();
    std::string config_lines = GetCapturedStdout();  // "Config File ... Not Found", "Using defaults."
    (void)config_lines;
    EXPECT_FALSE(e) << e.Text();
    CaptureStdout();
    *err = SetEngine(TestTables());
    return GetCapturedStdout();
  }

  // Declared before cwd_, so it is destroyed after it and the directory is left before the TempDir
  // goes.
  TempDir dir_;
  std::unique_ptr<ScopedCwd> cwd_;
  std::vector<std::string> set_;
};

// Names are quoted in the database's own quote, a quote inside one doubled.
TEST(EngineQuote, InnerQuotesAreDoubled) {
  auto sqlite = Engine::OpenSQLite("unused.db");  // no connection before a statement
  auto [mysql, err] = Engine::OpenMySQL("u:p@tcp(127.0.0.1:1)/d");
  ASSERT_FALSE(err) << err.Text();
  const struct {
    std::string name, sqlite, mysql;
  } cases[] = {
      {"right", R"("right")", "`right`"},
      {"", R"("")", "``"},
      {R"(a"b)", R"("a""b")", R"(`a"b`)"},
      {"a`b", R"("a`b")", "`a``b`"},
      {R"(""x``)", R"("""""x``")", R"(`""x`````)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite->Quote(c.name), c.sqlite) << c.name;
    EXPECT_EQ(mysql->Quote(c.name), c.mysql) << c.name;
  }
}

TEST_F(SetEngineTest, DatabaseTypeIsComparedExactly) {
  Env("ORBISCA_DATABASE_TYPE", "MySQL");
  Env("ORBISCA_DATABASE_PATH", dir_.File("capitals.db"));
  Error err;
  EXPECT_EQ(Start(&err), "");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(X());
  EXPECT_EQ(X()->dialect(), Dialect::SQLite);
  // The file proves that the SQLite branch was taken and that it used the configured path.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("capitals.db")));
}

TEST_F(SetEngineTest, EmptyPathOpensDbDbInTheWorkingDirectory) {
  ConfigFile(R"({"database": {"path": ""}})");
  Error err;
  Start(&err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "db.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "orbisca.db"));
  Person p;
  p.Name = "alice";
  EXPECT_OK(Query().Insert(p));  // the process engine x
}

TEST_F(SetEngineTest, UnusableFileIsASyncError) {
  // OpenSQLite does not touch the file. The first connection is made by the schema step, hence the
  // prefix of the expected error.
  Env("ORBISCA_DATABASE_PATH", dir_.File("no/such/dir/x.db"));
  Error err;
  Start(&err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sync database struct error: unable to open database file");
}

TEST_F(SetEngineTest, MySQLFromConfiguration) {
  if (!HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set";
  std::string why;
  auto db = MySQLDatabase::Create(&why);
  ASSERT_TRUE(db) << why;
  Env("ORBISCA_DATABASE_TYPE", "mysql");
  // Qualified because the fixture's own two-argument Env hides the free function that reads a
  // variable.
  Env("ORBISCA_DATABASE_HOST", testing::Env("ORBISCA_TEST_MYSQL_HOST"));
  Env("ORBISCA_DATABASE_USER", testing::Env("ORBISCA_TEST_MYSQL_USER"));
  Env("ORBISCA_DATABASE_PASSWORD", testing::Env("ORBISCA_TEST_MYSQL_PASSWORD"));
  Env("ORBISCA_DATABASE_DATABASE", db->name());
  Env("ORBISCA_DATABASE_OPENCONNECTIONS", "2");
  Error err;
  Start(&err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(X()->dialect(), Dialect::MySQL);
  // An error-free query shows that the schema step created the table in the new database.
  EXPECT_EQ(Query().Table("people").Exist().err.Text(), "");

  // A wrong password shows in the schema step.
  Env("ORBISCA_DATABASE_PASSWORD", "wrong");
  // Start reads the configuration again, so the changed password takes effect. The connection text
  // still parses, and the server refuses only when SyncSchema connects.
  Start(&err);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("sync database struct error: Error 1045: Access denied"));
}

TEST_F(SetEngineTest, UnknownCacheTypePrintsTheLineAndRunsWithoutCache) {
  Env("ORBISCA_CACHE_ENABLED", "true");
  Env("ORBISCA_CACHE_TYPE", "none");
  Error err;
  EXPECT_EQ(Start(&err),
            "Did not find a valid cache type. Caching disabled. Please refer to the docs for poosible cache types.\n");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_OK(Query().Find<Person>().err);
  ASSERT_OK(Query().Find<Person>().err);
  EXPECT_EQ(X()->StatementCount(), 2u);  // nothing served from a cache
}

TEST_F(SetEngineTest, SQLLogStartsAfterTheSchemaStepAndMasksSecrets) {
  Env("ORBISCA_DATABASE_SHOWQUERIES", "true");
  Error err;
  EXPECT_EQ(Start(&err), "");  // the schema step is never logged
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(X()->StatementCount(), 0u);

  CaptureStdout();
  Person p;
  p.Name = "alice";
  p.Password = "hunter2-hash";
  ASSERT_OK(Query().Insert(p));
  Person ex;
  ex.Password = "hunter2-hash";
  EXPECT_TRUE(Query().Get(ex).value);
  EXPECT_TRUE(Query().Where("people.password = ? AND name = ?", "hunter2-hash", "alice").Exist<Person>().value);
  p.Password = "hunter2-new";
  ASSERT_OK(Query().ID(p.ID).Cols(&Person::Password).Update(p));
  std::string log = GetCapturedStdout();

  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_THAT(log, HasSubstr("[SQL] INSERT INTO \"people\""));
  EXPECT_THAT(log, HasSubstr("\"alice\""));
  EXPECT_THAT(log, HasSubstr("\"***\""));
  EXPECT_EQ(X()->StatementCount(), 4u);
}

// A column named like a secret one but not flagged so.
struct PlainPassword {
  int64_t ID = 0;
  std::string Password;
  static const Descriptor& Describe() {
    static const Descriptor d =
        db::Describe<PlainPassword>("PlainPassword", "plain",
                                    {
                                        F<&PlainPassword::ID>("ID").Col("INT(11)").PrimaryKey(),
                                        F<&PlainPassword::Password>("Password").Col("VARCHAR(250)"),
                                    });
    return d;
  }
};

TEST_F(SetEngineTest, SQLLogMasksTheFlaggedFieldsHoweverTheyAreNamed) {
  Env("ORBISCA_DATABASE_SHOWQUERIES", "true");
  Error err;
  EXPECT_EQ(Start(&err), "");
  ASSERT_FALSE(err) << err.Text();
  Person p;
  p.Name = "alice";
  ASSERT_OK(Query().Insert(p));

  CaptureStdout();
  ASSERT_OK(Query().In(&Person::Password, std::vector<std::string>{"hunter2-a"}).Find<Person>().err);
  ASSERT_OK(Query().In("people.password", {Value("hunter2-b")}).Find<Person>().err);
  EXPECT_EQ(Query().Where("name = ? AND password LIKE ?", "visible-name", "hunter2-c").Count<Person>().value, 0);
  // Through an embedded record.
  EXPECT_EQ(Query().Where("`people`.password = ?", "hunter2-d").Count<PersonWithRight>().value, 0);
  p.Password = "hunter2-e";
  ASSERT_OK(Query().ID(p.ID).Omit(&Person::Name).Update(p));
  // Logged before it fails on the missing table.
  EXPECT_TRUE(Query().Where("password = ?", "unflagged-value").Count<PlainPassword>().err);
  const std::string log = GetCapturedStdout();

  EXPECT_THAT(log, Not(HasSubstr("hunter2"))) << log;
  EXPECT_THAT(log, HasSubstr("\"visible-name\", \"***\""));
  EXPECT_THAT(log, HasSubstr("[\"unflagged-value\"]"));
  size_t masked = 0;
  for (size_t at = log.find("\"***\""); at != std::string::npos; at = log.find("\"***\"", at + 1)) ++masked;
  EXPECT_EQ(masked, 5u) << log;
}

TEST_F(SetEngineTest, CacheFromConfiguration) {
  for (std::string type : {"memory", "redis"}) {
    // Without a Redis server only this round is left out; the memory cache is still tested.
    if (type == "redis" && !HaveRedis()) continue;
    SCOPED_TRACE(type);
    // Each type gets its own file and a new engine, so the statement count starts at zero in both
    // rounds.
    Env("ORBISCA_DATABASE_PATH", dir_.File(type + ".db"));
    Env("ORBISCA_CACHE_ENABLED", "true");
    Env("ORBISCA_CACHE_TYPE", type);
    Env("ORBISCA_CACHE_REDISHOST", testing::Env("ORBISCA_TEST_REDIS_HOST"));
    Env("ORBISCA_CACHE_REDISPASSWORD", testing::Env("ORBISCA_TEST_REDIS_PASSWORD"));
    Error err;
    EXPECT_EQ(Start(&err), "");
    ASSERT_FALSE(err) << err.Text();
    Person p;
    p.Name = UniqueName("cached");  // the Redis entries of other runs never match
    ASSERT_OK(Query().Insert(p));
    for (int i = 0; i < 3; ++i) {
      Person ex;
      ex.Name = p.Name;
      EXPECT_TRUE(Query().Get(ex).value);
    }
    // The insert counts 1 and the first Get counts 1; the second and third Get come from the
    // cache.
    EXPECT_EQ(X()->StatementCount(), 2u);  // the insert and the first lookup
  }
}

// Eight threads writing and reading one SQLite file through the pool.
TEST(Concurrency, ParallelWritersAndReadersOnSQLite) {
  TempDir dir;
  auto engine = Engine::OpenSQLite(dir.File("c.db"));
  ASSERT_OK(engine->SyncSchema(TestTables()));
  constexpr int kThreads = 8, kRows = 40;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        Person p;
        p.Name = "t" + std::to_string(t) + "-" + std::to_string(i);
        p.TeamID = t;
        Error err = Query(engine).Insert(p);
        if (!err) err = Query(engine).ID(p.ID).Cols(&Person::Email).Update(p);
        Person back;
        back.ID = p.ID;
        if (!err) err = Query(engine).Get(back).err;
        if (!err && back.Name != p.Name) err = Error("read another row");
        if (err) {
          ++failures;
          std::lock_guard lock(mu);
          if (first_error.empty()) first_error = err.Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(Query(engine).Count<Person>().value, kThreads * kRows);
}

// Concurrent changes are committed together; each caller still gets its own result. A
// statement failing alone (a duplicate) keeps its error, and one that undoes the whole
// transaction (the trigger) fails alone while the others of its batch are kept.
TEST(Concurrency, WritesCommittedTogetherKeepTheirOwnResults) {
  TempDir dir;
  auto engine = Engine::OpenSQLite(dir.File("g.db"));
  ASSERT_OK(engine->Exec("CREATE TABLE g (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT UNIQUE)").err);
  ASSERT_OK(engine
                ->Exec("CREATE TRIGGER boom BEFORE INSERT ON g WHEN NEW.v LIKE 'boom%' "
                       "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END")
                .err);
  constexpr int kThreads = 16, kRows = 60;
  struct Outcome {
    std::string v;
    int64_t id = 0;
    std::string err;
  };
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        Outcome o;
        o.v = i % 7 == 3    ? "dup"
              : i % 13 == 5 ? "boom" + std::to_string(t)
                            : std::to_string(t) + "-" + std::to_string(i);
        auto [r, err] = engine->Exec("INSERT INTO g (v) VALUES (?)", {Value(o.v)});
        if (err) o.err = err.Text();
        o.id = r.last_insert_id;
        outcomes[t].push_back(o);
      }
    });
  }
  for (auto& th : threads) th.join();

  int dup_ok = 0, ok = 0;
  std::set<int64_t> ids;
  for (const auto& per_thread : outcomes) {
    for (const Outcome& o : per_thread) {
      if (o.v.starts_with("boom")) {
        EXPECT_EQ(o.err, "boom");
      } else if (o.v == "dup") {
        if (o.err.empty())
          ++dup_ok;
        else
          EXPECT_EQ(o.err, "UNIQUE constraint failed: g.v");
      } else {
        EXPECT_EQ(o.err, "") << o.v;
      }
      if (!o.err.empty()) continue;
      ++ok;
      EXPECT_TRUE(ids.insert(o.id).second) << "id " << o.id << " given twice";
      auto [rs, rs_err] = engine->Select("SELECT v FROM g WHERE id = ?", {Value(o.id)});
      ASSERT_OK(rs_err);
      ASSERT_EQ(rs.rows.size(), 1u) << o.v;
      EXPECT_EQ(rs.rows[0][0].AsText(), o.v);
    }
  }
  EXPECT_EQ(dup_ok, 1);
  auto [count, count_err] = engine->Select("SELECT COUNT(*) FROM g");
  ASSERT_OK(count_err);
  EXPECT_EQ(count.rows.at(0).at(0).AsInt(), ok);
}

// Runs f on a thread of its own; nothing when it has not returned within 10 s (it is
// left blocked). A throw comes back as an error starting with "threw".
std::optional<Error> Within10s(std::function<Error()> f) {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  std::thread([done, f = std::move(f)] {
    try {
      done->set_value(f());
    } catch (const std::exception& e) {
      done->set_value(Error(std::string("threw ") + e.what()));
    }
  }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Running out of memory in the writer (std::bad_alloc thrown by the fault seam) fails
// the callers of that batch with an error, keeps none of its uncommitted rows, and the
// writer takes the next writes.
TEST(Concurrency, AWriteBatchThatThrowsFailsItsCallersAndTheWriterGoesOn) {
  TempDir dir;
  auto engine = Engine::OpenSQLite(dir.File("t.db"));
  ASSERT_OK(engine->Exec("CREATE TABLE g (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)").err);
  auto insert = [engine](const std::string& v) {
    return [engine, v] { return engine->Exec("INSERT INTO g (v) VALUES (?)", {Value(v)}).err; };
  };
  auto rows_of = [&](const std::string& v) {
    auto [rs, err] = engine->Select("SELECT id FROM g WHERE v = ?", {Value(v)});
    EXPECT_OK(err);
    return rs.rows.size();
  };
  const std::string kFailed = "write batch aborted: std::bad_alloc";

  // A write on its own.
  InjectSQLiteWriteBadAlloc(0);
  auto alone = Within10s(insert("alone"));
  ASSERT_TRUE(alone) << "the failing write never returned";
  EXPECT_EQ(alone->Text(), kFailed);
  auto next = Within10s(insert("next"));
  ASSERT_TRUE(next) << "the write after the failure never returned";
  EXPECT_OK(*next);
  EXPECT_EQ(rows_of("alone"), 0u);
  EXPECT_EQ(rows_of("next"), 1u);

  // Inside a transaction of many: another connection holds the write lock while the
  // callers queue, so after the first alone the others are committed together, and the
  // fifth of them throws after four ran in the open transaction.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("t.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  InjectSQLiteWriteBadAlloc(5);
  constexpr int kCallers = 12;
  std::vector<std::future<std::optional<Error>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return Within10s(insert("b" + std::to_string(i))); }));
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first waits on the lock
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  int failed = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto r = calls[i].get();
    const std::string v = "b" + std::to_string(i);
    ASSERT_TRUE(r) << v << " never returned";
    if (*r) {
      ++failed;
      EXPECT_EQ(r->Text(), kFailed) << v;
      EXPECT_EQ(rows_of(v), 0u) << v << " failed but was written";
    } else {
      EXPECT_EQ(rows_of(v), 1u) << v;
    }
  }
  EXPECT_GE(failed, 1);
  std::printf("callers failed by the throw inside the batch: %d of %d\n", failed, kCallers);
  auto last = Within10s(insert("last"));
  ASSERT_TRUE(last) << "the write after the failed batch never returned";
  EXPECT_OK(*last);
  EXPECT_EQ(rows_of("last"), 1u);
}

// Another process's write lock: a statement waits for it, and reports busy only after
// the 5 s wait.
TEST(Concurrency, ALockedFileIsWaitedForThenReportedBusy) {
  TempDir dir;
  auto engine = Engine::OpenSQLite(dir.File("l.db"));
  ASSERT_OK(engine->SyncSchema(TestTables()));
  sqlite3* other = nullptr;
  // A raw connection outside the engine's pool plays the other process.
  ASSERT_EQ(sqlite3_open(dir.File("l.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::thread release([&] {
    // Well below the 5 s wait, so the insert must outlast the lock rather than fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  Person p;
  p.Name = "waited";
  EXPECT_OK(Query(engine).Insert(p));  // waited for the commit
  // The helper thread uses the same handle, so it must finish before the handle is used again.
  release.join();

  // Nobody releases the lock this time, so the insert runs into the full wait and the test takes
  // that long.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Person q;
  q.Name = "refused";
  Error err = Query(engine).Insert(q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// A driver whose connections do nothing, to watch the pool.
class CountingDriver : public Driver {
 public:
  struct FakeConn : Conn {
    explicit FakeConn(CountingDriver* d) : d(d) { ++d->open; }
    ~FakeConn() override { --d->open; }
    Result<ResultSet> Query(const std::string&, std::span<const Value>) override { return {}; }
    Result<ExecResult> Exec(const std::string&, std::span<const Value>) override { return {}; }
    bool Broken() const override { return broken; }
    CountingDriver* d;
    bool broken = false;
  };
  Result<std::unique_ptr<Conn>> Connect() override {
    ++connects;
    return {std::make_unique<FakeConn>(this), {}};
  }
  // open goes up and down, connects only rises; comparing them tells reuse from reconnecting.
  std::atomic<int> open{0}, connects{0};
};

TEST(Pool, LimitsOpenConnectionsAndReusesIdleOnes) {
  auto owned = std::make_unique<CountingDriver>();
  // The pool takes ownership, so this pointer is valid only as long as the pool lives.
  CountingDriver* driver = owned.get();
  Pool pool(std::move(owned));
  pool.SetMaxOpen(2);
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(driver->open.load(), 2);

    std::atomic<bool> got{false};
    std::thread third([&] {
      auto c = pool.Acquire();  // waits for a free connection
      got = true;
      // The connection came from the idle list, not from a third Connect.
      EXPECT_TRUE(c.value.reused());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    // Overwriting the lease releases its connection, which wakes the waiting thread.
    a.value = Pool::Lease();  // back to the pool
    third.join();
    EXPECT_TRUE(got.load());
  }
  EXPECT_EQ(driver->open.load(), 2);  // both idle
  EXPECT_EQ(driver->connects.load(), 2);

  // A broken connection is closed, not reused.
  {
    auto a = pool.Acquire();
    // The lease returns the connection at the end of the block, where Release finds it broken and
    // closes it: open falls from 2 to 1.
    static_cast<CountingDriver::FakeConn*>(a.value.operator->())->broken = true;
  }
  EXPECT_EQ(driver->open.load(), 1);
}

// Connections kept by the releasing thread still reach threads waiting at the limit,
// and the limit holds while they pass between threads.
TEST(Pool, HandsKeptConnectionsToWaitingThreads) {
  auto owned = std::make_unique<CountingDriver>();
  CountingDriver* driver = owned.get();
  Pool pool(std::move(owned));
  pool.SetMaxOpen(2);
  std::atomic<int> in_use{0}, most{0}, failures{0};
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto lease = pool.Acquire();
      if (lease.err) {
        ++failures;
        return;
      }
      const int now = ++in_use;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      if (i % 64 == 0) std::this_thread::yield();
      --in_use;
    }
  };
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "a thread waits forever for a connection\n");
    std::_Exit(1);  // the threads cannot be joined
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(driver->connects.load(), 2);
  EXPECT_LE(driver->open.load(), 2);
}

TEST(MySQL, ParsesTheConnectionText) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* database;
  };
  for (const Case& c : {
           Case{"orbisca:@tcp(localhost)/orbisca?charset=utf8&parseTime=true", "orbisca", "", "localhost", 3306,
                "orbisca"},
           Case{"u:p@ss:w@tcp(10.0.0.1:3307)/db?charset=utf8", "u", "p@ss:w", "10.0.0.1", 3307, "db"},
           Case{"u:p@tcp([::1]:3308)/db", "u", "p", "::1", 3308, "db"},
           Case{"u:p@tcp()/db", "u", "p", "127.0.0.1", 3306, "db"},
       }) {
    auto [p, err] = ParseMySQLDSN(c.dsn);
    ASSERT_FALSE(err) << c.dsn << ": " << err.Text();
    EXPECT_EQ(p.user, c.user) << c.dsn;
    EXPECT_EQ(p.password, c.password) << c.dsn;
    EXPECT_EQ(p.host, c.host) << c.dsn;
    EXPECT_EQ(p.port, c.port) << c.dsn;
    EXPECT_EQ(p.database, c.database) << c.dsn;
    EXPECT_EQ(p.charset, "utf8");
  }
  EXPECT_TRUE(ParseMySQLDSN("no-slash").err);
  EXPECT_TRUE(ParseMySQLDSN("u:p@tcp(h:notaport)/db").err);
}

// A connection that the server dropped is replaced, so the service recovers.
TEST(MySQL, RecoversFromABrokenConnection) {
  if (!HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set";
  std::string why;
  auto db = MySQLDatabase::Create(&why);
  ASSERT_TRUE(db) << why;
  auto engine = db->Open();
  engine->SetMaxOpenConnections(1);
  ASSERT_OK(engine->SyncSchema(TestTables()));
  auto admin = db->Open();
  for (int round = 0; round < 2; ++round) {
    auto [rs, rs_err] = engine->Select("SELECT CONNECTION_ID()");
    ASSERT_OK(rs_err);
    const int64_t id = rs.rows.at(0).at(0).AsInt();
    ASSERT_OK(admin->Exec("KILL " + std::to_string(id)).err);
    // A read on the killed connection is retried on a new one.
    auto [again, again_err] = engine->Select("SELECT CONNECTION_ID()");
    ASSERT_OK(again_err);
    EXPECT_NE(again.rows.at(0).at(0).AsInt(), id);
  }
  Person p;
  p.Name = "after";
  EXPECT_OK(Query(engine).Insert(p));

  // The database goes away under the engine: errors, not crashes.
  ASSERT_OK(admin->Exec("DROP DATABASE `" + db->name() + "`").err);
  Error err = Query(engine).Find<Person>().err;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("Error 1146"));
  EXPECT_TRUE(Query(engine).Insert(p));
}

}  // namespace
}  // namespace orbisca::db::testing
