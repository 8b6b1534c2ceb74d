// Test fixture for the namespace, list and rights tests: a fresh database with the ten tables
// as the process engine, on SQLite and (when tests/services.sh runs) on MariaDB, the
// application log captured, and helpers that store rows through the storage layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/query.h"
#include "db/test_env.h"
#include "log/log.h"
#include "models/records.h"

namespace orbisca::models::testing {

// Runs the expression once, keeping the error in e_, so a call with side effects can be passed.
// ASSERT_FALSE returns from the enclosing function, so the macro fits only where a void return is
// allowed.
#define ASSERT_NO_ERR(expr)                        \
  do {                                             \
    ::orbisca::Error e_ = (expr);                  \
    ASSERT_FALSE(e_) << #expr << ": " << e_.Text(); \
  } while (0)

// The test parameter picks the backend: "mysql" selects the server database, while any other value
// falls through to SQLite.
class ModelTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql") {
      // The skip returns from SetUp with engine_ still null. GoogleTest then leaves out the test
      // body but still runs TearDown, which therefore must not touch engine_.
      if (!db::testing::HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set (tests/services.sh)";
      std::string err;
      mysql_ = db::testing::MySQLDatabase::Create(&err);
      ASSERT_TRUE(mysql_) << err;
      engine_ = mysql_->Open();
    } else {
      engine_ = db::Engine::OpenSQLite(dir_.File("test.db"));
    }
    // The tables must exist before the engine becomes the process engine, which the operations
    // under test reach without being handed it.
    ASSERT_NO_ERR(engine_->SyncSchema(Tables()));
    db::SetX(engine_);
    // The callback captures this, so TearDown has to replace it before the fixture is destroyed.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutput({});
    db::SetX(nullptr);
  }

  // Application log lines so far, without their line ends.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(const std::string& needle) {
    // Searches the copy that Log() returns. Holding log_mu_ here as well would deadlock, because
    // std::mutex is not recursive.
    for (const auto& l : Log())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  uint64_t Statements() const { return engine_->StatementCount(); }

  // Rows stored through the storage layer; each returns the new id.
  template <class T>
  int64_t Store(T record) {
    // The record is a by-value copy, so the new id reaches the caller only through the return
    // value.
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
  // Both arguments are pasted into the SQL text, so pass only literals or numbers built by the
  // test. A result without rows gives -1, which cannot be mistaken for a count of 0.
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    db::ResultSet rs;
    Error err = engine_->Select("SELECT COUNT(*) FROM " + table + " WHERE " + where, {}, rs);
    EXPECT_FALSE(err) << err.Text();
    return rs.rows.empty() ? -1 : rs.rows[0][0].AsInt();
  }
  void Exec(const std::string& sql) {
    Error err = engine_->Exec(sql).err;
    // A failure here ends only Exec; the calling test goes on.
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  db::testing::TempDir dir_;
  std::unique_ptr<db::testing::MySQLDatabase> mysql_;
  // Declared after dir_ and mysql_, so this reference is dropped before either of them is
  // destroyed.
  std::shared_ptr<db::Engine> engine_;

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

inline std::string ModelBackendName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

#define ORBISCA_MODEL_TEST_BACKENDS(Fixture) \
  INSTANTIATE_TEST_SUITE_P(Backends, Fixture, ::testing::Values("sqlite", "mysql"), ::orbisca::models::testing::ModelBackendName)

}  // namespace orbisca::models::testing
