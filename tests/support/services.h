// The database and cache servers of the API tests that need them: the shared MariaDB and
// Redis of tests/services.sh (ORBISCA_TEST_MYSQL_*, ORBISCA_TEST_REDIS_*), a private
// MariaDB that a test may stop and start (tests/support/mariadb.sh), and their command-line
// clients for seeding and checking. Header only: the API tests link nothing but the harness.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace orbisca::testing {

inline std::string EnvOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline bool HaveTestMySQL() { return !EnvOr("ORBISCA_TEST_MYSQL_HOST").empty(); }
inline bool HaveTestRedis() { return !EnvOr("ORBISCA_TEST_REDIS_HOST").empty(); }

// A text no other test process makes at the same time (names of databases, users).
inline std::string UniqueSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000);
}

// Runs a shell command line; returns its exit status and standard output.
inline int RunShell(const std::string& command, std::string* out = nullptr) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A text as one shell word.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A MySQL server and database as the service's configuration names them.
struct MySQLTarget {
  std::string host;  // host:port
  std::string user, password, database;

  // The service's settings for it.
  std::map<std::string, std::string> Env() const {
    return {{"ORBISCA_DATABASE_TYPE", "mysql"},
            {"ORBISCA_DATABASE_HOST", host},
            {"ORBISCA_DATABASE_USER", user},
            {"ORBISCA_DATABASE_PASSWORD", password},
            {"ORBISCA_DATABASE_DATABASE", database}};
  }

  // Runs SQL with the mariadb client over TCP; the rows come back tab-separated, one per
  // line, without column names. Returns false on a failure (its text in *out).
  bool Exec(const std::string& sql, std::string* out = nullptr, bool with_database = true) const {
    char tmpl[] = "/tmp/orbisca-sql-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream(tmpl) << sql;
    std::string h = host, port = "3306";
    if (size_t c = h.rfind(':'); c != std::string::npos) {
      port = h.substr(c + 1);
      h = h.substr(0, c);
    }
    std::string cmd = "MYSQL_PWD=" + ShellQuote(password) + " mariadb --no-defaults --protocol=TCP -h " +
                      ShellQuote(h) + " -P " + ShellQuote(port) + " -u " + ShellQuote(user) + " -N -B " +
                      (with_database ? ShellQuote(database) : std::string()) + " < " + tmpl + " 2>&1";
    std::string text;
    int rc = RunShell(cmd, &text);
    ::unlink(tmpl);
    if (out) *out = text;
    return rc == 0;
  }

  // The first column of the first row, "" when there is none.
  std::string Scalar(const std::string& sql) const {
    std::string out;
    if (!Exec(sql, &out)) return "error: " + out;
    return out.substr(0, out.find_first_of("\t\n"));
  }
};

// The shared test server of tests/services.sh, with a database of its own for the test's
// lifetime.
class SharedMySQLDatabase {
 public:
  SharedMySQLDatabase() {
    target_.host = EnvOr("ORBISCA_TEST_MYSQL_HOST");
    target_.user = EnvOr("ORBISCA_TEST_MYSQL_USER");
    target_.password = EnvOr("ORBISCA_TEST_MYSQL_PASSWORD");
    target_.database = "orbisca_api_" + UniqueSuffix();
    ok_ = target_.Exec("CREATE DATABASE `" + target_.database + "` CHARACTER SET utf8mb4", &error_, false);
  }
  ~SharedMySQLDatabase() {
    if (ok_) target_.Exec("DROP DATABASE IF EXISTS `" + target_.database + "`", nullptr, false);
  }
  SharedMySQLDatabase(const SharedMySQLDatabase&) = delete;
  SharedMySQLDatabase& operator=(const SharedMySQLDatabase&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const MySQLTarget& target() const { return target_; }

 private:
  MySQLTarget target_;
  bool ok_ = false;
  std::string error_;
};

// A MariaDB server of the test's own (tests/support/mariadb.sh), removed at the end.
class PrivateMariaDB {
 public:
  // The server binaries are installed.
  static bool Available() {
    return RunShell("command -v mariadbd >/dev/null 2>&1 || test -x /usr/sbin/mariadbd || test -x /usr/sbin/mysqld") ==
           0;
  }

  PrivateMariaDB() {
    char tmpl[] = "/tmp/orbisca-mariadb-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~PrivateMariaDB() {
    if (!dir_.empty()) RunShell(Script("kill") + " >/dev/null 2>&1");
    if (!dir_.empty() && !std::getenv("ORBISCA_TEST_KEEP")) RunShell("rm -rf " + ShellQuote(dir_));
  }
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Starts the server (again); "" on success, else what went wrong.
  std::string Start() {
    std::string out;
    if (RunShell(Script("start") + " 2>&1", &out) != 0) return out.empty() ? "mariadb.sh start failed" : out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "HOST") target_.host = v;
      if (k == "USER") target_.user = v;
      if (k == "PASSWORD") target_.password = v;
      if (k == "DATABASE") target_.database = v;
    }
    return target_.host.empty() ? "no address from mariadb.sh: " + out : "";
  }

  // Stops the server and waits until it has ended.
  void Stop() {
    if (!dir_.empty()) RunShell(Script("stop") + " >/dev/null 2>&1");
  }

  const MySQLTarget& target() const { return target_; }

 private:
  std::string Script(const std::string& cmd) const {
    return ShellQuote(ORBISCA_SOURCE_DIR "/tests/support/mariadb.sh") + " " + cmd + " " + ShellQuote(dir_);
  }

  std::string dir_;
  MySQLTarget target_;
};

// One command on the shared Redis (ORBISCA_TEST_REDIS_*), by redis-cli; its answer.
inline std::string RedisCommand(const std::string& args) {
  std::string host = EnvOr("ORBISCA_TEST_REDIS_HOST"), port = "6379";
  if (size_t c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  std::string out;
  RunShell("REDISCLI_AUTH=" + ShellQuote(EnvOr("ORBISCA_TEST_REDIS_PASSWORD")) + " redis-cli --no-auth-warning -h " +
               ShellQuote(host) + " -p " + ShellQuote(port) + " " + args + " 2>&1",
           &out);
  return out;
}

}  // namespace orbisca::testing
