/*
 * Runs SQL statements on pooled connections, with an optional read cache in front. A read that
 * names its tables tries the cache first; a write goes to the database and then invalidates the
 * tables it names. Pool keeps idle connections in atomic slots picked by thread number, and in a
 * shared list under a mutex for when a slot is empty or taken. SetEngine builds the engine from
 * the config, publishes it through X(), then attaches the cache and syncs the schema.
 */
#include "db/engine.h"

#include <filesystem>

#include <cstdio>
#include <mutex>

#include "config/config.h"
#include "db/backend.h"
#include "db/cache.h"
#include "log/log.h"

namespace orbisca::db {

// ---------------------------------------------------------------- pool

namespace {
// Bounds idle_ alone; connections resting in the slots come on top of it.
constexpr size_t kMaxIdle = 32;

// Numbers threads in the order of their first call. Callers take it modulo kSlots, so threads can
// share a slot and every take or put must be atomic.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
}  // namespace

Pool::~Pool() {
  // The slots own their connections through raw pointers, so they need an explicit delete; those
  // in idle_ free themselves.
  for (Slot& s : slots_) delete s.conn.exchange(nullptr);
}

// Zero or less means no limit. Waiters are woken to test the new limit; after a lowering, surplus
// connections are closed as they are released, not here.
void Pool::SetMaxOpen(int64_t n) {
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  cv_.notify_all();
}

// Call with mu_ held, since it moves the connection it finds into idle_. The plain load skips
// empty slots cheaply, and the exchange can still yield null if another thread was faster.
bool Pool::TakeFromSlots() {
  for (Slot& s : slots_) {
    if (s.conn.load() == nullptr) continue;
    if (Conn* c = s.conn.exchange(nullptr)) {
      idle_.emplace_back(c);
      return true;
    }
  }
  return false;
}

// Tries the thread's own slot without a lock, then idle_ and the other slots, then opens a
// connection if the limit allows, and otherwise waits. The last Lease argument is true for a
// reused connection and false for a new one.
Result<Pool::Lease> Pool::Acquire() {
  Slot& slot = slots_[ThreadSlot() % kSlots];
  if (slot.conn.load(std::memory_order_relaxed) != nullptr) {
    if (Conn* c = slot.conn.exchange(nullptr, std::memory_order_acquire)) {
      return {Lease(this, std::unique_ptr<Conn>(c), true), {}};
    }
  }
  std::unique_lock lock(mu_);
  bool waiting = false;
  for (;;) {
    if (!idle_.empty() || TakeFromSlots()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (waiting) waiters_.fetch_sub(1);
      return {Lease(this, std::move(c), true), {}};
    }
    const int64_t max_open = max_open_.load();
    // With a limit of 2 and two connections open the thread must wait; with one open it leaves the
    // loop to connect.
    if (max_open == 0 || open_.load() < max_open) break;
    if (!waiting) {
      // Counted before the slots are looked at again, so that a release racing with this
      // either sees the count or leaves its connection where TakeFromSlots finds it.
      waiters_.fetch_add(1);
      waiting = true;
      continue;
    }
    cv_.wait(lock);
  }
  if (waiting) waiters_.fetch_sub(1);
  // The place is counted before the lock is dropped, so threads connecting at the same time cannot
  // exceed the limit together. A failed connect gives the place back and wakes one waiter to use
  // it.
  ++open_;
  lock.unlock();
  auto [conn, err] = driver_->Connect();
  if (err) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return {Lease(), err};
  }
  return {Lease(this, std::move(conn), false), {}};
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  const int64_t max_open = max_open_.load(std::memory_order_relaxed);
  // These reads are only a quick filter without the lock; ReleaseLocked tests the same conditions
  // again under it.
  if (!conn->Broken() && (max_open == 0 || open_.load(std::memory_order_relaxed) <= max_open)) {
    Slot& slot = slots_[ThreadSlot() % kSlots];
    Conn* expected = nullptr;
    // Succeeds only on an empty slot. From then on another thread may own the connection, so conn
    // must give it up without touching it.
    if (slot.conn.compare_exchange_strong(expected, conn.get())) {
      conn.release();
      if (waiters_.load() == 0) return;
      // A thread waits: hand over through idle_ whatever is still in the slot.
      conn.reset(slot.conn.exchange(nullptr));
      // Null means another thread has already taken the connection, so there is nothing left to
      // hand over.
      if (!conn) return;
    }
  }
  ReleaseLocked(std::move(conn));
}

