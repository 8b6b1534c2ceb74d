// Test fixture for the account tests: a fresh database with the ten tables as the process
// engine, on SQLite and (when tests/services.sh runs) on MariaDB, and accounts stored
// directly with cheap bcrypt hashes (cost 4) so that only the operations that hash pay
// for cost 14.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "db/query.h"
#include "db/test_env.h"
#include "models/records.h"
#include "utils/bcrypt.h"

namespace orbisca::models::testing {

class AccountTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql") {
      if (!db::testing::HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set (tests/services.sh)";
      std::string err;
      mysql_ = db::testing::MySQLDatabase::Create(&err);
      ASSERT_TRUE(mysql_) << err;
      engine_ = mysql_->Open();
    } else {
      engine_ = db::Engine::OpenSQLite(dir_.File("accounts.db"));
    }
    Error err = engine_->SyncSchema(Tables());
    ASSERT_FALSE(err) << err.Text();
    db::SetX(engine_);
  }
  void TearDown() override { db::SetX(nullptr); }

  uint64_t Statements() const { return engine_->StatementCount(); }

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
    db::ResultSet rs;
    Error err = db::X()->Select("SELECT COUNT(*) FROM " + db::Quote(table), {}, rs);
    EXPECT_FALSE(err) << err.Text();
    return rs.rows.empty() ? -1 : rs.rows[0][0].AsInt();
  }

  // Makes every later statement on the users table fail.
  void BreakUsersTable() {
    Error err = engine_->Exec("DROP TABLE " + engine_->Quote("users")).err;
    ASSERT_FALSE(err) << err.Text();
  }

  db::testing::TempDir dir_;
  std::unique_ptr<db::testing::MySQLDatabase> mysql_;
  std::shared_ptr<db::Engine> engine_;
};

// A copy of the error's kind, so that it outlives a temporary Error.
template <class K>
std::optional<K> KindOf(const Error& err) {
  if (const K* k = err.As<K>()) return *k;
  return std::nullopt;
}

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

#define ORBISCA_ACCOUNT_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "mysql"), \
                           ::orbisca::models::testing::BackendName)

}  // namespace orbisca::models::testing
