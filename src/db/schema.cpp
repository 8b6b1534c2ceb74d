// The schema step: creates missing tables, adds missing columns and indexes, widens
// short VARCHARs and narrow integers on MySQL, converts MySQL tables to utf8mb4, drops
// undeclared indexes, and warns about other differences.
// Never drops or renames a table, column or row.
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "db/backend.h"
#include "db/engine.h"
#include "utils/ascii.h"

namespace orbisca::db {

namespace {

// utf8mb4_general_ci compares every text that utf8mb3_general_ci could hold exactly as
// that did, so converting old tables keeps the outcome of every comparison and of every
// unique index. DYNAMIC rows allow index keys of 3072 bytes: COMPACT and REDUNDANT
// allow 767, less than a VARCHAR(250) in 4-byte characters.
constexpr std::string_view kTableOptions = "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci ROW_FORMAT=DYNAMIC";

// Each warning is one line on stdout, written in a single call and flushed at once. The tests
// capture stdout and count its line ends, so a text with a line break inside would count twice.
void Warn(const std::string& text) {
  std::string line = "[warning] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The Decl types hold what the descriptors ask for, the Db types what the database reports;
// SyncTable brings the second in line with the first.
struct DeclColumn {
  std::string name;
  std::string type;  // MySQL form, upper case: "VARCHAR(250)"
  bool primary_key = false;
  bool not_null = false;
};

struct DeclIndex {
  std::string name, column;
  bool unique = false;
};

struct DbColumn {
  std::string name, type;
  bool not_null = false;
  // Empty when the database reports no default; otherwise the default as the catalog writes it.
  std::optional<std::string> dflt;
};

struct DbIndex {
  std::string name;
  bool unique = false;
};

struct DbTable {
  bool utf8mb4 = false;    // MySQL: the table and every text column in utf8mb4
  std::string row_format;  // MySQL, upper case
  std::vector<DbColumn> columns;
  std::vector<DbIndex> indexes;
  // Compares names exactly, case included, and returns null if there is no such column. The
  // pointer goes into columns, so it is valid only while that vector is left alone.
  const DbColumn* Column(const std::string& n) const {
    for (const auto& c : columns)
      if (c.name == n) return &c;
    return nullptr;
  }
};

// Base name and length of a type: "VARCHAR(250)" -> {"VARCHAR", 250}, "INT" -> {"INT", -1}.
std::pair<std::string, long> SplitType(std::string_view type) {
  std::string t = utils::ToUpperAscii(type);
  const size_t open = t.find('(');
  if (open == std::string::npos) return {t, -1};
  std::string base = t.substr(0, open);
  long len = -1;
  try {
    // std::stol stops at the first character that is no digit, so "DECIMAL(10,2)" gives 10. It
    // throws when no number follows the bracket, and the length then stays -1.
    len = std::stol(t.substr(open + 1));
  } catch (const std::exception&) {
  }
  // Keeps what follows the closing bracket, so "INT(10) UNSIGNED" becomes {"INT UNSIGNED", 10}.
  // That base is in neither integer list below, so an unsigned column is not widened as an
  // integer.
  std::string rest = t.substr(t.find(')', open) == std::string::npos ? t.size() : t.find(')', open) + 1);
  while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
  if (!rest.empty()) base += " " + rest;  // e.g. "INT UNSIGNED"
  return {base, len};
}

bool IsIntegerType(const std::string& base) {
  return base == "INT" || base == "INTEGER" || base == "TINYINT" || base == "SMALLINT" || base == "MEDIUMINT" ||
         base == "BIGINT" || base == "BOOL" || base == "BOOLEAN";
}

// Bytes of a signed MySQL integer type; 0 for any other type.
int IntegerBytes(const std::string& base) {
  if (base == "TINYINT" || base == "BOOL" || base == "BOOLEAN") return 1;
  if (base == "SMALLINT") return 2;
  if (base == "MEDIUMINT") return 3;
  if (base == "INT" || base == "INTEGER") return 4;
  if (base == "BIGINT") return 8;
  return 0;
}

// ColumnDef creates columns with this type and CompareColumn expects it back, so both must go
// through here, or a table just created would be reported at the next start. "VARCHAR(250)"
// becomes "TEXT" and "BIGINT(20)" becomes "INTEGER"; a type outside these groups is kept in upper
// case.
std::string SQLiteType(const DeclColumn& c) {
  auto [base, len] = SplitType(c.type);
  if (IsIntegerType(base)) return "INTEGER";
  if (base == "VARCHAR" || base == "CHAR" || base == "TEXT" || base == "MEDIUMTEXT" || base == "LONGTEXT")
    return "TEXT";
  return utils::ToUpperAscii(c.type);
}

}  // namespace

// Works in two stages: Run first reads the whole catalog into db_, then compares one declared
// table after another with that snapshot and sends the statements needed. The snapshot is not
// updated by those statements. The first error ends the run, and nothing here undoes the
// statements that went before.
class SchemaSync {
 public:
  explicit SchemaSync(Engine& e) : e_(e), mysql_(e.dialect() == Dialect::MySQL) {}

