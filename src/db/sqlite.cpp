// SQLite driver on the libsqlite3 C API.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/backend.h"

namespace orbisca::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxCachedStatements = 256;

std::atomic<int> g_bad_alloc_after{-1};  // InjectSQLiteWriteBadAlloc

class Writer;
Result<sqlite3*> Open(const std::string& path);

class SQLiteConn : public Conn {
 public:
  SQLiteConn(sqlite3* db, std::shared_ptr<Writer> writer) : db_(db), writer_(std::move(writer)) {}
  ~SQLiteConn() override {
    for (auto& [sql, c] : stmts_) sqlite3_finalize(c.st);
    sqlite3_close_v2(db_);
  }

  Result<ResultSet> Query(const std::string& sql, std::span<const Value> args) override {
    Cached* c = nullptr;
    if (Error err = Prepare(sql, args, &c)) return {{}, err};
    sqlite3_stmt* st = c->st;
    const int n = sqlite3_column_count(st);
    ResultSet out;
    out.columns = Names(*c);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return {{}, Fail(st)};
      std::vector<Value>& row = out.rows.emplace_back();
      row.reserve(n);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row.emplace_back(); break;
          case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: row.emplace_back(static_cast<int64_t>(sqlite3_column_double(st, i))); break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row.emplace_back(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
          }
        }
      }
    }
    Done(st);
    return {std::move(out), {}};
  }

  // Each row is read where SQLite holds it, into the sink's records; no Value in between.
  Error QueryRows(const std::string& sql, std::span<const Value> args, RowSink& sink) override {
    Cached* c = nullptr;
    if (Error err = Prepare(sql, args, &c)) return err;
    sqlite3_stmt* st = c->st;
    // Ready for the next use however the sink leaves (it may throw).
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() { Done(st); }
    } reset{st};
    sink.Columns(Names(*c), c->distinct, RowSink::kRowsUnknown);
    Row row(st);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
      sink.Row(row);
    }
  }

  Result<ExecResult> Exec(const std::string& sql, std::span<const Value> args) override;

  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Runs a changing statement on this connection (the writer's own).
  Result<ExecResult> ExecHere(const std::string& sql, std::span<const Value> args) {
    Cached* c = nullptr;
    if (Error err = Prepare(sql, args, &c)) return {{}, err};
    sqlite3_stmt* st = c->st;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return {{}, Fail(st)};
    ExecResult out{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    Done(st);
    return {out, {}};
  }

  bool Broken() const override { return false; }

 private:
  // A prepared statement with its result's column names.
  struct Cached {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> names;
    bool distinct = true;  // no name repeats
  };

  // A row read in place: sqlite3_column_value once per column, then the cheap value calls.
  // The connection is used by one thread at a time, so its unprotected values are safe.
  class Row final : public RowSource {
   public:
    explicit Row(sqlite3_stmt* st) : st_(st) {}
    void Load(char* base, std::span<const ColumnSlot> slots, bool) override {
      for (const ColumnSlot& s : slots) {
        sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(s.column));
        char* at = base + s.offset;
        switch (s.kind) {
          case ColumnSlot::Kind::Int: *reinterpret_cast<int64_t*>(at) = Int(v); break;
          case ColumnSlot::Kind::Bool: *reinterpret_cast<bool*>(at) = Int(v) != 0; break;
          case ColumnSlot::Kind::Text: Text(v, *reinterpret_cast<std::string*>(at)); break;
        }
      }
    }

   private:
    static int64_t Int(sqlite3_value* v) {
      switch (sqlite3_value_type(v)) {
        case SQLITE_NULL: return 0;
        case SQLITE_INTEGER: return sqlite3_value_int64(v);
        case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_value_double(v));
        default: return IntOfText(TextOf(v));
      }
    }
    static void Text(sqlite3_value* v, std::string& into) {
      switch (sqlite3_value_type(v)) {
        case SQLITE_NULL: into.clear(); return;
        case SQLITE_INTEGER: into = std::to_string(static_cast<int64_t>(sqlite3_value_int64(v))); return;
        case SQLITE_FLOAT: into = std::to_string(static_cast<int64_t>(sqlite3_value_double(v))); return;
        default: {
          const std::string_view t = TextOf(v);
          into.assign(t.data(), t.size());
        }
      }
    }
    static std::string_view TextOf(sqlite3_value* v) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      if (!text) return {};
      return {text, static_cast<size_t>(sqlite3_value_bytes(v))};
    }
    sqlite3_stmt* st_;
  };

  // The column names as the statement has them now; read again should a recompiled
  // statement (a changed schema) have another number of columns.
  static const std::vector<std::string>& Names(Cached& c) {
    const int n = sqlite3_column_count(c.st);
    if (static_cast<int>(c.names.size()) != n) {
      c.names.clear();
      c.names.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(c.st, i);
        c.names.emplace_back(name ? name : "");
      }
      c.distinct = true;
      for (size_t i = 0; i < c.names.size(); ++i)
        for (size_t j = 0; j < i; ++j) c.distinct = c.distinct && c.names[i] != c.names[j];
    }
    return c.names;
  }

  Error Prepare(const std::string& sql, std::span<const Value> args, Cached** out) {
    Cached* c = nullptr;
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      c = &it->second;
    } else {
      sqlite3_stmt* fresh = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &fresh, nullptr) != SQLITE_OK) {
        return Error(sqlite3_errmsg(db_));
      }
      if (stmts_.size() >= kMaxCachedStatements) {
        for (auto& [s, old] : stmts_) sqlite3_finalize(old.st);
        stmts_.clear();
      }
      c = &stmts_.emplace(sql, Cached{fresh, {}}).first->second;
      Names(*c);
    }
    sqlite3_stmt* st = c->st;
    const int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.type()) {
        case Value::Type::Null: rc = sqlite3_bind_null(st, i + 1); break;
        case Value::Type::Int: rc = sqlite3_bind_int64(st, i + 1, v.int_value()); break;
        case Value::Type::Bool: rc = sqlite3_bind_int64(st, i + 1, v.bool_value() ? 1 : 0); break;
        case Value::Type::Text:
          rc = sqlite3_bind_text64(st, i + 1, v.text_value().data(), v.text_value().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
      }
      if (rc != SQLITE_OK) {
        Done(st);
        return Error(sqlite3_errmsg(db_));
      }
    }
    *out = c;
    return {};
  }

  Error Fail(sqlite3_stmt* st) {
    Error err(sqlite3_errmsg(db_));
    Done(st);
    return err;
  }

  // Ready for the next use; bound texts are not referenced afterwards.
  static void Done(sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  sqlite3* db_;
  std::shared_ptr<Writer> writer_;
  std::unordered_map<std::string, Cached> stmts_;
};

