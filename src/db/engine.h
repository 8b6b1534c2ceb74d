// The database engine: one process-wide handle over a pool of SQLite or MySQL
// connections, with an optional row cache and SQL log. Safe for concurrent use.
//
//   if (auto err = db::SetEngine(models::Tables())) { ... }   // start-up
//   auto [found, err] = db::Query().ID(5).Get(user);            // everywhere else (query.h)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "db/value.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::db {

// A value with its error: `auto [found, err] = ...`.
template <class V>
using Result = orbisca::Result<V>;

enum class Dialect { SQLite, MySQL };

class Cache;  // db/cache.h
class Driver;
class Pool;

// One statement with its bound arguments.
struct Statement {
  std::string sql;
  std::vector<Value> args;
  // Per argument: the value fills or matches a secret column and is masked in the SQL log.
  std::vector<bool> secret;
  // Tables the statement reads or writes (row cache keys and invalidation).
  std::vector<std::string> tables;
};

struct ExecResult {
  int64_t affected = 0;
  int64_t last_insert_id = 0;
};

class Engine {
 public:
  // No connection is made until the first statement.
  static std::shared_ptr<Engine> OpenSQLite(std::string path);
  // dsn: "user:password@tcp(host:port)/database?charset=utf8&...". Fails only on a bad text.
  static Result<std::shared_ptr<Engine>> OpenMySQL(std::string_view dsn);
  ~Engine();

  Dialect dialect() const { return dialect_; }
  // An identifier quoted for this database ("right" is reserved on MySQL).
  std::string Quote(std::string_view name) const;
  // The same, appended to out.
  void AppendQuotedName(std::string& out, std::string_view name) const;

  // At most n connections open at once; n <= 0 means no limit.
  void SetMaxOpenConnections(int64_t n);
  // Attaches a row cache (nullptr detaches). Call before the engine is shared.
  void SetCache(std::shared_ptr<Cache> cache);
  bool HasCache() const { return cache_ != nullptr; }
  // Creates or extends the tables of the records (not logged, not counted).
  Error SyncSchema(std::span<const Descriptor* const> tables);
  // From now on every statement is written to standard output as one "[SQL]" line.
  void ShowSQL(bool on) { show_sql_.store(on); }

  // Statements sent to the database since the engine was made, schema step excluded
  // (rows served by the cache cost none).
  uint64_t StatementCount() const;

  // A statement returning rows; served from the row cache when one is attached.
  Result<ResultSet> Select(const Statement& st);
  // The same read handed to a sink row by row, without a ResultSet in between unless the
  // row cache serves or keeps it.
  Error SelectRows(const Statement& st, RowSink& sink);
  // A statement changing rows; invalidates the cached reads of st.tables.
  Result<ExecResult> Exec(const Statement& st);
  // Plain forms for ad-hoc statements.
  Result<ResultSet> Select(std::string sql, std::vector<Value> args = {});
  Result<ExecResult> Exec(std::string sql, std::vector<Value> args = {});

 private:
  Engine(Dialect d, std::unique_ptr<Driver> driver);
  friend class SchemaSync;
  void Log(const Statement& st) const;
  Result<ResultSet> RunSelect(const Statement& st);
  Result<ExecResult> RunExec(const Statement& st);

  Dialect dialect_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<Cache> cache_;
  alignas(64) std::atomic<bool> show_sql_{false};
  // Striped by thread, so that concurrent statements do not share one cache line.
  struct alignas(64) Counter {
    std::atomic<uint64_t> n{0};
  };
  static constexpr size_t kStripes = 16;
  Counter statements_[kStripes];
  void CountStatement();
};

// Makes the process engine x from the configuration: getEngine, the row cache,
// the schema of `tables`, the SQL log switch. Called once at start-up.
Error SetEngine(std::span<const Descriptor* const> tables);
// A new engine as database.* configures it; called by SetEngine.
Result<std::shared_ptr<Engine>> getEngine();
// The process engine x; nullptr before SetEngine succeeded. Engines made x stay alive
// for the life of the process.
Engine* X();
// Replaces x (tests and SetEngine).
void SetX(std::shared_ptr<Engine> engine);

// An identifier quoted for x's database, for condition texts that name reserved
// columns: db::Quote("right").
std::string Quote(std::string_view name);

}  // namespace orbisca::db
