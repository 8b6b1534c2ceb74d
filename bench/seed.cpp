// The benchmark's data set and its login token, for bench/run.sh.
//
//   orbisca_bench_seed seed [lists per user] [tasks per list]
//                                  fills the configured SQLite database (it must hold no
//                                  account yet) after bringing its tables up to date;
//                                  10 lists of 40 tasks each by default (40,000 tasks)
//   orbisca_bench_seed token <id>  prints a login token of that account
//   orbisca_bench_seed password <id> <password>
//                                  gives that account a usable password (a cost-14 hash),
//                                  for the runs that log in
//
// Both read the configuration exactly as the server does (run them in the server's
// working directory with its environment), so the token is signed with the server's
// service.JWTSecret and the data lands in the server's database.path.
//
// The rows go in through plain prepared statements in one transaction: the storage
// layer writes one statement per row outside any transaction, which would take minutes
// for the 40,000 tasks.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/engine.h"
#include "log/log.h"
#include "models/records.h"
#include "models/user.h"
#include "routes/http/jwt.h"
#include "utils/digest.h"

namespace {

using namespace orbisca;

constexpr int kUsers = 100;
constexpr int kDefaultListsPerNamespace = 10;  // one namespace per user: 1,000 lists
constexpr int kDefaultTasksPerList = 40;       // 40,000 tasks
constexpr int kMaxPerParent = 10000;
constexpr int kTeamSize = 5;                   // 20 teams
constexpr int kTeamLists = 3;                  // lists shared with each team, so at least 3 lists each
constexpr int kUserLists = 2;            // lists shared with each user
constexpr int kTeamNamespacesFrom = 11;  // teams 11..20 also get a namespace each
constexpr int kUserNamespacesFrom = 76;  // users 76..100 also get a namespace each
constexpr int64_t kTokenLifetimeSeconds = 72 * 3600;

int Fail(const std::string& text) {
  std::fprintf(stderr, "orbisca_bench_seed: %s\n", text.c_str());
  return 1;
}

// The size of the data set, from the seed command's arguments.
int g_lists_per_namespace = kDefaultListsPerNamespace;
int g_tasks_per_list = kDefaultTasksPerList;

// First list of the namespace of user u (lists are numbered namespace by namespace).
int FirstList(int u) { return (u - 1) * g_lists_per_namespace + 1; }

class Writer {
 public:
  explicit Writer(sqlite3* db) : db_(db) {}
  ~Writer() {
    for (sqlite3_stmt* st : stmts_) sqlite3_finalize(st);
  }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
    stmts_.push_back(st);
    return st;
  }