// The file takes one writer at a time, so every change of this process runs on one
// connection of its own. Writers queue here instead of in SQLite's busy handler, which
// sleeps for up to 100 ms between tries (other processes still meet the busy timeout);
// the one connection keeps its page cache, which a connection seeing another one's
// commit must drop. Changes that arrive while one runs are committed together, in one
// transaction, by the first of their callers (group commit): a commit costs as much as
// ten single-row inserts, so this multiplies the writes per second under load. Each
// caller returns after the commit holding its change, with its own result or error.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}

  Result<ExecResult> Exec(const std::string& sql, std::span<const Value> args) {
    Job job{&sql, args, {}, {}, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    while (!job.done) {
      if (running_) {
        cv_.wait(lock);
        continue;
      }
      running_ = true;
      std::vector<Job*> batch;
      batch.swap(queue_);
      lock.unlock();
      RunGuarded(batch);
      lock.lock();
      for (Job* j : batch) j->done = true;
      running_ = false;
      cv_.notify_all();
    }
    return {job.out, job.err};
  }

 private:
  struct Job {
    const std::string* sql;
    std::span<const Value> args;
    ExecResult out;
    Error err;
    bool done;
    bool kept = false;  // err and out are final: the change is in the file or refused
  };

  // Whatever Run throws (out of memory), the batch ends: the connection goes, which
  // rolls back a transaction left open, and every caller whose change was not kept
  // gets the error. The next batch opens the connection anew.
  void RunGuarded(const std::vector<Job*>& batch) noexcept {
    Error failed;
    try {
      Run(batch);
      return;
    } catch (const std::exception& e) {
      failed = Aborted(e.what());
    } catch (...) {
      failed = Aborted("unknown exception");
    }
    conn_.reset();
    for (Job* j : batch) {
      if (!j->kept) j->err = failed;
    }
  }

  Error Aborted(const char* what) const noexcept {
    try {
      return Error(std::string("write batch aborted: ") + what);
    } catch (...) {
      return out_of_memory_;  // made beforehand: copying it allocates nothing
    }
  }

  void Run(const std::vector<Job*>& batch) {
    if (!conn_) {
      auto [db, err] = Open(path_);
      if (err) {
        for (Job* j : batch) j->err = err;
        return;
      }
      conn_ = std::make_unique<SQLiteConn>(db, nullptr);
    }
    // Other statements (schema changes, pragmas) may refuse to run in a transaction.
    std::vector<Job*> together, alone;
    for (Job* j : batch) (ChangesRows(*j->sql) ? together : alone).push_back(j);
    if (together.size() < 2 || !RunTogether(together)) alone.insert(alone.begin(), together.begin(), together.end());
    for (Job* j : alone) {
      j->err = RunJob(*j);
      j->kept = true;
    }
  }

  Error RunJob(Job& j) {
    if (g_bad_alloc_after.load(std::memory_order_relaxed) >= 0 && g_bad_alloc_after.fetch_sub(1) == 0)
      throw std::bad_alloc();
    auto [out, err] = conn_->ExecHere(*j.sql, j.args);
    if (!err) j.out = out;
    return err;
  }

  static bool ChangesRows(std::string_view sql) {
    for (std::string_view verb : {"INSERT", "UPDATE", "DELETE"}) {
      if (sql.size() > verb.size() &&
          std::equal(verb.begin(), verb.end(), sql.begin(), [](char a, char b) { return a == (b & ~0x20); })) {
        return true;
      }
    }
    return false;
  }

  // One transaction for the whole batch. A statement failing on its own (a constraint)
  // only undoes itself and keeps its error; when the transaction itself is lost or the
  // commit fails, nothing of the batch was written and false lets each run alone.
  bool RunTogether(const std::vector<Job*>& batch) {
    static const std::string begin = "BEGIN IMMEDIATE", commit = "COMMIT", rollback = "ROLLBACK";
    if (Error err = conn_->ExecHere(begin, {}).err) {
      for (Job* j : batch) {
        j->err = err;
        j->kept = true;
      }
      return true;
    }
    for (Job* j : batch) {
      j->err = RunJob(*j);
      if (j->err && !conn_->InTransaction()) return false;
    }
    if (!conn_->ExecHere(commit, {}).err) {
      for (Job* j : batch) j->kept = true;
      return true;
    }
    // The commit failure is what counts; the jobs are run again one by one.
    if (conn_->InTransaction()) (void)conn_->ExecHere(rollback, {});
    return false;
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> queue_;
  bool running_ = false;
  std::unique_ptr<SQLiteConn> conn_;  // opened by the first change
  const Error out_of_memory_{"write batch aborted: out of memory"};
};

Result<ExecResult> SQLiteConn::Exec(const std::string& sql, std::span<const Value> args) {
  return writer_->Exec(sql, args);
}

class SQLiteDriver : public Driver {
 public:
  explicit SQLiteDriver(std::string path) : path_(std::move(path)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    auto [db, err] = Open(path_);
    if (err) return {nullptr, err};
    return {std::make_unique<SQLiteConn>(db, writer_), {}};
  }

 private:
  std::string path_;
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>(path_);
};

Result<sqlite3*> Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  // Without it every statement with "column LIKE ?" is compiled anew after each bind
  // (the planner would look at the pattern for a prefix), though the cached statement
  // is meant to be reused.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  // WAL lets readers run beside the one writer. Changing the mode needs the file, so
  // a failure here is the first sign of an unusable file.
  char* msg = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  // In WAL mode a commit then reaches the file without an fsync (the WAL is synced at
  // each checkpoint): a killed process loses nothing, a power cut may lose the last
  // commits but never corrupts the file. An fsync per commit caps writes near 3,000/s.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return {db, {}};
}

}  // namespace

void InjectSQLiteWriteBadAlloc(int skip) { g_bad_alloc_after.store(skip < 0 ? -1 : skip); }

std::unique_ptr<Driver> MakeSQLiteDriver(std::string path) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which
  // the request threads then queue on. Only possible before SQLite is first used.
  static const bool no_memstatus = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)no_memstatus;
  return std::make_unique<SQLiteDriver>(std::move(path));
}

}  // namespace orbisca::db
