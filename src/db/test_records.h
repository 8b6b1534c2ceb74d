// Records and a two-backend fixture for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "db/test_env.h"

namespace orbisca::db::testing {

// Evaluates expr once and records a failure when the resulting Error converts to true, then lets
// the test go on. The do/while makes the macro a single statement, so it can stand unbraced before
// an else.
#define EXPECT_OK(expr)                         \
  do {                                          \
    ::orbisca::Error e_ = (expr);               \
    EXPECT_FALSE(e_) << "error: " << e_.Text(); \
  } while (0)
// Same check, but a failure returns from the enclosing function at once. It therefore works only
// in functions returning void; use it where later steps make no sense after an error.
#define ASSERT_OK(expr)                         \
  do {                                          \
    ::orbisca::Error e_ = (expr);               \
    ASSERT_FALSE(e_) << "error: " << e_.Text(); \
  } while (0)

// A field kept out of storage is still listed in Describe, only without Col: Note here, Loaded in
// Team.
struct Person {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  bool Active = false;
  int64_t TeamID = 0;
  std::string Password;
  std::string Note;  // not stored
  int64_t Created = 0;
  int64_t Updated = 0;

  // The table is built on the first call and lives until the program ends, so each call gives the
  // same address. TestTables and the embedding row types rely on that, and ExpectRulesParse
  // recognises a descriptor it has already seen by its address.
  static const Descriptor& Describe() {
    static const Descriptor d =
        db::Describe<Person>("Person", "people",
                             {
                                 F<&Person::ID>("ID").Json("id").Col("INT(11)").PrimaryKey(),
                                 F<&Person::Name>("Name").Json("name").Col("VARCHAR(250)").NotNull().Unique(),
                                 F<&Person::Email>("Email").Json("email").Col("VARCHAR(250)"),
                                 F<&Person::Active>("Active").Col("TINYINT(1)").Index(),
                                 F<&Person::TeamID>("TeamID").Col("INT(11)").Index(),
                                 F<&Person::Password>("Password").Col("VARCHAR(250)").Secret(),
                                 F<&Person::Note>("Note").Json("note"),
                                 F<&Person::Created>("Created").Json("created").Col("BIGINT(20)"),
                                 F<&Person::Updated>("Updated").Json("updated").Col("BIGINT(20)"),
                             });
    return d;
  }
};

// "right" is a reserved word on MySQL.
struct Share {
  int64_t ID = 0;
  int64_t PersonID = 0;
  int64_t TeamID = 0;
  int64_t Right = 0;
  int64_t Created = 0;
  int64_t Updated = 0;

  static const Descriptor& Describe() {
    static const Descriptor d =
        db::Describe<Share>("Share", "shares",
                            {
                                F<&Share::ID>("ID").Col("INT(11)").PrimaryKey(),
                                F<&Share::PersonID>("PersonID").Col("INT(11)").NotNull().Index(),
                                F<&Share::TeamID>("TeamID").Col("INT(11)").NotNull().Index(),
                                F<&Share::Right>("Right").Col("INT(11)").Index(),
                                F<&Share::Created>("Created").Col("BIGINT(20)"),
                                F<&Share::Updated>("Updated").Col("BIGINT(20)"),
                            });
    return d;
  }
};

struct Team {
  int64_t ID = 0;
  std::string Name;
  int64_t Loaded = 0;  // not stored: counts AfterLoad runs
  int64_t Created = 0;
  int64_t Updated = 0;
  // Adds instead of setting a flag, so a hook run twice on one record shows as 2 and a skipped one
  // as 0.
  void AfterLoad() { ++Loaded; }

  static const Descriptor& Describe() {
    static const Descriptor d = db::Describe<Team>("Team", "teams",
                                                   {
                                                       F<&Team::ID>("ID").Col("INT(11)").PrimaryKey(),
                                                       F<&Team::Name>("Name").Col("VARCHAR(250)").NotNull(),
                                                       F<&Team::Loaded>("Loaded"),
                                                       F<&Team::Created>("Created").Col("BIGINT(20)"),
                                                       F<&Team::Updated>("Updated").Col("BIGINT(20)"),
                                                   });
    return d;
  }
};

// Row types: an embedded record plus one column.
struct PersonWithRight {
  // Person's fields come in through Embed on the nested record, while Right is no column of
  // Person's descriptor, though both name the table "people". A query filling this type has to
  // supply Right itself, for instance from a join with shares.
  Person person;
  int64_t Right = 0;
  static const Descriptor& Describe() {
    static const Descriptor d =
        db::Describe<PersonWithRight>("PersonWithRight", "people",
                                      {
                                          F<&PersonWithRight::person>("Person").Embed(),
                                          F<&PersonWithRight::Right>("Right").Json("right").Col("INT(11)"),
                                      });
    return d;
  }
};

struct TeamWithRight {
  Team team;
  int64_t Right = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = db::Describe<TeamWithRight>("TeamWithRight", "teams",
                                                            {
                                                                F<&TeamWithRight::team>("Team").Embed(),
                                                                F<&TeamWithRight::Right>("Right").Col("INT(11)"),
                                                            });
    return d;
  }
};

// The array is static because the returned span only points into it. The row types with an
// embedded record stay out: they name the same tables as Person and Team.
inline std::span<const Descriptor* const> TestTables() {
  static const Descriptor* const tables[] = {&Person::Describe(), &Share::Describe(), &Team::Describe()};
  return tables;
}

// Runs each test on SQLite and on MariaDB (skipped when the test server is absent).
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A parameter other than "mysql" selects SQLite. The skip and the failed assertion both return
  // from here, leaving engine_ null, and GoogleTest then does not run the test body.
  void SetUp() override {
    if (GetParam() == "mysql") {
      if (!HaveMySQL()) GTEST_SKIP() << "ORBISCA_TEST_MYSQL_HOST not set (tests/services.sh)";
      std::string err;
      mysql_ = MySQLDatabase::Create(&err);
      ASSERT_TRUE(mysql_) << err;
    }
    // Has to come after mysql_ is set, since Open chooses the backend by that pointer and not by
    // the parameter.
    engine_ = Open();
  }
  // A new engine on the test's database.
  std::shared_ptr<Engine> Open() { return mysql_ ? mysql_->Open() : Engine::OpenSQLite(dir_.File("test.db")); }
  bool mysql() const { return GetParam() == "mysql"; }
  Query Q() { return Query(engine_); }

  // Members are destroyed in reverse order: the fixture lets go of its engine first, then mysql_
  // drops its database, and last the directory holding test.db is removed. Keep this order when
  // adding members.
  TempDir dir_;
  std::unique_ptr<MySQLDatabase> mysql_;
  std::shared_ptr<Engine> engine_;
};

// The result becomes part of the test's name, so GoogleTest needs parameters that are unique, not
// empty and free of characters other than letters and digits.
inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace orbisca::db::testing
