/*
 * Checks the row encoding directly and the caches through an Engine on a SQLite file. The engine's
 * statement count tells a cached read from one that reached the database, so the tests compare it
 * before and after a read. The CacheTest cases run once per cache kind, and the Redis runs are
 * skipped when no server is configured. The last test covers eviction, which only the memory cache
 * does itself.
 */
#include "db/cache.h"

#include <gtest/gtest.h>

#include "db/test_records.h"

namespace orbisca::db::testing {
namespace {

TEST(RowEncoding, RoundTripsAndRejectsDamage) {
  ResultSet rs;
  rs.columns = {"id", "name", "id", "flag"};
  // The cells cover each type and the awkward values: the smallest int64, a text with a zero byte
  // inside, a null, and 2^40, whose low 32 bits are all zero, so it survives only if the high half
  // is kept.
  rs.rows = {{Value(int64_t{-9223372036854775807LL - 1}), Value(std::string("a\0b", 3)), Value(), Value(true)},
             {Value(7), Value(""), Value(int64_t{1} << 40), Value(false)}};
  const std::string data = EncodeRows(rs);
  auto back = DecodeRows(data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->columns, rs.columns);
  EXPECT_EQ(back->rows, rs.rows);
  // The last byte is the value of the final Bool cell, so the decoder finds its tag and then runs
  // out of data. With an extra byte all cells decode and the check for leftovers refuses the
  // result.
  EXPECT_FALSE(DecodeRows(data.substr(0, data.size() - 1)));
  EXPECT_FALSE(DecodeRows(data + "x"));
  EXPECT_FALSE(DecodeRows(""));
  // No columns and no rows is still a valid result, encoded as two zero counts.
  EXPECT_TRUE(DecodeRows(EncodeRows(ResultSet{})));
}

// The same cases on the memory cache and on Redis.
class CacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      // A skip in SetUp also keeps the test body from running, so no test meets the engine_ that
      // is still null here.
      if (!HaveRedis()) GTEST_SKIP() << "ORBISCA_TEST_REDIS_HOST not set (tests/services.sh)";
      // Must be set before NewEngine, which passes it to the cache. A prefix per test keeps
      // entries and counters of other runs on the same server out of the way.
      prefix_ = UniqueName("orbisca-test:") + ":";
    }
    engine_ = NewEngine();
    ASSERT_OK(engine_->SyncSchema(TestTables()));
  }
  // The entry limit applies to the memory cache only.
  std::shared_ptr<Cache> NewCache(int64_t entries = 100) {
    if (GetParam() == "redis")
      return MakeRedisCache(Env("ORBISCA_TEST_REDIS_HOST"), Env("ORBISCA_TEST_REDIS_PASSWORD"), prefix_);
    return MakeMemoryCache(entries);
  }
  // Another engine on the same file; with Redis it shares the cache server too.
  std::shared_ptr<Engine> NewEngine(std::shared_ptr<Cache> cache = nullptr) {
    auto e = Engine::OpenSQLite(dir_.File("c.db"));
    e->SetCache(cache ? cache : NewCache());
    return e;
  }
  Query Q() { return Query(engine_); }
  // Names of the people as engine e reads them, and whether that cost a statement.
  std::vector<std::string> Names(const std::shared_ptr<Engine>& e, bool* queried = nullptr) {
    // Only the Find lies between the two counts, so a difference means that this read reached the
    // database.
    const uint64_t before = e->StatementCount();
    std::vector<Person> rows;
    Error err = Query(e).Find(rows);
    EXPECT_FALSE(err) << err.Text();
    if (queried) *queried = e->StatementCount() != before;
    std::vector<std::string> out;
    for (auto& p : rows) out.push_back(p.Name);
    return out;
  }
  // Writes through engine_, so it is that engine's cache that hears of the write.
  Person Add(const std::string& name) {
    Person p;
    p.Name = name;
    Error err = Q().Insert(p);
    EXPECT_FALSE(err) << err.Text();
    return p;
  }

  TempDir dir_;
  std::string prefix_;
  std::shared_ptr<Engine> engine_;
};

