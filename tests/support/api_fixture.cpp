/*
 * Seeds rows straight into a server's SQLite file and reads single values back, so tests can set
 * up and check state without the API. The insert functions build one SQL text from their arguments
 * and hand it to Sql, which reports the new row id. Scalar and Text share FirstValue, and each
 * read opens and closes its own connection. Digests and shell commands are served by two
 * independent helpers.
 */
#include "support/api_fixture.h"

#include <sqlite3.h>

#include <cstdio>

namespace orbisca::testing {
namespace {

// The first column of the first row, read by `get`; `none` when there is no row.
template <class T, class Get>
T FirstValue(const std::string& db_path, const std::string& sql, T none, Get get) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  // The server may hold a lock on the file, so wait up to five seconds for it.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  T v = none;
  // A statement that fails to compile, say for a wrong table name, gives `none` just like an empty
  // result. `get` runs before the finalize and must return a copy, since column text is gone after
  // it.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) v = get(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Doubles single quotes for an SQL literal: it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

}  // namespace

Account SeedAccount(const std::string& db_path, const std::string& name) {
  Account a;
  a.name = name;
  // The row comes first because the token must carry the id SQLite assigned.
  a.id = SeedUser(db_path, name, name + "@example.com");
  a.token = MintToken(a.id, name, name + "@example.com");
  return a;
}

int64_t Scalar(const std::string& db_path, const std::string& sql) {
  return FirstValue<int64_t>(db_path, sql, -1, [](sqlite3_stmt* st) { return sqlite3_column_int64(st, 0); });
}

std::string Text(const std::string& db_path, const std::string& sql) {
  return FirstValue<std::string>(db_path, sql, "<none>", [](sqlite3_stmt* st) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  });
}

int64_t InsertNamespace(const std::string& db_path, const NamespaceRow& row) {
  return Sql(db_path, "INSERT INTO namespaces (name, description, owner_id, created, updated) VALUES (" +
                          Quote(row.name) + ", " + Quote(row.description) + ", " + S(row.owner) + ", " +
                          S(row.created) + ", " + S(row.updated) + ")");
}

int64_t InsertList(const std::string& db_path, const ListRow& row) {
  return Sql(db_path, "INSERT INTO list (title, description, owner_id, namespace_id, created, updated) VALUES (" +
                          Quote(row.title) + ", " + Quote(row.description) + ", " + S(row.owner) + ", " +
                          S(row.namespace_id) + ", " + S(row.created) + ", " + S(row.updated) + ")");
}

int64_t InsertTask(const std::string& db_path, const TaskRow& row) {
  return Sql(db_path,
             "INSERT INTO tasks (text, description, done, due_date_unix, reminder_unix, created_by_id, "
             "list_id, created, updated) VALUES (" +
                 Quote(row.text) + ", " + Quote(row.description) + ", " + (row.done ? "1" : "0") + ", " + S(row.due) +
                 ", " + S(row.reminder) + ", " + S(row.creator) + ", " + S(row.list) + ", " + S(row.created) + ", " +
                 S(row.updated) + ")");
}

void InsertShare(const std::string& db_path, const std::string& table, const std::string& holder_col, int64_t holder,
                 const std::string& object_col, int64_t object, int right) {
  // "right" is quoted because RIGHT is an SQL keyword.
  Sql(db_path, "INSERT INTO " + table + " (" + holder_col + ", " + object_col + ", \"right\", created, updated) " +
                   "VALUES (" + S(holder) + ", " + S(object) + ", " + S(right) + ", 1, 1)");
}

int64_t InsertTeam(const std::string& db_path, int64_t created_by,
                   const std::vector<std::pair<int64_t, bool>>& members) {
  // The team goes in first, as its id is needed for the member rows. The creator becomes a member
  // only if the caller lists him.
  const int64_t team = Sql(db_path,
                           "INSERT INTO teams (name, description, created_by_id, created, updated) VALUES "
                           "('A team', '', " +
                               S(created_by) + ", 1, 1)");
  for (const auto& [user, admin] : members) {
    Sql(db_path, "INSERT INTO team_members (team_id, user_id, admin, created, updated) VALUES (" + S(team) + ", " +
                     S(user) + ", " + (admin ? "1" : "0") + ", 1, 1)");
  }
  return team;
}

std::string HexDigest(const EVP_MD* md, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xa7 gives "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Output is read to its end before pclose, so the command cannot block on a full pipe. *status is
// a wait status, not the bare code: exit code 1 arrives as 256 and is read with WEXITSTATUS. If
// popen fails it is -1.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace orbisca::testing