  // One row: integers as int64_t, texts as std::string_view, in column order.
  struct Arg {
    Arg(int64_t v) : is_text(false), i(v) {}
    Arg(int v) : is_text(false), i(v) {}
    Arg(std::string_view v) : is_text(true), t(v) {}
    Arg(const std::string& v) : is_text(true), t(v) {}
    Arg(const char* v) : is_text(true), t(v) {}
    bool is_text;
    int64_t i = 0;
    std::string_view t;
  };
  bool Row(sqlite3_stmt* st, std::initializer_list<Arg> args) {
    int n = 1;
    for (const Arg& a : args) {
      int rc = a.is_text ? sqlite3_bind_text(st, n, a.t.data(), static_cast<int>(a.t.size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_int64(st, n, a.i);
      if (rc != SQLITE_OK) return false;
      ++n;
    }
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return ok;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string Message() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  std::vector<sqlite3_stmt*> stmts_;
};

// A small fixed-sequence generator, so that every run seeds the same data.
struct Lcg {
  uint64_t s = 0x2545F4914F6CDD1DULL;
  uint32_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
};

int Seed() {
  if (config::GetString("database.type") == "mysql") return Fail("the benchmark seeds SQLite only");
  if (Error err = db::SetEngine(models::Tables())) return Fail(err.Text());
  std::string path = config::GetString("database.path");
  if (path.empty()) path = "./db.db";

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "cannot open " + path;
    sqlite3_close(db);
    return Fail(msg);
  }
  sqlite3_busy_timeout(db, 5000);
  int rc = 1;
  {
    Writer w(db);
    sqlite3_stmt* count = w.Prepare("SELECT COUNT(*) FROM users");
    if (!count || sqlite3_step(count) != SQLITE_ROW) {
      rc = Fail(w.Message());
    } else if (sqlite3_column_int64(count, 0) != 0) {
      rc = Fail(path + " already holds accounts; seed a fresh file");
    } else {
      sqlite3_reset(count);
      rc = 0;
    }
    if (rc == 0) {
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      auto* users = w.Prepare(
          "INSERT INTO users (id, username, password, email, is_active, password_reset_token, "
          "email_confirm_token, created, updated) VALUES (?, ?, ?, ?, 1, '', '', ?, ?)");
      auto* namespaces = w.Prepare(
          "INSERT INTO namespaces (id, name, description, owner_id, created, updated) VALUES (?, ?, ?, ?, ?, ?)");
      auto* lists = w.Prepare(
          "INSERT INTO list (id, title, description, owner_id, namespace_id, created, updated) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)");
      auto* tasks = w.Prepare(
          "INSERT INTO tasks (text, description, done, due_date_unix, reminder_unix, created_by_id, list_id, "
          "created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      auto* teams = w.Prepare(
          "INSERT INTO teams (id, name, description, created_by_id, created, updated) VALUES (?, ?, ?, ?, ?, ?)");
      auto* members =
          w.Prepare("INSERT INTO team_members (team_id, user_id, admin, created, updated) VALUES (?, ?, ?, ?, ?)");
      auto* team_list =
          w.Prepare("INSERT INTO team_list (team_id, list_id, \"right\", created, updated) VALUES (?, ?, ?, ?, ?)");
      auto* team_ns = w.Prepare(
          "INSERT INTO team_namespaces (team_id, namespace_id, \"right\", created, updated) VALUES (?, ?, ?, ?, ?)");
      auto* users_list =
          w.Prepare("INSERT INTO users_list (user_id, list_id, \"right\", created, updated) VALUES (?, ?, ?, ?, ?)");
      auto* users_ns = w.Prepare(
          "INSERT INTO users_namespace (user_id, namespace_id, \"right\", created, updated) VALUES (?, ?, ?, ?, ?)");
      bool ok = users && namespaces && lists && tasks && teams && members && team_list && team_ns && users_list &&
                users_ns && w.Exec("BEGIN");
      Lcg rnd;
      char buf[128];
      // Accounts get no usable password ("!" is no bcrypt hash): the benchmark mints
      // its tokens and never logs in.
      for (int u = 1; ok && u <= kUsers; ++u) {
        std::snprintf(buf, sizeof buf, "benchuser%03d", u);
        std::string name = buf;
        ok = w.Row(users, {u, name, "!", name + "@example.com", now, now}) &&
             w.Row(namespaces, {u, "Namespace of " + name, "Everything " + name + " works on", u, now, now});
        for (int k = 0; ok && k < g_lists_per_namespace; ++k) {
          int l = FirstList(u) + k;
          std::snprintf(buf, sizeof buf, "List %d of %s", k + 1, name.c_str());
          ok = w.Row(lists, {l, std::string(buf), "Tasks to be done, list " + std::to_string(l), u, u, now, now});
          for (int t = 0; ok && t < g_tasks_per_list; ++t) {
            uint32_t r = rnd.Next();
            // Three in four tasks have a due date within the next 90 days, one in four
            // of those a reminder a day before; one in five is done.
            int64_t due = (r % 4 != 0) ? now + static_cast<int64_t>(rnd.Next() % (90 * 86400)) : 0;
            int64_t reminder = (due != 0 && r % 16 < 4) ? due - 86400 : 0;
            std::snprintf(buf, sizeof buf, "Task %d of list %d", t + 1, l);
            std::string desc = (r % 3 == 0) ? "" : "Details of task " + std::to_string(t + 1) + ", to be filled in";
            ok = w.Row(tasks, {std::string(buf), desc, (r % 5 == 0) ? 1 : 0, due, reminder, u, l, now, now});
          }
        }
      }
      const int n_teams = kUsers / kTeamSize;
      for (int t = 1; ok && t <= n_teams; ++t) {
        const int first = (t - 1) * kTeamSize + 1;
        std::snprintf(buf, sizeof buf, "Team %02d", t);
        ok = w.Row(teams, {t, std::string(buf), "Works together", first, now, now});
        for (int m = 0; ok && m < kTeamSize; ++m) ok = w.Row(members, {t, first + m, m == 0 ? 1 : 0, now, now});
        // Lists of users outside the team, at every level.
        for (int k = 0; ok && k < kTeamLists; ++k) {
          int owner = (first + kTeamSize - 1 + k * 7) % kUsers + 1;
          ok = w.Row(team_list, {t, FirstList(owner) + k, k % 3, now, now});
        }
        if (ok && t >= kTeamNamespacesFrom) ok = w.Row(team_ns, {t, (t * 13) % kUsers + 1, t % 2, now, now});
      }
      for (int u = 1; ok && u <= kUsers; ++u) {
        for (int k = 0; ok && k < kUserLists; ++k) {
          const int n_lists = kUsers * g_lists_per_namespace;
          int l = (u * 7 + 3 + k * (n_lists / 2)) % n_lists + 1;
          ok = w.Row(users_list, {u, l, k % 3, now, now});
        }
        if (ok && u >= kUserNamespacesFrom) ok = w.Row(users_ns, {u, (u * 3) % kUsers + 1, 1, now, now});
      }
      ok = ok && w.Exec("COMMIT");
      if (!ok) rc = Fail(w.Message());
    }
  }
  sqlite3_close(db);
  return rc;
}

int Token(int64_t id) {
  if (Error err = db::SetEngine(models::Tables())) return Fail(err.Text());
  auto [user, err] = models::GetUserByID(id);
  if (err) return Fail(err.Text());
  // The claims of a login (username, email, id, avatar, exp), from the stored account.
  nlohmann::json claims = {
      {"avatar", utils::Md5Hex(user.Email)},
      {"email", user.Email},
      {"exp", static_cast<int64_t>(std::time(nullptr)) + kTokenLifetimeSeconds},
      {"id", user.ID},
      {"username", user.Username},
  };
  auto [token, serr] = routes::http::SignHS256(claims, config::GetString("service.JWTSecret"));
  if (serr) return Fail(serr.Text());
  std::printf("%s\n", token.c_str());
  return 0;
}

int Password(int64_t id, const std::string& password) {
  if (Error err = db::SetEngine(models::Tables())) return Fail(err.Text());
  auto [user, err] = models::GetUserByID(id);
  if (err) return Fail(err.Text());
  if (Error perr = models::UpdateUserPassword(user, password)) return Fail(perr.Text());
  return 0;
}

// A whole positive number no greater than max, or 0.
long long PositiveArg(const char* text, long long max) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  return (end != text && *end == '\0' && v >= 1 && v <= max) ? v : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (!(cmd == "seed" && argc <= 4) && !(cmd == "token" && argc > 2) && !(cmd == "password" && argc > 3)) {
    std::fprintf(stderr,
                 "usage: orbisca_bench_seed seed [lists per user] [tasks per list] | token <user id> | "
                 "password <user id> <password>\n");
    return 2;
  }
  if (cmd == "seed" && argc > 2) {
    g_lists_per_namespace = static_cast<int>(PositiveArg(argv[2], kMaxPerParent));
    if (g_lists_per_namespace < kTeamLists) return Fail("lists per user: a number from 3 to 10000");
  }
  if (cmd == "seed" && argc > 3) {
    g_tasks_per_list = static_cast<int>(PositiveArg(argv[3], kMaxPerParent));
    if (g_tasks_per_list < 1) return Fail("tasks per list: a number from 1 to 10000");
  }
  log::InitLogger();
  if (Error err = config::InitConfig()) return Fail(err.Text());
  if (cmd == "seed") return Seed();
  long long id = PositiveArg(argv[2], LLONG_MAX);
  if (id < 1) return Fail("bad user id");
  if (cmd == "password") return Password(id, argv[3]);
  return Token(id);
}
