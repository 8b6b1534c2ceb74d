// MySQL/MariaDB driver on the libmariadb C API, with server-side prepared statements.
#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/backend.h"

namespace orbisca::db {

namespace {

// Upper bound on prepared statements kept per connection; each one also occupies memory on the
// server.
constexpr size_t kMaxCachedStatements = 256;

// Tells errors that end the connection from errors of one statement. After the former no statement
// on this handle can succeed, so StmtFail marks the connection broken.
bool ConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

// Server errors carry their number, as the server reports them; client errors their text.
std::string ErrorText(unsigned code, const char* msg) {
  std::string text = msg ? msg : "";
  // For example code 1062 with "Duplicate entry" gives "Error 1062: Duplicate entry", while code
  // 2006 gives the bare text.
  if (code > 0 && code < 2000) return "Error " + std::to_string(code) + ": " + text;
  return text;
}

// Decides which result columns Fetch binds as 64-bit integers. A type outside this list, such as
// DECIMAL or DATETIME, is converted to text by the client library.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return true;
    default: return false;
  }
}

// Owns one MYSQL handle and the statements prepared on it, keyed by their exact SQL text. Both
// entry points go through Run, which fills either a result set or the exec counts depending on
// which pointer is given. broken_ is never reset, so a connection that reports Broken has to be
// replaced.
class MySQLConn : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override {
    // Statements belong to the connection, so they are closed while the handle still exists.
    for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
    mysql_close(m_);
  }

  Result<ResultSet> Query(const std::string& sql, std::span<const Value> args) override {
    ResultSet out;
    Error err = Run(sql, args, &out, nullptr);
    return {std::move(out), err};
  }
  Result<ExecResult> Exec(const std::string& sql, std::span<const Value> args) override {
    ExecResult out;
    Error err = Run(sql, args, nullptr, &out);
    return {out, err};
  }
  bool Broken() const override { return broken_; }
  bool Retryable() const override { return retryable_; }

 private:
  // Must be called before the statement is closed, because the error number and text live in the
  // statement handle. before_run is true for steps that come before execution: a connection lost
  // there cannot have run the statement, so a retry cannot apply it twice.
  Error StmtFail(MYSQL_STMT* st, bool before_run) {
    unsigned code = mysql_stmt_errno(st);
    Error err(ErrorText(code, mysql_stmt_error(st)));
    if (ConnectionLost(code)) {
      broken_ = true;
      // "Gone away" is found on sending, so the server never ran the statement.
      retryable_ = before_run || code == CR_SERVER_GONE_ERROR;
    }
    return err;
  }

  // Takes the statement from the cache or prepares it, binds the arguments, executes, then reads
  // or discards the rows. At most one of rs and ex is set by the callers.
  Error Run(const std::string& sql, std::span<const Value> args, ResultSet* rs, ExecResult* ex) {
    MYSQL_STMT* st = nullptr;
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      st = it->second;
    } else {
      st = mysql_stmt_init(m_);
      if (!st) {
        broken_ = true;
        return Error(ErrorText(mysql_errno(m_), mysql_error(m_)));
      }
      // A statement enters the cache only after it was prepared, so a syntax error leaves no
      // unusable entry behind.
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        Error err = StmtFail(st, true);
        mysql_stmt_close(st);
        return err;
      }
      // A full cache is emptied as a whole. With 256 texts stored, the 257th is prepared first,
      // then all 256 are closed and the new one becomes the only entry; a failed prepare therefore
      // costs nothing that was cached.
      if (stmts_.size() >= kMaxCachedStatements) {
        for (auto& [s, old] : stmts_) mysql_stmt_close(old);
        stmts_.clear();
      }
      stmts_.emplace(sql, st);
    }

    const unsigned long want = mysql_stmt_param_count(st);
    // The library reads as many binds as the statement has parameters, whatever the length of the
    // array, so a shorter argument list would make it read past the end of binds.
    if (want != args.size()) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }
    // The binds hold addresses into ints and lens. All three vectors get their final size here and
    // must not grow, and they have to live until mysql_stmt_execute has sent the values.
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<long long> ints(args.size());
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      switch (v.type()) {
        case Value::Type::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Value::Type::Int:
        case Value::Type::Bool:
          ints[i] = v.AsInt();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Type::Text:
          lens[i] = v.text_value().size();
          b.buffer_type = MYSQL_TYPE_STRING;
          // The bind structure has a non-const buffer for parameters and results alike; a
          // parameter is only read, which makes the cast harmless. The argument must stay
          // unchanged until execution.
          b.buffer = const_cast<char*>(v.text_value().data());
          b.buffer_length = lens[i];
          b.length = &lens[i];
          break;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtFail(st, true);
    if (mysql_stmt_execute(st) != 0) return StmtFail(st, false);

    if (ex) {
      ex->affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      ex->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    // No metadata means a statement without result columns, such as INSERT or UPDATE. A caller
    // that asked for rows then gets an empty set.
    if (!meta) {
      if (rs) {
        rs->columns.clear();
        rs->rows.clear();
      }
      return {};
    }
    // When Exec runs a statement that yields rows, they are not read but dropped by the free calls
    // below. Without that the connection would refuse the next command as out of sync, and the
    // cached statement could not be executed again.
    Error err = rs ? Fetch(st, meta, *rs) : Error();
    mysql_free_result(meta);
    mysql_stmt_free_result(st);
    return err;
  }

  // Buffers the whole result on the client, binds one buffer per column and copies row after row
  // into rs. After an error rs may hold the rows read so far; freeing the result stays with Run.
  Error Fetch(MYSQL_STMT* st, MYSQL_RES* meta, ResultSet& rs) {
    my_bool update_max = 1;
    // Has to come before mysql_stmt_store_result, which only then measures the longest value of
    // each column. That length sizes the text buffers below.
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(st) != 0) return StmtFail(st, false);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    rs.columns.clear();
    rs.rows.clear();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> ints(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errors(n);
    std::vector<bool> integer(n);
    for (unsigned i = 0; i < n; ++i) {
      rs.columns.emplace_back(fields[i].name, fields[i].name_length);
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[i];
      b.error = &errors[i];
      b.length = &lens[i];
      integer[i] = IsIntegerType(fields[i].type);
      if (integer[i]) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else {
        // The extra byte keeps the buffer non-empty for a column whose values are all empty or
        // NULL.
        bufs[i].resize(fields[i].max_length + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return StmtFail(st, false);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // 1 is the failure code. MYSQL_DATA_TRUNCATED is let through on purpose, as overlong text is
      // fetched again below.
      if (rc == 1) return StmtFail(st, false);
      std::vector<Value>& row = rs.rows.emplace_back();
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // Checked first, since for a NULL the integer and length slots do not describe a value of
        // this row.
        if (nulls[i]) {
          row.emplace_back();
        } else if (integer[i]) {
          row.emplace_back(static_cast<int64_t>(ints[i]));
        } else if (lens[i] <= bufs[i].size()) {
          row.emplace_back(std::string(bufs[i].data(), lens[i]));
        } else {
          // Longer than the buffer sized from max_length: fetch the whole value.
          std::string big(lens[i], '\0');
          // With a max_length of 5 the buffer has 6 bytes; a value of 9 bytes ends up here and is
          // read again from offset 0 into a string of exactly 9.
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return StmtFail(st, false);
          row.emplace_back(std::move(big));
        }
      }
    }
    return {};
  }

  MYSQL* m_;
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
  bool broken_ = false;
  bool retryable_ = false;
};

class MySQLDriver : public Driver {
 public:
  explicit MySQLDriver(MySQLParams p) : p_(std::move(p)) {
    // mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly
    // from whichever threads connect first.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  }

  Result<std::unique_ptr<Conn>> Connect() override {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return {nullptr, Error("mysql: out of memory")};
    // Forces TCP even for the host "localhost", for which the library would otherwise pick a Unix
    // socket and ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned connect_timeout = 10;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    // MariaDB reads "utf8" as the 3-byte utf8mb3, which refuses characters beyond U+FFFF.
    const bool utf8 = p_.charset == "utf8" || p_.charset == "utf8mb3";
    mysql_options(m, MYSQL_SET_CHARSET_NAME, utf8 ? "utf8mb4" : p_.charset.c_str());
    if (!mysql_real_connect(m, p_.host.c_str(), p_.user.c_str(), p_.password.c_str(), p_.database.c_str(), p_.port,
                            nullptr, 0)) {
      // The error is copied out before mysql_close frees the handle. No MySQLConn owns the handle
      // yet, so it is closed here.
      Error err(ErrorText(mysql_errno(m), mysql_error(m)));
      mysql_close(m);
      return {nullptr, err};
    }
    return {std::make_unique<MySQLConn>(m), {}};
  }

 private:
  MySQLParams p_;
};

}  // namespace

// Parses user:password@tcp(host:port)/database?name=value. Credentials, address and parameters may
// be left out, the slash may not. Parameters other than charset are ignored.
Result<MySQLParams> ParseMySQLDSN(std::string_view dsn) {
  MySQLParams p;
  // The last slash counts, so a password may contain one. A raw slash in a parameter value moves
  // the split: "tcp(h:1)/db?x=a/b" leaves a head ending in "a" and fails the parenthesis check
  // below.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return {p, Error("invalid DSN: missing the slash separating the database name")};
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  // Splitting at the last "@" and then at the first ":" lets a password contain both characters,
  // but a user name no colon.
  const size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    const size_t colon = cred.find(':');
    p.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(cred.substr(colon + 1));
    head = head.substr(at + 1);
  }
  std::string addr;
  if (!head.empty()) {
    const size_t open = head.find('(');
    if (open == std::string_view::npos || head.back() != ')')
      return {p, Error("invalid DSN: did you forget to escape a param value?")};
    if (head.substr(0, open) != "tcp")
      return {p, Error("invalid DSN: unknown network " + std::string(head.substr(0, open)))};
    addr = std::string(head.substr(open + 1, head.size() - open - 2));
  }
  if (addr.empty()) addr = "127.0.0.1:3306";
  // host, host:port, [v6]:port
  std::string host = addr, port;
  // An IPv6 address needs its brackets, as the other branch takes whatever follows the last colon
  // for the port.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos) return {p, Error("invalid DSN: bad address " + addr)};
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
  } else if (const size_t c = addr.rfind(':'); c != std::string::npos) {
    host = addr.substr(0, c);
    port = addr.substr(c + 1);
  }
  p.host = host;
  if (!port.empty()) {
    try {
      size_t used = 0;
      unsigned long v = std::stoul(port, &used);
      // stoul stops at the first non-digit, so "33x" parses as 33 with used at 2 of 3 characters
      // and is refused here. The throw joins stoul's own exceptions in one error path.
      if (used != port.size() || v > 65535) throw std::out_of_range(port);
      p.port = static_cast<unsigned>(v);
    } catch (const std::exception&) {
      return {p, Error("invalid DSN: bad port " + port)};
    }
  }
  const size_t q = tail.find('?');
  p.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      if (kv.substr(0, eq) == "charset") {
        std::string_view v = kv.substr(eq + 1);
        // Of a list such as "utf8mb4,utf8" the first entry is taken.
        p.charset = std::string(v.substr(0, v.find(',')));
      }
    }
  }
  return {p, {}};
}

std::unique_ptr<Driver> MakeMySQLDriver(MySQLParams params) { return std::make_unique<MySQLDriver>(std::move(params)); }

}  // namespace orbisca::db
