// Internal: database drivers and the connection pool behind Engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "db/engine.h"
#include "db/value.h"
#include "utils/error.h"

namespace orbisca::db {

// One open connection, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ResultSet> Query(const std::string& sql, std::span<const Value> args) = 0;
  // The rows of a query into a sink. This form reads the whole result first; a driver that
  // can hand over each row where it lies does so instead.
  virtual Error QueryRows(const std::string& sql, std::span<const Value> args, RowSink& sink) {
    auto [rs, err] = Query(sql, args);
    if (err) return err;
    FeedRows(rs, sink);
    return {};
  }
  virtual Result<ExecResult> Exec(const std::string& sql, std::span<const Value> args) = 0;
  // The connection broke; it is closed instead of going back to the pool.
  virtual bool Broken() const = 0;
  // The last failure happened before the server could run the statement, so running it
  // again on a fresh connection is safe.
  virtual bool Retryable() const { return false; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;
};

std::unique_ptr<Driver> MakeSQLiteDriver(std::string path);
// Fault seam for tests: the SQLite writer throws std::bad_alloc in place of the changing
// statement that comes after the next `skip` ones, once. A negative skip disarms it.
void InjectSQLiteWriteBadAlloc(int skip);

struct MySQLParams {
  std::string user, password, host, database, charset = "utf8";
  unsigned port = 3306;
};
// Parses "user:password@tcp(host:port)/database?charset=utf8&...".
Result<MySQLParams> ParseMySQLDSN(std::string_view dsn);
std::unique_ptr<Driver> MakeMySQLDriver(MySQLParams params);

// Connections handed out one statement at a time; opened on demand, at most max_open
// open at once (0: no limit). A released connection waits first in a slot picked by
// the releasing thread, so that the next statement of that thread takes it back
// without the pool's lock; a thread finding neither its slot nor idle_ filled takes one from another slot.
class Pool {
 public:
  explicit Pool(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}
  ~Pool();

  void SetMaxOpen(int64_t n);

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, bool reused) : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Reset();
        pool_ = o.pool_;
        conn_ = std::move(o.conn_);
        reused_ = o.reused_;
      }
      return *this;
    }
    ~Lease() { Reset(); }
    // Hands the connection back to the pool.
    void Reset() {
      if (pool_ && conn_) pool_->Release(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    bool reused() const { return reused_; }

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    bool reused_ = false;
  };

  Result<Lease> Acquire();

  // Runs f(conn) once, and once more on a fresh connection when a reused connection
  // turned out broken (a restarted server) before the statement ran, or at any point
  // for a read. f returns a Result, and so does Run.
  template <class F>
  std::invoke_result_t<F&, Conn&> Run(F&& f, bool read = false) {
    for (int attempt = 0;; ++attempt) {
      auto [lease, err] = Acquire();
      if (err) return {{}, err};
      auto r = f(*lease.operator->());
      if (r.err && attempt == 0 && lease.reused() && lease->Broken() && (read || lease->Retryable())) continue;
      return r;
    }
  }

 private:
  void Release(std::unique_ptr<Conn> conn);
  void ReleaseLocked(std::unique_ptr<Conn> conn);
  // Moves one connection kept in a slot to idle_ (mu_ held); false when the slots are empty.
  bool TakeFromSlots();

  static constexpr size_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<Conn*> conn{nullptr};
  };
  Slot slots_[kSlots];

  std::unique_ptr<Driver> driver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> max_open_{0};
  // Threads inside Acquire's waiting loop; while there are any, releases skip the slots.
  std::atomic<int> waiters_{0};
};

}  // namespace orbisca::db