void Pool::ReleaseLocked(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  // With 5 open and a limit of 3, the next two releases close their connections and the third
  // keeps its own.
  const bool over_limit = max_open_ > 0 && open_ > max_open_;
  if (conn->Broken() || over_limit || idle_.size() >= kMaxIdle) {
    --open_;
    cv_.notify_one();
    lock.unlock();
    conn.reset();  // closed outside the lock
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

// ---------------------------------------------------------------- engine

Engine::Engine(Dialect d, std::unique_ptr<Driver> driver)
    : dialect_(d), pool_(std::make_unique<Pool>(std::move(driver))) {}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::OpenSQLite(std::string path) {
  return std::shared_ptr<Engine>(new Engine(Dialect::SQLite, MakeSQLiteDriver(std::move(path))));
}

Result<std::shared_ptr<Engine>> Engine::OpenMySQL(std::string_view dsn) {
  auto [params, err] = ParseMySQLDSN(dsn);
  if (err) return {nullptr, err};
  return {std::shared_ptr<Engine>(new Engine(Dialect::MySQL, MakeMySQLDriver(std::move(params)))), {}};
}

std::string Engine::Quote(std::string_view name) const {
  std::string out;
  AppendQuotedName(out, name);
  return out;
}

void Engine::AppendQuotedName(std::string& out, std::string_view name) const {
  const char q = dialect_ == Dialect::MySQL ? '`' : '"';
  out.reserve(out.size() + name.size() + 2);
  out.push_back(q);
  // For MySQL the name a`b first appends a` and a second backtick, then b, which gives `a``b` with
  // the outer quotes.
  for (size_t start = 0;;) {
    const size_t at = name.find(q, start);
    if (at == std::string_view::npos) {
      out.append(name.substr(start));
      break;
    }
    out.append(name.substr(start, at + 1 - start));
    out.push_back(q);  // a quote inside a name is doubled
    start = at + 1;
  }
  out.push_back(q);
}

void Engine::SetMaxOpenConnections(int64_t n) { pool_->SetMaxOpen(n); }

// A plain assignment that Select and Exec read without a lock, so the cache must be set before
// other threads use the engine.
void Engine::SetCache(std::shared_ptr<Cache> cache) { cache_ = std::move(cache); }

namespace {

// Escapes control bytes so that a text value cannot break the log line. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
void AppendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The cache key of a read: the statement and its arguments, unambiguously joined.
std::string CacheKey(const Statement& st) {
  std::string key = st.sql;
  for (const Value& v : st.args) {
    // Arguments 7 and "ab" add \0i7\0t2:ab. The type letter keeps 1, true and "1" apart, and the
    // length stops a text that contains \0 from passing for two arguments.
    key.push_back('\0');
    switch (v.type()) {
      case Value::Type::Null: key += 'n'; break;
      case Value::Type::Int: key += 'i' + std::to_string(v.int_value()); break;
      case Value::Type::Bool: key += v.bool_value() ? "b1" : "b0"; break;
      case Value::Type::Text: key += 't' + std::to_string(v.text_value().size()) + ':' + v.text_value(); break;
    }
  }
  return key;
}

}  // namespace

void Engine::Log(const Statement& st) const {
  std::string line = "[SQL] " + st.sql;
  if (!st.args.empty()) {
    line += " [";
    for (size_t i = 0; i < st.args.size(); ++i) {
      if (i) line += ", ";
      const Value& v = st.args[i];
      // secret may be shorter than args; an argument without an entry is logged in full.
      if (i < st.secret.size() && st.secret[i]) {
        line += "\"***\"";
        continue;
      }
      switch (v.type()) {
        case Value::Type::Null: line += "NULL"; break;
        case Value::Type::Int: line += std::to_string(v.int_value()); break;
        case Value::Type::Bool: line += v.bool_value() ? "true" : "false"; break;
        case Value::Type::Text: AppendQuoted(line, v.text_value()); break;
      }
    }
    line += "]";
  }
  line += "\n";
  // One write per line so that lines of concurrent statements never mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Engine::CountStatement() {
  static std::atomic<size_t> next_stripe{0};
  // Each thread sticks to one stripe, so busy threads seldom contend for the same counter.
  thread_local const size_t stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  statements_[stripe].n.fetch_add(1, std::memory_order_relaxed);
}

// The stripes are read one after another, so statements running meanwhile may or may not be
// included.
uint64_t Engine::StatementCount() const {
  uint64_t sum = 0;
  for (const Counter& c : statements_) sum += c.n.load(std::memory_order_relaxed);
  return sum;
}

Result<ResultSet> Engine::RunSelect(const Statement& st) {
  if (show_sql_.load(std::memory_order_relaxed)) Log(st);
  CountStatement();
  return pool_->Run([&](Conn& c) { return c.Query(st.sql, st.args); }, true);
}

Result<ExecResult> Engine::RunExec(const Statement& st) {
  if (show_sql_.load(std::memory_order_relaxed)) Log(st);
  CountStatement();
  return pool_->Run([&](Conn& c) { return c.Exec(st.sql, st.args); });
}

Result<ResultSet> Engine::Select(const Statement& st) {
  if (!cache_ || st.tables.empty()) return RunSelect(st);
  Cache::Ticket ticket;
  ResultSet cached;
  // The ticket is obtained before the database is read and handed back with the rows. A failed
  // read or an unusable ticket stores nothing.
  if (cache_->Lookup(st.tables, CacheKey(st), ticket, cached)) return {std::move(cached), {}};
  auto r = RunSelect(st);
  if (!r.err && ticket.usable) cache_->Store(ticket, r.value);
  return r;
}

Error Engine::SelectRows(const Statement& st, RowSink& sink) {
  // The cache stores whole results, so rows are collected first and the sink sees none of them if
  // the read fails. Without a cache the sink goes straight to the connection.
  if (cache_ && !st.tables.empty()) {
    auto [rs, err] = Select(st);
    if (err) return err;
    FeedRows(rs, sink);
    return {};
  }
  if (show_sql_.load(std::memory_order_relaxed)) Log(st);
  CountStatement();
  return pool_->Run([&](Conn& c) { return Result<bool>{true, c.QueryRows(st.sql, st.args, sink)}; }, true).err;
}

Result<ExecResult> Engine::Exec(const Statement& st) {
  auto r = RunExec(st);
  // Also after a failure: a broken connection may have left the write done.
  if (cache_) {
    if (st.tables.empty()) {
      cache_->Invalidate("*");
    } else {
      for (const std::string& t : st.tables) cache_->Invalidate(t);
    }
  }
  return r;
}

Result<ResultSet> Engine::Select(std::string sql, std::vector<Value> args) {
  Statement st{std::move(sql), std::move(args), {}, {}};
  return Select(st);  // no tables: never cached
}

Result<ExecResult> Engine::Exec(std::string sql, std::vector<Value> args) {
  Statement st{std::move(sql), std::move(args), {}, {}};
  return Exec(st);  // no tables: invalidates every cached read
}

// ---------------------------------------------------------------- x

namespace {
// A plain pointer: every query reads x, and x is never closed.
std::atomic<Engine*> g_engine{nullptr};
std::mutex g_keep_mu;
// Holding a reference here keeps pointers obtained from X() valid after another engine has
// replaced theirs.
std::vector<std::shared_ptr<Engine>> g_keep;  // every engine that was x
}  // namespace

Engine* X() { return g_engine.load(std::memory_order_acquire); }
void SetX(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(g_keep_mu);
  // The release pairs with the acquire in X(), so a reader sees a fully built engine. A null
  // engine makes X() return null and is not kept.
  g_engine.store(engine.get(), std::memory_order_release);
  if (engine) g_keep.push_back(std::move(engine));
}

std::string Quote(std::string_view name) {
  if (auto e = X()) return e->Quote(name);
  return "\"" + std::string(name) + "\"";
}

// Any database.type other than "mysql" selects SQLite, and an empty path falls back to ./db.db.
Result<std::shared_ptr<Engine>> getEngine() {
  if (config::GetString("database.type") == "mysql") {
    std::string dsn = log::Sprintf("%s:%s@tcp(%s)/%s?charset=utf8&parseTime=true",
                                   {config::GetString("database.user"), config::GetString("database.password"),
                                    config::GetString("database.host"), config::GetString("database.database")});
    auto [engine, err] = Engine::OpenMySQL(dsn);
    if (err) return {nullptr, err};
    engine->SetMaxOpenConnections(config::GetInt("database.openconnections"));
    return {engine, {}};
  }
  std::string path = config::GetString("database.path");
  if (path.empty()) path = "./db.db";
  return {Engine::OpenSQLite(path), {}};
}

namespace {

// Redis keys name the database they cache, so deployments on other databases that share
// one Redis server never read each other's rows.
std::string RedisPrefix() {
  std::string db;
  if (config::GetString("database.type") == "mysql") {
    db = "mysql:" + config::GetString("database.host") + "/" + config::GetString("database.database");
  } else {
    // The fallback must match the one in getEngine. Making the path absolute separates equal
    // relative paths: ./db.db started in /srv/a becomes sqlite:/srv/a/db.db. If that fails, the
    // path is used as configured.
    std::string path = config::GetString("database.path");
    if (path.empty()) path = "./db.db";
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    db = "sqlite:" + (ec ? path : abs.lexically_normal().string());
  }
  return "orbisca:" + db + ":";
}

}  // namespace

Error SetEngine(std::span<const Descriptor* const> tables) {
  auto [engine, err] = getEngine();
  if (err) return Error(log::Sprintf("Failed to connect to database: %v", {err}));
  // From here X() returns the new engine, even if the schema sync below fails.
  SetX(engine);

  if (config::GetBool("cache.enabled")) {
    const std::string type = config::GetString("cache.type");
    if (type == "redis") {
      engine->SetCache(MakeRedisCache(config::GetString("cache.redishost"), config::GetString("cache.redispassword"),
                                      RedisPrefix()));
    } else if (type == "memory") {
      engine->SetCache(MakeMemoryCache(config::GetInt("cache.maxelementsize")));
    } else {
      std::fputs(
          "Did not find a valid cache type. Caching disabled. Please refer to the docs for poosible cache types.\n",
          stdout);
      std::fflush(stdout);
    }
  }

  if (Error e = engine->SyncSchema(tables)) return Error(log::Sprintf("sync database struct error: %v", {e}));
  // Applied after the sync, so this setting does not govern the logging of the schema statements.
  engine->ShowSQL(config::GetBool("database.showqueries"));
  return {};
}

}  // namespace orbisca::db