  Error Run(std::span<const Descriptor* const> tables) {
    if (Error err = ReadDatabase()) return err;
    for (const Descriptor* d : tables) {
      if (Error err = SyncTable(*d)) return err;
    }
    return {};
  }

 private:
  Result<ResultSet> Query(const std::string& sql) {
    return e_.pool_->Run([&](Conn& c) { return c.Query(sql, {}); });
  }
  Error Exec(const std::string& sql) {
    return e_.pool_->Run([&](Conn& c) { return c.Exec(sql, {}); }).err;
  }
  std::string Q(std::string_view n) const { return e_.Quote(n); }

  Error ReadDatabase() { return mysql_ ? ReadMySQL() : ReadSQLite(); }

  Error ReadSQLite() {
    auto names = Query("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (names.err) return names.err;
    for (const auto& row : names.value.rows) {
      const std::string name = row[0].AsText();
      // References into a std::map stay valid while other tables are inserted, and a table without
      // columns or indexes of interest still gets its entry.
      DbTable& t = db_[name];
      auto cols = Query("PRAGMA table_info(" + Q(name) + ")");
      if (cols.err) return cols.err;
      for (const auto& c : cols.value.rows) {  // cid, name, type, notnull, dflt_value, pk
        DbColumn col{c[1].AsText(), c[2].AsText(), c[3].AsInt() != 0, std::nullopt};
        if (!c[4].is_null()) col.dflt = c[4].AsText();
        t.columns.push_back(std::move(col));
      }
      auto idx = Query("PRAGMA index_list(" + Q(name) + ")");
      if (idx.err) return idx.err;
      for (const auto& i : idx.value.rows) {  // seq, name, unique, origin, partial
        // Only indexes made by CREATE INDEX have origin "c". SQLite refuses to drop the automatic
        // ones, which SyncTable would try to do, since no descriptor declares their names.
        if (i[3].AsText() != "c") continue;   // indexes of PRIMARY KEY / UNIQUE constraints
        t.indexes.push_back({i[1].AsText(), i[2].AsInt() != 0});
      }
    }
    return {};
  }

  Error ReadMySQL() {
    // The tables must be read first: the two queries after this one only fill in entries that
    // exist in db_.
    auto names = Query(
        "SELECT TABLE_NAME, TABLE_COLLATION, ROW_FORMAT FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'");
    if (names.err) return names.err;
    for (const auto& row : names.value.rows) {
      DbTable& t = db_[row[0].AsText()];
      // A collation's name begins with its character set's.
      t.utf8mb4 = !row[1].is_null() && row[1].AsText().starts_with("utf8mb4_");
      t.row_format = row[2].is_null() ? "" : utils::ToUpperAscii(row[2].AsText());
    }
    auto cols = Query(
        "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, "
        "CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME, ORDINAL_POSITION");
    if (cols.err) return cols.err;
    for (const auto& c : cols.value.rows) {
      auto it = db_.find(c[0].AsText());
      // COLUMNS also lists the columns of views, which the first query left out.
      if (it == db_.end()) continue;
      DbColumn col{c[1].AsText(), c[2].AsText(), c[3].AsText() == "NO", std::nullopt};
      // MariaDB writes "NULL" for a column whose default is NULL.
      if (!c[4].is_null() && utils::ToUpperAscii(c[4].AsText()) != "NULL") col.dflt = c[4].AsText();
      // One text column in another character set is enough to have the whole table converted, even
      // if the table's own default is already utf8mb4.
      if (!c[5].is_null() && c[5].AsText() != "utf8mb4") it->second.utf8mb4 = false;
      it->second.columns.push_back(std::move(col));
    }
    // STATISTICS has a row for each column of an index, so the grouping gives one row per index.
    // NON_UNIQUE is 0 for a unique index.
    auto idx = Query(
        "SELECT TABLE_NAME, INDEX_NAME, MIN(NON_UNIQUE) FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() GROUP BY TABLE_NAME, INDEX_NAME");
    if (idx.err) return idx.err;
    for (const auto& i : idx.value.rows) {
      auto it = db_.find(i[0].AsText());
      // The primary key's index is not among the declared ones; if it were listed, SyncTable would
      // drop it as undeclared.
      if (it == db_.end() || i[1].AsText() == "PRIMARY") continue;
      it->second.indexes.push_back({i[1].AsText(), i[2].AsInt() == 0});
    }
    return {};
  }

  // Appends to both lists in the order of the stored fields. A primary key counts as NOT NULL and
  // gets a unique index of its own beside the key: "id" of "people" yields "UQE_people_id". A
  // field that is both unique and indexed gets two indexes.
  static void Declare(const Descriptor& d, std::vector<DeclColumn>& cols, std::vector<DeclIndex>& idx) {
    const std::string table(d.table);
    for (const StoredField& sf : StoredFields(d)) {
      const Field& f = *sf.field;
      cols.push_back({f.column, utils::ToUpperAscii(f.sql_type), f.primary_key, f.not_null || f.primary_key});
      if (f.unique || f.primary_key) idx.push_back({"UQE_" + table + "_" + f.column, f.column, true});
      if (f.index) idx.push_back({"IDX_" + table + "_" + f.column, f.column, false});
    }
  }

  // The text for one column in CREATE TABLE, or in ALTER TABLE ADD when adding is true. A MySQL
  // "VARCHAR(250)" that may not be null gives the type followed by NOT NULL; in SQLite the same
  // column is TEXT.
  std::string ColumnDef(const DeclColumn& c, bool adding) const {
    std::string s = Q(c.name) + " ";
    if (mysql_) {
      s += c.type;
      if (c.primary_key) return s + " PRIMARY KEY AUTO_INCREMENT NOT NULL";
      return s + (c.not_null ? " NOT NULL" : " NULL");
    }
    // SQLite allows AUTOINCREMENT only on a column whose type is exactly INTEGER, so the declared
    // type is not used here.
    if (c.primary_key) return s + "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
    const std::string type = SQLiteType(c);
    s += type;
    if (c.not_null) {
      s += " NOT NULL";
      // SQLite cannot add a NOT NULL column to a table without a default for its rows.
      if (adding) s += type == "INTEGER" ? " DEFAULT 0" : " DEFAULT ''";
    }
    return s;
  }

  std::string CreateIndex(const std::string& table, const DeclIndex& i) const {
    return std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Q(i.name) + " ON " + Q(table) + " (" +
           Q(i.column) + ")";
  }

  // MySQL index names belong to a table, which the statement must name. In SQLite they are unique
  // in the whole database, which is why the declared names contain the table's.
  std::string DropIndex(const std::string& table, const std::string& name) const {
    if (mysql_) return "DROP INDEX " + Q(name) + " ON " + Q(table);
    return "DROP INDEX " + Q(name);
  }

  Error SyncTable(const Descriptor& d) {
    const std::string table(d.table);
    std::vector<DeclColumn> cols;
    std::vector<DeclIndex> idx;
    Declare(d, cols, idx);

    auto existing = db_.find(table);
    // A table missing from the snapshot is created with all its columns, then gets its indexes,
    // unique ones first. There is nothing to compare, so the function ends there.
    if (existing == db_.end()) {
      std::string sql = "CREATE TABLE IF NOT EXISTS " + Q(table) + " (";
      for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + ColumnDef(cols[i], false);
      sql += ")";
      if (mysql_) sql += " ENGINE=InnoDB " + std::string(kTableOptions);
      if (Error err = Exec(sql)) return err;
      for (bool unique : {true, false}) {
        for (const DeclIndex& i : idx)
          if (i.unique == unique)
            if (Error err = Exec(CreateIndex(table, i))) return err;
      }
      return {};
    }

    // This is still the state from before the run; the statements below do not change it, so
    // columns just added do not appear in t.
    const DbTable& t = existing->second;
    // Before any column change: MODIFY and ADD take the table's character set.
    if (mysql_ && !t.utf8mb4) {
      std::string sql = "ALTER TABLE " + Q(table);
      // The row format changes in the same statement as the character set. A unique VARCHAR(250)
      // needs 250 * 3 = 750 bytes in utf8mb3, within the 767 of the old formats, but 250 * 4 =
      // 1000 in utf8mb4.
      if (t.row_format == "COMPACT" || t.row_format == "REDUNDANT") sql += " ROW_FORMAT=DYNAMIC,";
      sql += " CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
      if (Error err = Exec(sql)) return err;
    }
    // Columns come before indexes, because a missing index may be on a column that is only added
    // here.
    for (const DeclColumn& c : cols) {
      const DbColumn* have = t.Column(c.name);
      if (!have) {
        if (Error err = Exec("ALTER TABLE " + Q(table) + " ADD " + ColumnDef(c, true))) return err;
        continue;
      }
      if (Error err = CompareColumn(table, c, *have)) return err;
    }
    std::set<std::string> declared;
    for (const DeclColumn& c : cols) declared.insert(c.name);
    for (const DbColumn& c : t.columns) {
      if (!declared.count(c.name))
        Warn("table \"" + table + "\" has column \"" + c.name + "\", which no field declares");
    }

    // Holds the indexes that stay. One that is dropped for being of the other kind is left out, so
    // the loop after this one creates it again under the same name.
    std::map<std::string, bool> have_idx;  // name -> unique
    for (const DbIndex& i : t.indexes) {
      const DeclIndex* want = nullptr;
      for (const DeclIndex& di : idx)
        if (di.name == i.name) want = &di;
      // Name and uniqueness decide: an index no field declares is dropped for good, one with the
      // wrong uniqueness is dropped to be rebuilt.
      if (!want || want->unique != i.unique) {
        if (Error err = Exec(DropIndex(table, i.name))) return err;
        continue;
      }
      have_idx[i.name] = i.unique;
    }
    for (bool unique : {true, false}) {
      for (const DeclIndex& i : idx) {
        if (i.unique != unique || have_idx.count(i.name)) continue;
        if (Error err = Exec(CreateIndex(table, i))) return err;
      }
    }
    return {};
  }

  // Widens a column where MySQL needs it and otherwise only warns. Type, nullability and default
  // are checked separately, so one column can give up to three warnings.
  Error CompareColumn(const std::string& table, const DeclColumn& want, const DbColumn& have) {
    const std::string where = "table \"" + table + "\" column \"" + want.name + "\": ";
    bool type_differs;
    if (mysql_) {
      auto [wb, wl] = SplitType(want.type);
      auto [hb, hl] = SplitType(have.type);
      // The first test keeps other types out: TEXT counts 0 bytes and would otherwise seem
      // narrower than INT with 4. SMALLINT to BIGINT is 2 against 8, so it is widened.
      const bool wider_int = IntegerBytes(hb) > 0 && IntegerBytes(wb) > IntegerBytes(hb);
      if (wider_int || (wb == "VARCHAR" && hb == "VARCHAR" && hl < wl)) {
        // MODIFY replaces the whole column definition, so whatever is to be kept must be repeated.
        // Nullability is taken from the database, not from the declaration, since NOT NULL could
        // fail on rows holding NULL; a difference is reported further down.
        std::string sql = "ALTER TABLE " + Q(table) + " MODIFY COLUMN " + Q(want.name) + " " + want.type +
                          (have.not_null ? " NOT NULL" : " NULL");
        if (want.primary_key) sql += " AUTO_INCREMENT";
        if (have.dflt) sql += " DEFAULT " + *have.dflt;
        if (Error err = Exec(sql)) return err;
        type_differs = false;
      } else if (IsIntegerType(wb) && IsIntegerType(hb)) {
        type_differs = wb != hb;  // display widths do not matter
      } else {
        // A longer VARCHAR ends up here too: 300 in the database against 250 declared is reported
        // and never shortened.
        type_differs = wb != hb || wl != hl;
      }
    } else {
      // The declaration is in MySQL form, so it is mapped first: "VARCHAR(250)" matches a TEXT
      // column, but not a BLOB one.
      type_differs = utils::ToUpperAscii(have.type) != SQLiteType(want);
    }
    if (type_differs) Warn(where + "type is " + have.type + " in the database, declared " + want.type);
    if (have.not_null != want.not_null) {
      Warn(where + "is " + (have.not_null ? "NOT NULL" : "NULL") + " in the database, declared " +
           (want.not_null ? "NOT NULL" : "NULL"));
    }
    if (have.dflt && !want.primary_key)
      Warn(where + "has the default " + *have.dflt + " in the database, declared none");
    return {};
  }

  Engine& e_;
  bool mysql_;
  // Keyed by table name and filled once by ReadDatabase. It also holds tables that no descriptor
  // names; SyncTable looks up declared names only, so those are left alone.
  std::map<std::string, DbTable> db_;
};

// Each call builds a new SchemaSync and so reads the catalog afresh.
Error Engine::SyncSchema(std::span<const Descriptor* const> tables) { return SchemaSync(*this).Run(tables); }

}  // namespace orbisca::db
