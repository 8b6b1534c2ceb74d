#include "db/cache.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdio>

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
      if (!HaveRedis()) GTEST_SKIP() << "ORBISCA_TEST_REDIS_HOST not set (tests/services.sh)";
      prefix_ = UniqueName("orbisca-test:") + ":";
    }
    engine_ = NewEngine();
    ASSERT_OK(engine_->SyncSchema(TestTables()));
  }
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
    const uint64_t before = e->StatementCount();
    auto [rows, err] = Query(e).Find<Person>();
    EXPECT_FALSE(err) << err.Text();
    if (queried) *queried = e->StatementCount() != before;
    std::vector<std::string> out;
    for (auto& p : rows) out.push_back(p.Name);
    return out;
  }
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

// A plain connection to the test Redis, to look at the keys a cache leaves there.
class RedisProbe {
 public:
  RedisProbe() {
    const std::string host = Env("ORBISCA_TEST_REDIS_HOST");
    const size_t colon = host.rfind(':');
    c_ = redisConnect(host.substr(0, colon).c_str(), std::stoi(host.substr(colon + 1)));
    const std::string password = Env("ORBISCA_TEST_REDIS_PASSWORD");
    if (!password.empty()) freeReplyObject(Command({"AUTH", password}));
  }
  ~RedisProbe() { redisFree(c_); }
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> out;
    redisReply* r = Command({"KEYS", prefix + "*"});
    if (r && r->type == REDIS_REPLY_ARRAY)
      for (size_t i = 0; i < r->elements; ++i) out.emplace_back(r->element[i]->str, r->element[i]->len);
    freeReplyObject(r);
    return out;
  }
  long long Integer(const std::vector<std::string>& args) {
    redisReply* r = Command(args);
    const long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -100;
    freeReplyObject(r);
    return v;
  }

 private:
  redisReply* Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
  }
  redisContext* c_;
};

class RedisCacheTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    if (!IsSkipped()) probe_ = std::make_unique<RedisProbe>();
  }
  std::unique_ptr<RedisProbe> probe_;
};

// Writes and reads of ever new texts: every write leaves the entries before it
// unreachable, and they must not pile up. Entries and indexes expire; only the
// generations, one per table, are kept.
TEST_P(RedisCacheTest, ChurnLeavesFewKeysAndAllOfThemExpire) {
  auto round = [&](int i) {
    Add("p" + std::to_string(i));
    Names(engine_);
    ASSERT_OK(Q().Where("name LIKE ?", "%" + std::to_string(i) + "%").Find<Person>().err);
    Person p;
    p.Name = "p" + std::to_string(i);
    EXPECT_TRUE(Q().Get(p).value);
  };
  round(0);
  const size_t first = probe_->Keys(prefix_).size();
  for (int i = 1; i < 200; ++i) round(i);
  const auto keys = probe_->Keys(prefix_);
  std::printf("redis keys after 1 write/read round: %zu, after 200: %zu\n", first, keys.size());
  EXPECT_LE(keys.size(), first + 4);
  size_t lasting = 0;
  std::string example;
  for (const auto& k : keys) {
    if (k.starts_with(prefix_ + "gen:")) continue;
    if (probe_->Integer({"TTL", k}) <= 0 && lasting++ == 0) example = k;
  }
  EXPECT_EQ(lasting, 0u) << "keys without expiry, e.g. " << example;
}

// Reads alone (ever new search texts, no write) are bounded by the entry limit, the
// oldest going first, and all of them expire.
TEST_P(RedisCacheTest, EntriesAreBoundedAndExpireWithoutWrites) {
  auto e = NewEngine(MakeRedisCache(Env("ORBISCA_TEST_REDIS_HOST"), Env("ORBISCA_TEST_REDIS_PASSWORD"), prefix_,
                                    RedisCacheLimits{.ttl_seconds = 60, .max_entries = 20}));
  Add("a");
  auto search = [&](int i) {
    const uint64_t before = e->StatementCount();
    EXPECT_OK(Query(e).Where("name LIKE ?", "%" + std::to_string(i) + "%").Find<Person>().err);
    return e->StatementCount() != before;  // true: it was not cached
  };
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(search(i));
  size_t entries = 0;
  for (const auto& k : probe_->Keys(prefix_)) entries += k.find(":q:") != std::string::npos;
  EXPECT_EQ(entries, 20u);
  EXPECT_FALSE(search(99));
  EXPECT_TRUE(search(0));

  for (const auto& k : probe_->Keys(prefix_)) {
    if (k.starts_with(prefix_ + "gen:")) continue;
    const long long ttl = probe_->Integer({"TTL", k});
    EXPECT_TRUE(ttl > 0 && ttl <= 60) << k << " expires in " << ttl;
  }
}

// Redis may evict or lose a generation key while entries made under it live on. A
// reborn generation must never take an earlier value: here an entry stored by a read
// that raced a write stays reachable only by the generation before that write.
TEST_P(RedisCacheTest, ALostGenerationNeverBringsBackAnOldEntry) {
  auto cache = NewCache();
  const std::vector<std::string> tables{"people"};
  ResultSet stale;
  stale.columns = {"name"};
  stale.rows = {{Value(std::string("stale"))}};
  for (const bool written_after_loss : {false, true}) {
    SCOPED_TRACE(written_after_loss ? "a write after the loss" : "a read after the loss");
    const std::string statement = written_after_loss ? "read 2" : "read 1";
    if (written_after_loss) cache->Invalidate("people");
    Cache::Ticket raced;
    ResultSet out;
    ASSERT_FALSE(cache->Lookup(tables, statement, raced, out));
    ASSERT_TRUE(raced.usable);
    cache->Invalidate("people");  // the write the read raced
    cache->Store(raced, stale);   // the read's rows, from before the write
    ASSERT_EQ(probe_->Integer({"EXISTS", raced.key}), 1);
    for (const auto& k : probe_->Keys(prefix_))  // all but the entries themselves
      if (k.find(":q:") == std::string::npos) probe_->Integer({"DEL", k});
    if (written_after_loss) cache->Invalidate("people");
    Cache::Ticket later;
    EXPECT_FALSE(cache->Lookup(tables, statement, later, out)) << out.rows.size() << " rows served";
  }
}

INSTANTIATE_TEST_SUITE_P(Db, RedisCacheTest, ::testing::Values("redis"), [](const auto& info) { return info.param; });

// The parameter itself becomes the suffix of the test name, so a failure shows which cache it was.
INSTANTIATE_TEST_SUITE_P(Db, CacheTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orbisca::db::testing
