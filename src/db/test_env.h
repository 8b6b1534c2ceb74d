// Test helpers for code on the storage layer: temporary directories, and a private
// database on the test MariaDB server (tests/services.sh) for each test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "db/engine.h"

namespace orbisca::db::testing {

// A name no other test process uses at the same time.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(salt % 100000) + "_" + std::to_string(counter++);
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / UniqueName("orbisca-db-test-");
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs the scope in another working directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

inline bool HaveMySQL() { return !Env("ORBISCA_TEST_MYSQL_HOST").empty(); }
inline bool HaveRedis() { return !Env("ORBISCA_TEST_REDIS_HOST").empty(); }

inline std::string MySQLDSN(const std::string& database) {
  return Env("ORBISCA_TEST_MYSQL_USER") + ":" + Env("ORBISCA_TEST_MYSQL_PASSWORD") + "@tcp(" +
         Env("ORBISCA_TEST_MYSQL_HOST") + ")/" + database + "?charset=utf8&parseTime=true";
}

// A database of its own on the test server, dropped at the end of the scope.
class MySQLDatabase {
 public:
  // nullptr when the test server is not configured or the database cannot be made.
  static std::unique_ptr<MySQLDatabase> Create(std::string* error = nullptr) {
    if (!HaveMySQL()) return nullptr;
    auto [admin, err] = Engine::OpenMySQL(MySQLDSN(Env("ORBISCA_TEST_MYSQL_DATABASE")));
    std::unique_ptr<MySQLDatabase> db(new MySQLDatabase);
    db->name_ = UniqueName("orbisca_t");
    // A server busy with many tests at once may refuse a statement now and then: try again.
    for (int attempt = 0; !err && attempt < 3; ++attempt) {
      err = admin->Exec("CREATE DATABASE `" + db->name_ + "` CHARACTER SET utf8mb4").err;
      if (!err) break;
      if (attempt < 2) {
        err = Error();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    if (err) {
      if (error) *error = err.Text();
      return nullptr;
    }
    db->admin_ = admin;
    return db;
  }
  // Best effort: a destructor has no one to tell.
  ~MySQLDatabase() {
    if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }

  const std::string& name() const { return name_; }
  std::string dsn() const { return MySQLDSN(name_); }
  std::shared_ptr<Engine> Open() const { return Engine::OpenMySQL(dsn()).value; }

 private:
  MySQLDatabase() = default;
  std::string name_;
  std::shared_ptr<Engine> admin_;
};

}  // namespace orbisca::db::testing
