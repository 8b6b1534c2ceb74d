// Test fixtures of the model tests: a fresh database with the ten tables as the process
// engine, on SQLite and (when tests/services.sh runs) on MariaDB. ModelTest adds the
// captured application log and rows stored through the storage layer; AccountTest stores
// accounts directly with cheap bcrypt hashes (cost 4), so that only the operations that
// hash pay for cost 14.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/query.h"
#include "db/test_env.h"
#include "log/log.h"
#include "models/records.h"
#include "utils/bcrypt.h"

namespace orbisca::models::testing {

#define ASSERT_NO_ERR(expr)                         \
  do {                                              \
    ::orbisca::Error e_ = (expr);                   \
    ASSERT_FALSE(e_) << #expr << ": " << e_.Text(); \
  } while (0)

// The database alone, on the backend the parameter names.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql") {
      if (!db::testing::HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set (tests/services.sh)";
      std::string err;
      mysql_ = db::testing::MySQLDatabase::Create(&err);
      ASSERT_TRUE(mysql_) << err;
      engine_ = mysql_->Open();
    } else {
      engine_ = db::Engine::OpenSQLite(dir_.File("test.db"));
    }
    ASSERT_NO_ERR(engine_->SyncSchema(Tables()));
    db::SetX(engine_);
  }
  void TearDown() override { db::SetX(nullptr); }

  uint64_t Statements() const { return engine_->StatementCount(); }

  db::testing::TempDir dir_;
  std::unique_ptr<db::testing::MySQLDatabase> mysql_;
  std::shared_ptr<db::Engine> engine_;
};

// For the namespace, list, task, team, share and rights tests.
class ModelTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutput({});
    DatabaseTest::TearDown();
  }

  // Application log lines so far, without their line ends.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(const std::string& needle) {
    for (const auto& l : Log())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // Rows stored through the storage layer; each returns the new id.
  template <class T>
  int64_t Store(T record) {
    Error err = db::Query().Insert(record);
    EXPECT_FALSE(err) << err.Text();
    return record.ID;
  }
  int64_t AddUser(const std::string& name) {
    User u;
    u.Username = name;
    u.Password = "$2a$14$hash-of-" + name;
    u.Email = name + "@example.com";
    u.IsActive = true;
    return Store(u);
  }
  int64_t AddNamespace(int64_t owner, const std::string& name = "Namespace") {
    Namespace n;
    n.Name = name;
    n.Description = "about " + name;
    n.OwnerID = owner;
    return Store(n);
  }
  int64_t AddList(int64_t owner, int64_t ns, const std::string& title = "A list") {
    List l;
    l.Title = title;
    l.Description = "about " + title;
    l.OwnerID = owner;
    l.NamespaceID = ns;
    return Store(l);
  }
  int64_t AddTask(int64_t list, int64_t creator, const std::string& text = "A task") {
    ListTask t;
    t.Text = text;
    t.ListID = list;
    t.CreatedByID = creator;
    return Store(t);
  }
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    auto [rs, err] = engine_->Select("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    EXPECT_FALSE(err) << err.Text();
    return rs.rows.empty() ? -1 : rs.rows[0][0].AsInt();
  }
  void Exec(const std::string& sql) {
    Error err = engine_->Exec(sql).err;
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// For the account tests.
class AccountTest : public DatabaseTest {
 protected:
  static std::string CheapHash(const std::string& password) {
    auto [hash, err] = utils::BcryptHash(password, utils::kBcryptMinCost);
    EXPECT_FALSE(err) << err.Text();
    return hash;
  }

  // Stores an account and returns it as stored (with id and time stamps).
  User AddUser(const std::string& name, const std::string& email = "", const std::string& password = "secret",
               bool active = true) {
    User u;
    u.Username = name;
    u.Email = email;
    u.Password = CheapHash(password);
    u.IsActive = active;
    Error err = db::Query().Insert(u);
    EXPECT_FALSE(err) << err.Text();
    return u;
  }

  // The stored row, whatever its state; an empty User when there is none.
  static User Row(int64_t id) {
    User u;
    auto [found, err] = db::Query().Where("id = ?", id).Get(u);
    EXPECT_FALSE(err) << err.Text();
    return found ? u : User();
  }

  static int64_t Count(const std::string& table) {
    auto [rs, err] = db::X()->Select("SELECT COUNT(*) FROM " + db::Quote(table));
    EXPECT_FALSE(err) << err.Text();
    return rs.rows.empty() ? -1 : rs.rows[0][0].AsInt();
  }

  // Makes every later statement on the users table fail.
  void BreakUsersTable() {
    Error err = engine_->Exec("DROP TABLE " + engine_->Quote("users")).err;
    ASSERT_FALSE(err) << err.Text();
  }
};

// The acting user as a route passes it: the id alone.
inline User Actor(int64_t id) {
  User u;
  u.ID = id;
  return u;
}

// The error code of an error's answer, 0 for none.
inline int Code(const Error& err) { return err.HTTP() ? err.HTTP()->code : 0; }

// A copy of the error's kind, so that it outlives a temporary Error.
template <class K>
std::optional<K> KindOf(const Error& err) {
  if (const K* k = err.As<K>()) return *k;
  return std::nullopt;
}

// The four kinds of share: of a list or a namespace, with a user or a team.
template <class S>
constexpr bool kListShare = std::is_same_v<S, ListUser> || std::is_same_v<S, TeamList>;
template <class S>
constexpr bool kTeamShare = std::is_same_v<S, TeamList> || std::is_same_v<S, TeamNamespace>;

// A share of `object` with `holder` at `right`.
template <class S>
S Share(int64_t object, int64_t holder, int64_t right) {
  S s;
  if constexpr (kTeamShare<S>) {
    s.TeamID = holder;
  } else {
    s.UserID = holder;
  }
  s.Right = right;
  if constexpr (kListShare<S>) {
    s.ListID = object;
  } else {
    s.NamespaceID = object;
  }
  return s;
}

// The table a kind of share is stored in.
template <class S>
constexpr const char* TableOf() {
  if constexpr (kTeamShare<S>) return kListShare<S> ? "team_list" : "team_namespaces";
  return kListShare<S> ? "users_list" : "users_namespace";
}

// The scene of the share tests: a namespace N owned by "owner" holding his list L, and a
// stranger holding nothing.
class ShareTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    ns_ = AddNamespace(owner_, "Shared namespace");
    list_ = AddList(owner_, ns_, "Shared list");
    stranger_ = AddUser("stranger");
  }

  // L or N, whichever the kind of share is on.
  template <class S>
  int64_t Object() const {
    return kListShare<S> ? list_ : ns_;
  }

  int64_t owner_ = 0, stranger_ = 0, ns_ = 0, list_ = 0;
};

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

#define ORBISCA_MODEL_TEST_BACKENDS(Fixture)                                        \
  INSTANTIATE_TEST_SUITE_P(Backends, Fixture, ::testing::Values("sqlite", "mysql"), \
                           ::orbisca::models::testing::BackendName)

}  // namespace orbisca::models::testing