TEST_P(CacheTest, ReadsAreCachedAndEveryWriteInvalidates) {
  Person a = Add("a");
  bool queried = false;
  EXPECT_EQ(Names(engine_, &queried), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(queried);
  EXPECT_EQ(Names(engine_, &queried), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(queried);  // served from the cache

  Add("b");
  EXPECT_EQ(Names(engine_, &queried), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queried);

  a.Name = "a2";
  ASSERT_OK(Query(engine_).ID(a.ID).Update(a));
  // The names alone prove the point: a stale entry would still answer "a".
  EXPECT_EQ(Names(engine_), (std::vector<std::string>{"a2", "b"}));

  ASSERT_OK(Query(engine_).ID(a.ID).Delete<Person>());
  EXPECT_EQ(Names(engine_), (std::vector<std::string>{"b"}));

  // A lookup and a count go the same way.
  Person ex;
  ex.Name = "b";
  EXPECT_TRUE(Q().Get(ex).value);
  EXPECT_EQ(Q().Count<Person>().value, 1);
  ASSERT_OK(engine_->Exec("DELETE FROM people").err);  // a plain statement invalidates everything
  // Repeats the condition of the first Get with a new record, so entries left valid would still
  // answer true here and 1 for the count.
  Person ex2;
  ex2.Name = "b";
  EXPECT_FALSE(Q().Get(ex2).value);
  EXPECT_EQ(Q().Count<Person>().value, 0);
}

TEST_P(CacheTest, AWriteToAJoinedTableInvalidatesTheJoin) {
  Person a = Add("a");
  auto shared = [&] {
    return Q().Table("people").Join("INNER", "shares", "shares.person_id = people.id").Count<Person>().value;
  };
  // This read caches the 0. The insert below writes only to shares, so a key built from the
  // generation of people alone would find that 0 again.
  EXPECT_EQ(shared(), 0);
  Share s;
  s.PersonID = a.ID;
  s.TeamID = 1;
  ASSERT_OK(Q().Insert(s));
  EXPECT_EQ(shared(), 1);
}

TEST_P(CacheTest, EnginesSharingOneCacheServerSeeEachOthersWrites) {
  if (GetParam() != "redis") GTEST_SKIP() << "a memory cache belongs to one process";
  auto other = NewEngine();  // a second server instance: own pool, own Redis connections
  Add("a");
  EXPECT_EQ(Names(other), (std::vector<std::string>{"a"}));
  bool queried = true;
  EXPECT_EQ(Names(other, &queried), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(queried);
  // A third instance finds the entry the second one stored.
  EXPECT_EQ(Names(NewEngine(), &queried), (std::vector<std::string>{"a"}));
  // The key depends on the prefix, the generations and the statement, not on the instance, so a
  // new engine hits at once.
  EXPECT_FALSE(queried);

  // Raises the counter of people in Redis; the other instance reads it at its next lookup and so
  // builds a different key.
  Add("b");  // through the first instance
  EXPECT_EQ(Names(other, &queried), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queried);
}

TEST_P(CacheTest, ACacheThatFailsFallsBackToTheDatabase) {
  std::shared_ptr<Cache> broken;
  if (GetParam() == "redis") {
    broken = MakeRedisCache("127.0.0.1:1", "", prefix_);  // nobody listens
  } else {
    broken = MakeMemoryCache(0);  // keeps nothing
  }
  auto e = NewEngine(broken);
  Person p;
  p.Name = "a";
  ASSERT_OK(Query(e).Insert(p));
  bool queried = false;
  EXPECT_EQ(Names(e, &queried), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Names(e, &queried), (std::vector<std::string>{"a"}));
  // The flag is from the second read: the first one stored nothing, so the repeat has to query as
  // well.
  EXPECT_TRUE(queried);
  if (GetParam() == "redis") {
    // The refused login leaves this engine without a usable cache connection, and the read must
    // still return the rows.
    auto wrong = NewEngine(MakeRedisCache(Env("ORBISCA_TEST_REDIS_HOST"), "wrong-password", prefix_));
    EXPECT_EQ(Names(wrong), (std::vector<std::string>{"a"}));
  }
}

TEST(MemoryCache, DropsTheLeastRecentlyUsedEntry) {
  TempDir dir;
  auto e = Engine::OpenSQLite(dir.File("m.db"));
  e->SetCache(MakeMemoryCache(2));
  ASSERT_OK(e->SyncSchema(TestTables()));
  // No person exists in this test; the negative answer is cached like any other, and each name
  // makes a key of its own.
  auto read = [&](const std::string& name) {
    const uint64_t before = e->StatementCount();
    EXPECT_FALSE(Query(e).Where("name = ?", name).Exist<Person>().err);
    return e->StatementCount() != before;  // true: it was not cached
  };
  EXPECT_TRUE(read("x"));
  EXPECT_TRUE(read("y"));
  EXPECT_FALSE(read("x"));  // x is now the most recent
  // Most recent first, the two places go from y, x to x, y by the hit on x, then to z, x; without
  // that hit x would have been dropped.
  EXPECT_TRUE(read("z"));   // evicts y
  EXPECT_FALSE(read("x"));
  EXPECT_TRUE(read("y"));
}

// The parameter itself becomes the suffix of the test name, so a failure shows which cache it was.
INSTANTIATE_TEST_SUITE_P(Db, CacheTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orbisca::db::testing
