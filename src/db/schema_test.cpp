/*
 * Runs the schema step on SQLite and MySQL and checks both the resulting tables and the printed
 * warnings. A test usually prepares tables with raw SQL through Run, calls Start for the step
 * itself, then reads the catalog back through Columns and Indexes. Start returns what was printed,
 * so an empty string means that no difference was reported. The expected types differ between the
 * two databases, hence the branches on mysql().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "db/test_records.h"

namespace orbisca::db::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class SchemaTest : public BackendTest {
 protected:
  // Runs the schema step on a new engine, as a new start would; returns its output.
  std::string Start(Error* err = nullptr) {
    auto engine = Open();
    // Capturing starts after the engine is opened, so the returned text is the output of
    // SyncSchema alone.
    CaptureStdout();
    Error e = engine->SyncSchema(TestTables());
    std::string out = GetCapturedStdout();
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    return out;
  }

  // A failed query marks the test as failed but still returns, so callers that index into the rows
  // use at() or check the size first where an empty result would be out of range.
  ResultSet Rows(const std::string& sql) {
    auto [rs, err] = engine_->Select(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return rs;
  }
  // ASSERT_FALSE needs a void function and leaves only this one: after a failed statement the
  // calling test goes on.
  void Run(const std::string& sql) {
    Error err = engine_->Exec(sql).err;
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // column name -> "type [NOT NULL]"
  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    if (mysql()) {
      for (auto& r : Rows("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS "
                          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                          table + "'")
                         .rows)
        out[r[0].AsText()] = r[1].AsText() + (r[2].AsText() == "NO" ? " NOT NULL" : "");
    } else {
      for (auto& r : Rows("PRAGMA table_info(\"" + table + "\")").rows)
        out[r[1].AsText()] = r[2].AsText() + (r[3].AsInt() ? " NOT NULL" : "");
    }
    return out;
  }

  // index name -> unique
  std::map<std::string, bool> Indexes(const std::string& table) {
    std::map<std::string, bool> out;
    if (mysql()) {
      // An index over several columns has several rows here; they fall together in the map, as
      // they share name and kind.
      for (auto& r : Rows("SELECT INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                          "DATABASE() AND TABLE_NAME = '" +
                          table + "' AND INDEX_NAME <> 'PRIMARY'")
                         .rows)
        out[r[0].AsText()] = r[1].AsInt() == 0;
    } else {
      // Origin "c" keeps to indexes made by CREATE INDEX, the same choice the schema step makes
      // when it reads SQLite.
      for (auto& r : Rows("PRAGMA index_list(\"" + table + "\")").rows)
        if (r[3].AsText() == "c") out[r[1].AsText()] = r[2].AsInt() != 0;
    }
    return out;
  }

  // Everything a start could change.
  std::string Dump() {
    std::string d;
    for (const char* t : {"people", "shares", "teams"}) {
      for (auto& [c, type] : Columns(t)) d += std::string(t) + "." + c + " " + type + "\n";
      for (auto& [i, u] : Indexes(t)) d += std::string(t) + " index " + i + (u ? " unique" : "") + "\n";
    }
    // SQLite keeps the text of each CREATE statement, so this also shows changes the two lists
    // above leave out, such as defaults and column order. Sorting by name makes two dumps
    // comparable.
    if (!mysql())
      for (auto& r : Rows("SELECT sql FROM sqlite_master ORDER BY name").rows) d += r[0].AsText() + "\n";
    return d;
  }
};

TEST_P(SchemaTest, FreshDatabaseGetsTablesColumnsAndIndexes) {
  if (!mysql()) {
    EXPECT_FALSE(std::filesystem::exists(dir_.File("test.db")));  // made on first use
  }
  EXPECT_EQ(Start(), "");

  // The integer types all become INTEGER and the texts TEXT; only "id" and "name" are NOT NULL.
  const std::map<std::string, std::string> want_sqlite = {
      {"id", "INTEGER NOT NULL"}, {"name", "TEXT NOT NULL"}, {"email", "TEXT"},      {"active", "INTEGER"},
      {"team_id", "INTEGER"},     {"password", "TEXT"},      {"created", "INTEGER"}, {"updated", "INTEGER"}};
  // These are COLUMN_TYPE texts with display widths, such as "int(11)", so they match a server
  // that reports the widths.
  const std::map<std::string, std::string> want_mysql = {{"id", "int(11) NOT NULL"}, {"name", "varchar(250) NOT NULL"},
                                                         {"email", "varchar(250)"},  {"active", "tinyint(1)"},
                                                         {"team_id", "int(11)"},     {"password", "varchar(250)"},
                                                         {"created", "bigint(20)"},  {"updated", "bigint(20)"}};
  EXPECT_EQ(Columns("people"), mysql() ? want_mysql : want_sqlite);
  // The primary key has its own unique index "UQE_people_id" on both databases; the MySQL index
  // PRIMARY is filtered out by Indexes.
  EXPECT_EQ(Indexes("people"), (std::map<std::string, bool>{{"UQE_people_id", true},
                                                            {"UQE_people_name", true},
                                                            {"IDX_people_active", false},
                                                            {"IDX_people_team_id", false}}));
  EXPECT_EQ(Indexes("shares"), (std::map<std::string, bool>{{"UQE_shares_id", true},
                                                            {"IDX_shares_person_id", false},
                                                            {"IDX_shares_team_id", false},
                                                            {"IDX_shares_right", false}}));
  if (mysql()) {
    auto rs = Rows(
        "SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'teams'");
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.rows[0][0].AsText(), "InnoDB");
    EXPECT_EQ(rs.rows[0][1].AsText(), "utf8mb4_general_ci");
    auto pk = Rows(
        "SELECT EXTRA, COLUMN_KEY FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'people' AND COLUMN_NAME = 'id'");
    EXPECT_EQ(pk.rows.at(0)[0].AsText(), "auto_increment");
    EXPECT_EQ(pk.rows.at(0)[1].AsText(), "PRI");
  } else {
    auto rs = Rows("SELECT sql FROM sqlite_master WHERE name = 'people'");
    EXPECT_NE(rs.rows.at(0)[0].AsText().find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL"), std::string::npos);
  }
}

TEST_P(SchemaTest, SecondStartChangesNothingAndSaysNothing) {
  Start();
  Person p;
  p.Name = "kept";
  // With a row present, the second start is also shown to keep data: the count must still be 1
  // afterwards.
  ASSERT_OK(Query(engine_).Insert(p));
  const std::string before = Dump();
  EXPECT_EQ(Start(), "");
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Query(engine_).Count<Person>().value, 1);
}

TEST_P(SchemaTest, ExtraColumnStaysAndWarnsAtEachStart) {
  Start();
  Run("ALTER TABLE people ADD extra_col INT");
  // Two rounds, because the warning is not remembered: the column stays, so every start must
  // report it again.
  for (int start = 0; start < 2; ++start) {
    std::string out = Start();
    EXPECT_NE(out.find("\"people\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"extra_col\""), std::string::npos) << out;
    // One line end means one warning, so the extra column is reported once and nothing else is.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(Columns("people").count("extra_col"));
  }
}

TEST_P(SchemaTest, UndeclaredOrWrongKindIndexesAreDroppedMissingOnesMade) {
  Start();
  // The field "email" declares no index, so this one has to go.
  Run("CREATE INDEX IDX_people_email ON people (email)");
  Run(mysql() ? "DROP INDEX UQE_people_name ON people" : "DROP INDEX UQE_people_name");
  // Same name as the declared index but not unique. Comparing names alone would keep it; it must
  // be dropped and made again as unique.
  Run("CREATE INDEX UQE_people_name ON people (name)");  // the other kind
  Run(mysql() ? "DROP INDEX IDX_shares_right ON shares" : "DROP INDEX IDX_shares_right");
  // Index changes are made without a warning, unlike the extra column above.
  EXPECT_EQ(Start(), "");
  auto idx = Indexes("people");
  EXPECT_FALSE(idx.count("IDX_people_email"));
  EXPECT_TRUE(idx.at("UQE_people_name"));
  EXPECT_TRUE(Indexes("shares").count("IDX_shares_right"));
}

TEST_P(SchemaTest, MissingColumnsAreAddedToATableWithRows) {
  Run(mysql() ? "CREATE TABLE people (id INT(11) PRIMARY KEY AUTO_INCREMENT NOT NULL, email VARCHAR(250) NULL)"
              : "CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, email TEXT)");
  // A single row is enough and also the limit: the added NOT NULL "name" is filled with an empty
  // text, and two such rows would break the unique index made after it.
  Run("INSERT INTO people (email) VALUES ('old@example.com')");
  Start();  // adds "name" (NOT NULL) beside the row
  auto cols = Columns("people");
  // Two columns were there and six are added, which makes the eight of a fresh table.
  EXPECT_EQ(cols.size(), 8u);
  EXPECT_TRUE(cols.count("name"));
  EXPECT_TRUE(Indexes("people").count("UQE_people_name"));
  Person p;
  p.Email = "old@example.com";
  EXPECT_TRUE(Query(engine_).Get(p).value);
}

TEST_P(SchemaTest, ShortVarcharIsWidenedOnMySQLOtherDifferencesWarn) {
  if (mysql()) {
    // Two differences of different kinds: VARCHAR(100) is shorter than the declared 250 and is
    // widened, while TEXT is another type than VARCHAR and is only reported.
    Run("CREATE TABLE people (id INT(11) PRIMARY KEY AUTO_INCREMENT NOT NULL, name VARCHAR(100) NOT NULL, "
        "email TEXT NULL)");
  } else {
    Run("CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL, email BLOB)");
  }
  std::string out = Start();
  if (mysql()) {
    EXPECT_EQ(Columns("people").at("name"), "varchar(250) NOT NULL");
  }
  // Widening prints nothing, and on SQLite the TEXT column already matches, so "name" must not
  // appear on either database.
  EXPECT_EQ(out.find("\"name\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"email\""), std::string::npos) << out;  // reported, not changed
  EXPECT_EQ(Columns("people").at("email"), mysql() ? "text" : "BLOB");
}

TEST_P(SchemaTest, NarrowIntegersAreWidenedOnMySQLWiderOnesWarn) {
  if (!mysql()) GTEST_SKIP() << "every SQLite integer has 64 bits";
  // "team_id" is wider than its declared INT, while "created" and "updated" are narrower than
  // their declared BIGINT, so both directions are tested in one table.
  Run("CREATE TABLE people (id INT(11) PRIMARY KEY AUTO_INCREMENT NOT NULL, name VARCHAR(250) NOT NULL, "
      "team_id BIGINT(20) NULL, created INT(11) NULL, updated SMALLINT NULL)");
  Run("CREATE INDEX IDX_people_team_id ON people (team_id)");
  // 2147483647 is the largest value of a signed 4-byte INT, and -7 shows that the sign survives
  // the widening from SMALLINT.
  Run("INSERT INTO people (name, created, updated) VALUES ('old', 2147483647, -7)");
  std::string out = Start();
  auto cols = Columns("people");
  EXPECT_EQ(cols.at("created"), "bigint(20)");
  EXPECT_EQ(cols.at("updated"), "bigint(20)");
  EXPECT_EQ(cols.at("team_id"), "bigint(20)");  // wider than declared: left, and reported
  EXPECT_EQ(cols.at("id"), "int(11) NOT NULL");
  EXPECT_NE(out.find("\"team_id\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"created\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"updated\""), std::string::npos) << out;
  EXPECT_TRUE(Indexes("people").count("IDX_people_team_id"));

  // This value is above 2147483647, so it can only be stored and read back if "created" really has
  // 8 bytes now.
  Run("UPDATE people SET created = 4102444800");  // 2100-01-01
  auto rs = Rows("SELECT created, updated FROM people WHERE name = 'old'");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0].AsInt(), 4102444800);
  EXPECT_EQ(rs.rows[0][1].AsInt(), -7);
}

TEST_P(SchemaTest, OldCharacterSetsAreConvertedToUtf8mb4OnMySQL) {
  if (!mysql()) GTEST_SKIP() << "SQLite texts are UTF-8";
  // As older starts made them: utf8mb3, the unique name in rows of the 767-byte key limit.
  Run("CREATE TABLE people (id INT(11) PRIMARY KEY AUTO_INCREMENT NOT NULL, name VARCHAR(250) NOT NULL, "
      "email VARCHAR(250) NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb3 ROW_FORMAT=COMPACT");
  // At 3 bytes a character the key takes 250 * 3 = 750 bytes, which fits this row format. At 4
  // bytes it takes 1000, so the conversion succeeds only if the row format changes with it.
  Run("CREATE UNIQUE INDEX UQE_people_name ON people (name)");
  // The two escaped bytes are a lower-case e with diaeresis in UTF-8.
  Run("INSERT INTO people (name) VALUES ('Zo\xC3\xAB')");
  // A table in utf8mb4 with one column left in utf8mb3.
  Run("CREATE TABLE teams (id INT(11) PRIMARY KEY AUTO_INCREMENT NOT NULL, "
      "name VARCHAR(250) CHARACTER SET utf8mb3 NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // The conversion itself prints nothing, and neither table may differ in any other reported way
  // afterwards.
  EXPECT_EQ(Start(), "");

  for (const char* table : {"people", "teams"}) {
    auto t = Rows(
        "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = '" +
        std::string(table) + "'");
    EXPECT_EQ(t.rows.at(0)[0].AsText(), "utf8mb4_general_ci") << table;
    auto c = Rows(
        "SELECT COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_NAME = '" +
        std::string(table) + "' AND CHARACTER_SET_NAME IS NOT NULL");
    // Without this check the loop below would pass on an empty result.
    EXPECT_FALSE(c.rows.empty()) << table;
    for (auto& r : c.rows) EXPECT_EQ(r[1].AsText(), "utf8mb4") << table << "." << r[0].AsText();
  }
  EXPECT_TRUE(Indexes("people").at("UQE_people_name"));

  // The old row and its case-insensitive match are kept; 4-byte names now fit.
  Person old;
  // The same name with its last letter in upper case; it must find the old row, whose stored
  // spelling is then read back.
  old.Name = "ZO\xC3\x8B";
  EXPECT_TRUE(Query(engine_).Get(old).value);
  EXPECT_EQ(old.Name, "Zo\xC3\xAB");
  Person p;
  // The last character takes 4 bytes in UTF-8, one more than utf8mb3 can store.
  p.Name = "Rocket \xF0\x9F\x9A\x80";
  ASSERT_OK(Query(engine_).Insert(p));
  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Query(engine_).Get(back).value);
  EXPECT_EQ(back.Name, p.Name);
  Person dup;
  dup.Name = "zo\xC3\xAB";
  EXPECT_TRUE(Query(engine_).Insert(dup));  // the unique index still holds, case-insensitive
}

// The failure is expected from SyncSchema, whose first step reads the catalog, and not from
// opening the engine.
TEST_P(SchemaTest, UnreachableDatabaseFails) {
  std::shared_ptr<Engine> bad;
  if (mysql()) {
    bad = Engine::OpenMySQL(MySQLDSN("no_such_database_here")).value;
  } else {
    // SQLite creates a missing file but not a missing directory, so this path cannot be opened.
    bad = Engine::OpenSQLite(dir_.File("missing-dir/x.db"));
  }
  Error err = bad->SyncSchema(TestTables());
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
}

// Every test above runs once for each name; the two about MySQL column types and character sets
// skip themselves on SQLite.
INSTANTIATE_TEST_SUITE_P(Db, SchemaTest, ::testing::Values("sqlite", "mysql"), BackendName);

}  // namespace
}  // namespace orbisca::db::testing
