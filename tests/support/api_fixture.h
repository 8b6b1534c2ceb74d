// Fixture code the API tests share: seeded accounts with their tokens, rows stored straight
// into the server's SQLite file and values read back from it, and a base for the suites
// whose tests share one running server.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace orbisca::testing {

inline std::string S(int64_t v) { return std::to_string(v); }

// A seeded active account and the token a login would give it; its address is
// name@example.com.
struct Account {
  int64_t id = 0;
  std::string name;
  std::string token;
};
Account SeedAccount(const std::string& db_path, const std::string& name);

// One integer from the server's database ("SELECT COUNT(*) ..."); -1 when there is no row.
int64_t Scalar(const std::string& db_path, const std::string& sql);
// One text from the server's database; "<none>" when there is no row.
std::string Text(const std::string& db_path, const std::string& sql);

// Rows stored directly; each Insert returns the new id. Every field has an initializer, so
// that designated initializers may leave any of them out.
struct NamespaceRow {
  int64_t owner = 0;
  std::string name = "A namespace";
  std::string description{};
  int64_t created = 1, updated = 1;
};
int64_t InsertNamespace(const std::string& db_path, const NamespaceRow& row);

struct ListRow {
  int64_t owner = 0;
  int64_t namespace_id = 0;
  std::string title = "A list";
  std::string description{};
  int64_t created = 1, updated = 1;
};
int64_t InsertList(const std::string& db_path, const ListRow& row);

struct TaskRow {
  int64_t list = 0;
  int64_t creator = 0;
  std::string text = "a task";
  std::string description{};
  bool done = false;
  int64_t due = 0, reminder = 0;
  int64_t created = 1, updated = 1;
};
int64_t InsertTask(const std::string& db_path, const TaskRow& row);

// A share of `object` with `holder` in one of users_list, users_namespace, team_list and
// team_namespaces, e.g. ("team_list", "team_id", team, "list_id", list, 2).
void InsertShare(const std::string& db_path, const std::string& table, const std::string& holder_col, int64_t holder,
                 const std::string& object_col, int64_t object, int right);

// A team "A team" made by `created_by`, with its members (user id, admin) in this order.
int64_t InsertTeam(const std::string& db_path, int64_t created_by,
                   const std::vector<std::pair<int64_t, bool>>& members);

// The digest of `text` under `md` (EVP_sha256(), EVP_md5(), ...) in lower-case hex.
std::string HexDigest(const EVP_MD* md, const std::string& text);

// Runs a command line, returns its standard output; the exit status goes to *status.
std::string RunCommand(const std::string& cmd, int* status);

// A suite whose tests share one server, started before the first test and stopped after
// the last. Suites that need settings or seeded rows start it in their own SetUpTestSuite.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  static void StartServer(std::map<std::string, std::string> env = {}) { server_ = new Server(std::move(env)); }
  static void StopServer() {
    delete server_;
    server_ = nullptr;
  }

  static std::string Db() { return server_->db_path(); }
  static Account Seed(const std::string& name) { return SeedAccount(Db(), name); }
  static Response Call(const Account& who, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return server_->Api(method, path, who.token, body);
  }
  static int64_t Count(const std::string& table, const std::string& where = "1=1") {
    return Scalar(Db(), "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // The stored account as the answers write it.
  static nlohmann::ordered_json UserJson(const Account& a) {
    return {{"id", a.id},
            {"username", a.name},
            {"email", a.name + "@example.com"},
            {"created", Scalar(Db(), "SELECT created FROM users WHERE id = " + S(a.id))},
            {"updated", Scalar(Db(), "SELECT updated FROM users WHERE id = " + S(a.id))}};
  }

  static inline Server* server_ = nullptr;
};

}  // namespace orbisca::testing
