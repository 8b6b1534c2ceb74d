// Test harness for API tests: runs the real server binary in a temporary
// directory on a loopback port and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orbisca::testing {

struct Response {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string Header(const std::string& name) const;
};

struct ServerOptions {
  // Extra environment variables (ORBISCA_...); the harness sets a loopback listen
  // address, a database file in the temp dir and a fixed JWT secret unless given here.
  std::map<std::string, std::string> env;
  // Files written into the working directory before the start (name -> content).
  std::map<std::string, std::string> files;
  // Wait until the port accepts connections.
  bool wait_ready = true;
  // The child's descriptor limit (soft and hard, as `ulimit -n`); 0: inherited.
  long nofile = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  explicit Server(std::map<std::string, std::string> env = {}, bool wait_ready = true)
      : Server(ServerOptions{std::move(env), {}, wait_ready}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The secret tokens are signed with in this instance.
  static constexpr const char* kSecret = "test-secret-0123456789";

  const std::string& dir() const { return dir_; }
  std::string db_path() const { return dir_ + "/orbisca.db"; }
  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT"

  // Sends SIGINT / SIGTERM, waits for the exit; returns the wait status.
  int Interrupt(std::chrono::seconds timeout = std::chrono::seconds(20));
  int Terminate(std::chrono::seconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for the process to end; returns the wait status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

  // Plain HTTP against this instance; path is below the host ("/api/v1/lists").
  Response Request(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::string> headers = {}) const;
  // The same with "Authorization: Bearer <token>" and a JSON body.
  Response Api(const std::string& method, const std::string& path, const std::string& token,
               const std::string& json = "") const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = 0;
};

// Free loopback TCP port (bound and released).
int FreePort();

// HS256 token with the claims a login gives, signed with `secret`.
std::string MintToken(int64_t id, const std::string& username, const std::string& email,
                      const std::string& secret = Server::kSecret, int64_t ttl_seconds = 72 * 3600);

// Runs SQL on the instance's SQLite file (seeding accounts and rows directly).
// Returns the last insert rowid.
int64_t Sql(const std::string& db_path, const std::string& sql);

// Seeds an active account and returns its id. The password hash is a fixed bcrypt
// hash of "password" unless given.
int64_t SeedUser(const std::string& db_path, const std::string& username, const std::string& email, bool active = true,
                 const std::string& hash = "");

}  // namespace orbisca::testing
