// A point read of one task by id: through the storage layer (db::Query().ID().Get())
// against the bare sqlite3 prepared statement reading the same columns into the same
// record. The difference is what the mapper costs per read. Not run by ctest.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "db/engine.h"
#include "db/query.h"
#include "models/records.h"

namespace {

using namespace orbisca;

// Rows in the table and also the upper end of the ids that both benchmarks cycle through, so every
// id they ask for has to exist.
constexpr int kTasks = 10000;

// One SQLite file with kTasks tasks, shared by both benchmarks and removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<db::Engine> engine;

  Fixture() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/orbisca-db-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = (dir / "bench.db").string();
    engine = db::Engine::OpenSQLite(path);
    db::SetX(engine);
    // The tables must exist before the INSERT below can be prepared.
    if (Error err = engine->SyncSchema(models::Tables())) Die(err.Text());
    sqlite3* db = Open();
    // One transaction for all rows; otherwise each INSERT would commit on its own and setup would
    // be far slower.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tasks (text, description, done, due_date_unix, reminder_unix, created_by_id, "
                       "list_id, created, updated) VALUES (?, 'a description of some length', ?, ?, 0, 1, ?, "
                       "1700000000, 1700000000)",
                       -1, &st, nullptr);
    for (int i = 1; i <= kTasks; ++i) {
      std::string text = "Task number " + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite copy the text, as the binding outlives this iteration's
      // string.
      sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, i % 2);
      sqlite3_bind_int64(st, 3, 1700000000 + i);
      // Ids 1 to 39 go to list 1, 40 to 79 to list 2, and 10000 to list 251.
      sqlite3_bind_int(st, 4, i / 40 + 1);
      if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    sqlite3_close(db);
  }
  // Both references to the engine are dropped before its files are deleted. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    db::SetX(nullptr);
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The caller owns the connection and must close it. Without SQLITE_OPEN_CREATE a missing file is
  // an error, and NOMUTEX means one thread at a time may use it.
  sqlite3* Open() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die(sqlite3_errmsg(db));
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
  }
  [[noreturn]] static void Die(const std::string& text) {
    std::fprintf(stderr, "db_bench: %s\n", text.c_str());
    std::exit(1);
  }
};

// Built on the first call. Both benchmarks call it ahead of their timed loop, so filling the table
// is not measured.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_MapperGetByID(benchmark::State& state) {
  Fixture& f = F();
  int64_t id = 1;
  for (auto _ : state) {
    models::ListTask t;
    auto [found, err] = db::Query(f.engine).ID(id).Get(t);
    if (err || !found) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(t);
    // Steps through 1 to kTasks and wraps: 1 gives 2, 10000 gives 1.
    id = id % kTasks + 1;
  }
}
BENCHMARK(BM_MapperGetByID);

void BM_BareSqliteGetByID(benchmark::State& state) {
  Fixture& f = F();
  sqlite3* db = f.Open();
  sqlite3_stmt* st = nullptr;
  // Prepared once outside the loop, so the timing covers bind, step and column reads but no SQL
  // parsing.
  sqlite3_prepare_v2(db,
                     "SELECT id, text, description, done, due_date_unix, reminder_unix, created_by_id, list_id, "
                     "created, updated FROM tasks WHERE id = ? LIMIT 1",
                     -1, &st, nullptr);
  // Copies the column, because SQLite's pointer is valid only until the statement is stepped or
  // reset.
  auto text = [st](int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<size_t>(sqlite3_column_bytes(st, i)));
  };
  int64_t id = 1;
  for (auto _ : state) {
    models::ListTask t;
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_step(st) != SQLITE_ROW) {
      state.SkipWithError("read failed");
      break;
    }
    t.ID = sqlite3_column_int64(st, 0);
    t.Text = text(1);
    t.Description = text(2);
    t.Done = sqlite3_column_int64(st, 3) != 0;
    t.DueDateUnix = sqlite3_column_int64(st, 4);
    t.ReminderUnix = sqlite3_column_int64(st, 5);
    t.CreatedByID = sqlite3_column_int64(st, 6);
    t.ListID = sqlite3_column_int64(st, 7);
    t.Created = sqlite3_column_int64(st, 8);
    t.Updated = sqlite3_column_int64(st, 9);
    // Must follow the column reads and precede the next bind, which SQLite refuses while a
    // statement is still on a row.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(t);
    id = id % kTasks + 1;
  }
  // Also reached after a failed read; the statement goes first because sqlite3_close refuses a
  // connection with open statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSqliteGetByID);

}  // namespace

BENCHMARK_MAIN();
