/*
 * Runs the query layer against real databases, the whole QueryTest suite once for "sqlite" and
 * once for "mysql". A test writes records with Insert, Update or Delete and reads them back
 * through Get, Find or Count, or as raw rows where the record mapping would hide a difference. The
 * fixture brings the schema up before each test, and the expected counts and ids assume that the
 * tables hold no rows but the test's own. The last test needs no database and checks only how a
 * page number becomes a limit and an offset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "config/config.h"
#include "db/test_records.h"
#include "utils/clock.h"

namespace orbisca::db::testing {
namespace {

// A record with a member its descriptor leaves out.
struct Unlisted {
  int64_t ID = 0;
  std::string Hidden;
  static const Descriptor& Describe() {
    // A static local, because a Query keeps a pointer to the descriptor that Cols was given and
    // reads it when the operation runs.
    static const Descriptor d =
        db::Describe<Unlisted>("Unlisted", "people", {F<&Unlisted::ID>("ID").Col("INT(11)").PrimaryKey()});
    return d;
  }
};

// Add, Names and Column report database errors with EXPECT, since ASSERT macros return without a
// value and so cannot stand in a function that returns one.
class QueryTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it is asked for
    // here before engine_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(engine_->SyncSchema(TestTables()));
  }

  // Returns the record as Insert left it, with its new ID and time stamps. Names must differ
  // within a test, as a second person of the same name is refused.
  Person Add(const std::string& name, int64_t team = 0, bool active = false) {
    Person p;
    p.Name = name;
    p.TeamID = team;
    p.Active = active;
    Error err = Q().Insert(p);
    EXPECT_FALSE(err) << err.Text();
    return p;
  }

  // Takes the query by value, so a chain built on a temporary Q() is copied before that temporary
  // goes. Query has no ordering call, so the expected lists rely on the database returning rows in
  // order of insertion.
  std::vector<std::string> Names(Query q) {
    auto [rows, err] = q.Find<Person>();
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> names;
    for (const auto& p : rows) names.push_back(p.Name);
    return names;
  }

  // One column of the raw rows of a statement.
  std::vector<Value> Column(const std::string& sql) {
    // Plain SQL passes by the descriptor, so NULL stays distinct from an empty text, which a
    // loaded record cannot show.
    auto [rs, err] = engine_->Select(sql);
    EXPECT_FALSE(err) << err.Text();
    std::vector<Value> col;
    for (const auto& r : rs.rows) col.push_back(r.at(0));
    return col;
  }
};

TEST_P(QueryTest, InsertWritesEveryColumnAndTheNewID) {
  // Taken before the insert, so that Created can be equal to it or later even when the second
  // changes in between.
  const int64_t before = std::time(nullptr);
  Person p = Add("alice");
  EXPECT_GT(p.ID, 0);
  EXPECT_GE(p.Created, before);
  EXPECT_EQ(p.Created, p.Updated);

  // Empty texts and false are written, not left NULL.
  auto email = Column("SELECT email FROM people WHERE id = " + std::to_string(p.ID));
  ASSERT_EQ(email.size(), 1u);
  EXPECT_EQ(email[0], Value(std::string()));
  EXPECT_EQ(Column("SELECT active FROM people")[0].AsInt(), 0);

  Person second = Add("bob");
  EXPECT_GT(second.ID, p.ID);

  // A non-zero ID is written unchanged.
  Person fixed;
  fixed.ID = 77;
  fixed.Name = "carol";
  ASSERT_OK(Q().Insert(fixed));
  EXPECT_EQ(fixed.ID, 77);
  EXPECT_EQ(Column("SELECT name FROM people WHERE id = 77")[0].AsText(), "carol");
}

// A caller's identifier in the top half of the column's range is refused: taken, it
// would leave the table without identifiers of its own and fail every later insert.
TEST_P(QueryTest, AnIdentifierNearTheTopOfTheRangeIsRefused) {
  // MySQL keeps the id in a signed 32-bit column, SQLite in 64 bits. On MySQL top / 2 is
  // 1073741823, so 1073741824 is the lowest id refused.
  const int64_t top = mysql() ? INT32_MAX : INT64_MAX;
  for (int64_t id : {top, top / 2 + 1}) {
    Person p;
    p.ID = id;
    // The names differ, so a refusal cannot come from the unique name instead of the id.
    p.Name = "greedy" + std::to_string(id);
    EXPECT_TRUE(Q().Insert(p)) << id;
  }
  Person highest;
  highest.ID = top / 2;
  highest.Name = "highest";
  ASSERT_OK(Q().Insert(highest));
  Person next = Add("next");
  // The database numbers on from the highest id, on MySQL 1073741824. The limit applies to ids
  // given by the caller, not to those the database hands out.
  EXPECT_EQ(next.ID, top / 2 + 1);
  // Only "highest" and "next" are there: the refused inserts left no row behind.
  EXPECT_EQ(Q().Count<Person>().value, 2);
}

TEST_P(QueryTest, InsertOfNamedColumnsWritesOnlyThose) {
  Person p;
  p.Name = "dave";
  p.Email = "dave@example.com";
  p.TeamID = 4;
  ASSERT_OK(Q().Cols(&Person::Name, &Person::TeamID, &Person::Created).Insert(p));
  // The id comes back although Cols does not name it.
  EXPECT_GT(p.ID, 0);
  EXPECT_GT(p.Created, 0);
  EXPECT_EQ(p.Updated, 0);  // not named, not written
  auto email = Column("SELECT email FROM people");
  EXPECT_TRUE(email[0].is_null());

  // NULL reads as the zero value.
  Person back;
  back.ID = p.ID;
  back.Email = "stays?";
  // Left empty on purpose: a non-empty email would become a criterion, and the stored NULL would
  // not match it.
  back.Email.clear();
  auto [found, err] = Q().Get(back);
  ASSERT_OK(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(back.Email, "");
  EXPECT_EQ(back.Updated, 0);
  EXPECT_EQ(back.TeamID, 4);

  EXPECT_TRUE(Q().Cols(&Person::Note).Insert(p));
}

TEST_P(QueryTest, GetLooksUpByExample) {
  Add("alice", 1, true);
  Person bob = Add("bob", 2, false);
  Add("carol", 2, true);

  // Non-empty fields are the criteria; the truth value never counts.
  Person ex;
  ex.TeamID = 2;
  ex.Active = true;
  ex.Note = "kept";
  auto [found, err] = Q().Get(ex);
  ASSERT_OK(err);
  ASSERT_TRUE(found);
  // Team 2 holds bob and carol. Had Active = true counted as a criterion, carol would have been
  // found; as it does not, the first row of the team is loaded.
  EXPECT_EQ(ex.ID, bob.ID);
  EXPECT_EQ(ex.Name, "bob");
  EXPECT_FALSE(ex.Active);
  EXPECT_EQ(ex.Note, "kept");  // not stored, not touched

  // Explicit conditions join the example's fields with AND.
  Person ex2;
  ex2.TeamID = 2;
  auto r2 = Q().Where("name <> ?", "bob").Get(ex2);
  ASSERT_OK(r2.err);
  EXPECT_TRUE(r2.value);
  EXPECT_EQ(ex2.Name, "carol");

  // Not found: the record stays exactly as it was.
  Person miss;
  miss.Name = "zed";
  miss.Email = "z@example.com";
  miss.TeamID = 9;
  auto r3 = Q().Get(miss);
  ASSERT_OK(r3.err);
  EXPECT_FALSE(r3.value);
  EXPECT_EQ(miss.ID, 0);
  EXPECT_EQ(miss.Email, "z@example.com");
  EXPECT_EQ(miss.TeamID, 9);

  // No criterion at all: the first row the conditions select.
  Person any;
  auto r4 = Q().ID(bob.ID).Get(any);
  ASSERT_OK(r4.err);
  EXPECT_TRUE(r4.value);
  EXPECT_EQ(any.Name, "bob");
}

TEST_P(QueryTest, FindExistCount) {
  // The digit in the name picks the team: p1 and p3 go to team 1, p2 and p4 to team 2.
  for (const char* n : {"p1", "p2", "p3", "p4"}) Add(n, n[1] == '1' || n[1] == '3' ? 1 : 2);
  EXPECT_EQ(Names(Q()), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_EQ(Names(Q().Where("team_id = ?", 1)), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(Names(Q().Limit(2, 1)), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(Names(Q().Limit(2)), (std::vector<std::string>{"p1", "p2"}));

  auto [rows, ferr] = Q().Where("name = ?", "none").Find<Person>();
  ASSERT_OK(ferr);
  EXPECT_TRUE(rows.empty());

  auto [yes, err] = Q().Where("team_id = ?", 2).Exist<Person>();
  ASSERT_OK(err);
  EXPECT_TRUE(yes);
  Person ex;
  ex.TeamID = 3;
  EXPECT_FALSE(Q().Exist(ex).value);
  // Without a record type there is no default table, so Table has to name it.
  EXPECT_TRUE(Q().Table("people").Where("name = ?", "p4").Exist().value);

  Person team2;
  team2.TeamID = 2;
  auto [n, cerr] = Q().Count(team2);
  ASSERT_OK(cerr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Q().Where("name LIKE ?", "p%").Count<Person>().value, 4);
  // With GROUP BY the groups are counted, not the rows: four people in teams 1 and 2 give 2.
  EXPECT_EQ(Q().GroupBy("team_id").Count<Person>().value, 2);
}

// Result columns fill fields by name, in whatever order they come; of repeated names the
// first counts; values convert to the field's kind (NULL to the zero value).
TEST_P(QueryTest, ColumnsFillFieldsByNameInAnyOrder) {
  Person p = Add("alice", 4, true);
  // Gives an empty Person unless exactly one row came back, so a wrong row count fails the checks
  // below instead of indexing past the end.
  auto one = [&](const std::string& columns) {
    auto [rows, err] = Q().Select(columns).Table("people").Find<Person>();
    EXPECT_FALSE(err) << err.Text();
    return rows.size() == 1 ? rows[0] : Person{};
  };
  Person r = one("updated, team_id, name, id");
  EXPECT_EQ(r.ID, p.ID);
  EXPECT_EQ(r.Name, "alice");
  EXPECT_EQ(r.TeamID, 4);
  EXPECT_EQ(r.Updated, p.Updated);
  // Created and Active were not selected, so they keep their zero values although the row holds
  // others.
  EXPECT_EQ(r.Created, 0);
  EXPECT_FALSE(r.Active);

  EXPECT_EQ(one("'first' AS name, people.*").Name, "first");
  EXPECT_EQ(one("people.*, 'last' AS name").Name, "alice");
  EXPECT_EQ(one("people.*, 'last' AS name").TeamID, 4);

  // Every column needs a conversion: a number becomes text, a text without leading digits becomes
  // 0, 2.9 loses its fraction and '7x' gives the 7 it starts with.
  r = one("42 AS name, 'abc' AS team_id, NULL AS email, 2.9 AS created, '7x' AS updated, 1 AS active");
  EXPECT_EQ(r.Name, "42");
  EXPECT_EQ(r.TeamID, 0);
  EXPECT_EQ(r.Email, "");
  EXPECT_EQ(r.Created, 2);
  EXPECT_EQ(r.Updated, 7);
  EXPECT_TRUE(r.Active);

  // A lookup by example reads the row the same way.
  Person got;
  got.ID = p.ID;
  auto [found, err] = Q().Select("name, id, 'x' AS name").Get(got);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(found);
  EXPECT_EQ(got.Name, "alice");
}

TEST_P(QueryTest, UpdateOfNonEmptyFields) {
  Person p = Add("alice", 5, true);
  // Moves both stamps far into the past, so that a rewritten "updated" and an untouched "created"
  // can be told apart from the values Insert gave.
  ASSERT_OK(engine_->Exec("UPDATE people SET created = 100, updated = 100").err);

  Person change;
  change.Name = "alicia";
  change.Active = false;  // never written
  change.Created = 1;     // never written
  // Nor does it choose the row: Update takes no criteria from the record, only from the
  // conditions, here ID(p.ID).
  change.ID = 999;        // never written
  ASSERT_OK(Q().ID(p.ID).Update(change));
  EXPECT_GE(change.Updated, std::time(nullptr) - 5);

  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Q().Get(back).value);
  EXPECT_EQ(back.Name, "alicia");
  EXPECT_TRUE(back.Active);
  // TeamID was 0 in the change, and a zero number counts as empty, so the stored 5 stays.
  EXPECT_EQ(back.TeamID, 5);
  EXPECT_EQ(back.Created, 100);
  EXPECT_EQ(back.Updated, change.Updated);

  // Updating no row is no error.
  EXPECT_OK(Q().ID(12345).Update(change));
}

TEST_P(QueryTest, TimeStampsReadTheProcessClock) {
  utils::FixedClock clock(1'700'000'000);
  // Declared after the clock it uses, and therefore destroyed before it.
  utils::ScopedClock frozen(clock);
  Person p = Add("alice");
  EXPECT_EQ(p.Created, 1'700'000'000);
  EXPECT_EQ(p.Updated, 1'700'000'000);

  clock.Set(1'700'000'090);
  p.Name = "alicia";
  ASSERT_OK(Q().ID(p.ID).Update(p));
  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Q().Get(back).value);
  // p.Created was not 0, yet Update leaves the column out; only "updated" moves on by the 90
  // seconds.
  EXPECT_EQ(back.Created, 1'700'000'000);
  EXPECT_EQ(back.Updated, 1'700'000'090);
}

TEST_P(QueryTest, UpdateOfNamedColumnsWritesEmptyValues) {
  Person p = Add("alice", 5, true);
  p.Email = "";
  p.Active = false;
  p.TeamID = 0;
  // Naming the columns is what gets false and 0 written; without Cols both would be passed over as
  // empty or as a truth value.
  ASSERT_OK(Q().ID(p.ID).Cols(&Person::Active, &Person::TeamID).Update(p));
  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Q().Get(back).value);
  EXPECT_FALSE(back.Active);
  EXPECT_EQ(back.TeamID, 0);
  EXPECT_EQ(back.Name, "alice");
  // Cols does not name Updated, but Update adds it and sets the same time in the record.
  EXPECT_EQ(back.Updated, p.Updated);
}

TEST_P(QueryTest, UpdateOmittingColumnsWritesEveryOtherOne) {
  Person p = Add("alice", 5, true);
  // Kept aside because p.Created is overwritten below and could no longer serve for comparison.
  const int64_t created = p.Created;
  p.Name = "renamed";
  p.Email = "";
  p.Active = false;
  p.Password = "hash";
  p.Created = 1;
  ASSERT_OK(Q().ID(p.ID).Omit(&Person::Name, &Person::TeamID).Update(p));
  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Q().Get(back).value);
  EXPECT_EQ(back.Name, "alice");  // omitted
  EXPECT_EQ(back.TeamID, 5);      // omitted
  EXPECT_FALSE(back.Active);      // written though empty
  EXPECT_EQ(back.Password, "hash");
  EXPECT_EQ(back.Created, created);  // never by Update
}

// Columns are named by member; a member that is no stored field of the record written
// fails the operation instead of being skipped.
TEST_P(QueryTest, MembersThatNameNoColumnOfTheRecordFail) {
  struct Case {
    const char* name;
    // Gets a changed copy of the stored person and returns the operation's error, whose text must
    // equal `want` exactly.
    std::function<Error(Person&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"field not stored", [&](Person& p) { return Q().Cols(&Person::Note).Insert(p); },
       "field \"Note\" of \"Person\" is not stored"},
      {"member without a field", [&](Person& p) { return Q().ID(p.ID).Cols(&Unlisted::Hidden).Update(p); },
       "a member of \"Unlisted\" has no field in its descriptor"},
      {"member of another record", [&](Person& p) { return Q().ID(p.ID).Cols(&Share::TeamID).Update(p); },
       "columns of \"Share\" named to write a \"Person\""},
      {"named twice", [&](Person& p) { return Q().ID(p.ID).Cols(&Person::Email).Omit(&Person::Name).Update(p); },
       "the columns to write are named twice"},
      {"IN of a field not stored",
       [&](Person&) { return Q().In(&Person::Note, std::vector<std::string>{"x"}).Find<Person>().err; },
       "field \"Note\" of \"Person\" is not stored"},
  };
  Person p = Add("alice", 5);
  for (const Case& c : cases) {
    Person change = p;
    // Values that differ from the stored row, so that a write carried out despite the error would
    // show in the checks after the loop.
    change.TeamID = 9;
    change.Email = "changed@example.com";
    EXPECT_EQ(c.run(change).Text(), c.want) << c.name;
  }
  EXPECT_EQ(Q().Count<Person>().value, 1);
  Person back;
  back.ID = p.ID;
  ASSERT_TRUE(Q().Get(back).value);
  EXPECT_EQ(back.TeamID, 5);
  EXPECT_EQ(back.Email, "");
}

TEST_P(QueryTest, DeleteAndInLists) {
  Person a = Add("a"), b = Add("b"), c = Add("c");
  std::vector<int64_t> none;
  // The empty list becomes "0=1". Were the condition dropped instead, the statement would remove
  // all three rows.
  ASSERT_OK(Q().In("id", none).Delete<Person>());  // an empty IN deletes nothing
  EXPECT_EQ(Q().Count<Person>().value, 3);

  EXPECT_EQ(Names(Q().In("id", std::vector<int64_t>{a.ID, c.ID})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Names(Q().In("people.name", {"b", "c"})), (std::vector<std::string>{"b", "c"}));

  ASSERT_OK(Q().In("id", std::vector<int64_t>{b.ID}).Delete<Person>());
  EXPECT_EQ(Names(Q()), (std::vector<std::string>{"a", "c"}));
  ASSERT_OK(Q().Where("name = ?", "a").Delete("people"));
  EXPECT_EQ(Names(Q()), (std::vector<std::string>{"c"}));
}

TEST_P(QueryTest, AndOrJoinTheWholeConditionSoFar) {
  // The third case depends on the parentheses: without them it would read team 1 OR (team 3 AND
  // not active) and return a.
  Add("a", 1, true);
  Add("b", 2, false);
  Add("c", 3, true);
  // (team 1 OR team 2) AND active: only a; SQL's own precedence would give a and b.
  EXPECT_EQ(Names(Q().Where("team_id = ?", 1).Or("team_id = ?", 2).And("active = ?", true)),
            (std::vector<std::string>{"a"}));
  // (team 2 AND active) OR team 3
  EXPECT_EQ(Names(Q().Where("team_id = ?", 2).And("active = ?", true).Or("team_id = ?", 3)),
            (std::vector<std::string>{"c"}));
  // A condition's own OR stays inside its parentheses.
  EXPECT_EQ(Names(Q().Where("team_id = ? OR team_id = ?", 1, 3).And("active = ?", false)),
            (std::vector<std::string>{}));
  // An empty IN keeps its place in the chain.
  EXPECT_EQ(Names(Q().In("id", std::vector<int64_t>{}).Or("team_id = ?", 2)), (std::vector<std::string>{"b"}));
}

TEST_P(QueryTest, JoinsAliasesGroupingAndRowTypes) {
  Person a = Add("alice"), b = Add("bob");
  Add("carol");
  // Alice gets two shares, bob one and carol none. Alice therefore appears twice in the first join
  // unless it is grouped, and carol is the one row the LEFT join counts.
  for (auto [person, team, right] : {std::tuple{a.ID, 1, 2}, {a.ID, 2, 1}, {b.ID, 1, 0}}) {
    Share s;
    s.PersonID = person;
    s.TeamID = team;
    s.Right = right;
    ASSERT_OK(Q().Insert(s));
  }
  // Each person once however many shares lead to it.
  EXPECT_EQ(Names(Q().Select("p.*")
                      .Table("people", "p")
                      .Join("INNER", "shares", "s", "s.person_id = p.id")
                      .Where("s.team_id = ?", 1)
                      .Or("s.team_id = ?", 2)
                      .GroupBy("p.id")),
            (std::vector<std::string>{"alice", "bob"}));
  // LEFT keeps people without shares.
  EXPECT_EQ(Q().Select("people.*")
                .Table("people")
                .Join("LEFT", "shares", "shares.person_id = people.id")
                .Where("shares.id IS NULL")
                .Count<Person>()
                .value,
            1);

  // A row type: the embedded record's columns plus "right"; of the repeated names of
  // "*", the first table's values win.
  auto [rows, ferr] = Q().Select("*")
                          .Join("INNER", "shares", "shares.person_id = people.id")
                          .Where("shares.team_id = ?", 1)
                          .Find<PersonWithRight>();
  ASSERT_OK(ferr);
  ASSERT_EQ(rows.size(), 2u);
  // Both tables have a "team_id", and a bare "*" returns the columns of people first, so the
  // person's fields are filled from there.
  EXPECT_EQ(rows[0].person.ID, a.ID);
  EXPECT_EQ(rows[0].person.Name, "alice");
  EXPECT_EQ(rows[0].Right, 2);
  EXPECT_EQ(rows[1].person.ID, b.ID);
  EXPECT_EQ(rows[1].Right, 0);

  // The reserved column through the layer's own quoting, and in a caller's text.
  Share upd;
  upd.Right = 5;
  // Changes one row, alice's share in team 2, from 1 to 5; the count below finds that one only.
  ASSERT_OK(Q().Where("person_id = ? AND team_id = ?", a.ID, 2).Cols(&Share::Right).Update(upd));
  // Condition text is used as written, so the caller has to quote the reserved name, and in the
  // way of the engine in use.
  EXPECT_EQ(Q().Where("shares." + engine_->Quote("right") + " = ?", 5).Count<Share>().value, 1);
}

TEST_P(QueryTest, AfterLoadRunsOncePerLoadedRow) {
  for (const char* n : {"red", "blue"}) {
    Team t;
    t.Name = n;
    ASSERT_OK(Q().Insert(t));
    // Insert does not run the hook; it belongs to loading.
    EXPECT_EQ(t.Loaded, 0);
  }
  auto [teams, ferr] = Q().Find<Team>();
  ASSERT_OK(ferr);
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].Loaded, 1);
  EXPECT_EQ(teams[1].Loaded, 1);

  Team one;
  one.Name = "blue";
  ASSERT_TRUE(Q().Get(one).value);
  EXPECT_EQ(one.Loaded, 1);
  Team none;
  none.Name = "green";
  EXPECT_FALSE(Q().Get(none).value);
  EXPECT_EQ(none.Loaded, 0);

  // The embedded team's hook runs for the row type.
  auto [rows, rerr] = Q().Select("teams.*, 3 AS " + engine_->Quote("right")).Find<TeamWithRight>();
  ASSERT_OK(rerr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].team.Loaded, 1);
  EXPECT_EQ(rows[0].Right, 3);
}

TEST_P(QueryTest, ValuesNeverChangeTheStatement) {
  // Pasted into a statement, the quote would end the literal and the rest would run as SQL. As a
  // bound value it is stored and compared like any other text.
  const std::string evil = "x'); DROP TABLE people; -- \"%;";
  Person p = Add(evil);
  Person back;
  back.Name = evil;
  ASSERT_TRUE(Q().Get(back).value);
  EXPECT_EQ(back.ID, p.ID);
  EXPECT_EQ(Names(Q().Where("name = ?", evil)), (std::vector<std::string>{evil}));
  EXPECT_EQ(Q().Count<Person>().value, 1);
}

TEST_P(QueryTest, DatabaseErrorsComeBackAsErrors) {
  Add("alice");
  Person dup;
  dup.Name = "alice";
  Error err = Q().Insert(dup);
  ASSERT_TRUE(err);
  // The two databases word a broken unique key differently, so only a typical word of each is
  // looked for.
  EXPECT_NE(err.Text().find(mysql() ? "Duplicate" : "UNIQUE"), std::string::npos) << err.Text();
  EXPECT_TRUE(Q().Where("no_such_column = ?", 1).Find<Person>().err);
}

TEST_P(QueryTest, PagingAndSearch) {
  TempDir cfg;
  {
    ScopedCwd cwd(cfg.path());
    ASSERT_OK(config::InitConfig());
  }
  // Adding 100 keeps the numbers at three digits, n101 to n135. With 10 to a page, page 3 skips 20
  // rows and starts at n121, and page 4 has the last 5.
  for (int i = 1; i <= 35; ++i) Add("n" + std::to_string(100 + i));
  auto page = [&](int64_t n) { return Names(Q().Page(n)); };

  ::setenv("ORBISCA_SERVICE_PAGECOUNT", "10", 1);
  // A negative page means no limit at all.
  EXPECT_EQ(page(-1).size(), 35u);
  // Page 0 works out to limit 10 and offset -10. An offset that is not above 0 is left out, so
  // LIMIT 10 alone remains, as for page 1.
  EXPECT_EQ(page(0), page(1));
  ASSERT_EQ(page(1).size(), 10u);
  EXPECT_EQ(page(1).front(), "n101");
  auto third = page(3);
  ASSERT_EQ(third.size(), 10u);
  EXPECT_EQ(third.front(), "n121");
  EXPECT_EQ(third.back(), "n130");
  EXPECT_EQ(page(4).size(), 5u);

  ::setenv("ORBISCA_SERVICE_PAGECOUNT", "0", 1);
  // The variable was changed after InitConfig and still takes effect, so the page count is read
  // anew for each call; 0 switches paging off.
  EXPECT_EQ(page(3).size(), 35u);
  ::unsetenv("ORBISCA_SERVICE_PAGECOUNT");

  Add("abc");
  Add("aXc");
  Add("ac");
  auto search = [&](const std::string& s) {
    // The second condition keeps the 35 numbered people out, leaving abc, aXc and ac.
    return Names(Q().Where("name LIKE ?", SearchPattern(s)).And("name NOT LIKE ?", "n%"));
  };
  // Wildcards in the searched text keep their meaning: "_" stands for exactly one character, so
  // "ac" does not match.
  EXPECT_EQ(search("a_c"), (std::vector<std::string>{"abc", "aXc"}));
  EXPECT_EQ(search("%").size(), 3u);
  EXPECT_EQ(search("").size(), 3u);
  EXPECT_EQ(search("AB").size(), 1u);  // ASCII case does not matter on either database
}

INSTANTIATE_TEST_SUITE_P(Db, QueryTest, ::testing::Values("sqlite", "mysql"), BackendName);

TEST(Paging, LimitAndOffsetOfAPage) {
  TempDir cfg;
  // Declared after the directory, so the working directory's guard goes before the directory's own
  // object does.
  ScopedCwd cwd(cfg.path());
  ASSERT_OK(config::InitConfig());
  ::setenv("ORBISCA_SERVICE_PAGECOUNT", "10", 1);
  struct Case {
    int64_t page, limit, offset;
  };
  // The offset is (page - 1) times the page count: page 3 gives 20 and page 0 gives -10, which is
  // returned as it is and not raised to 0. Negative pages give 0 for both.
  for (Case c : {Case{-1, 0, 0}, Case{-7, 0, 0}, Case{0, 10, -10}, Case{1, 10, 0}, Case{3, 10, 20}}) {
    LimitOffset lo = getLimitFromPageIndex(c.page);
    EXPECT_EQ(lo.limit, c.limit) << c.page;
    EXPECT_EQ(lo.offset, c.offset) << c.page;
  }
  ::setenv("ORBISCA_SERVICE_PAGECOUNT", "0", 1);
  EXPECT_EQ(getLimitFromPageIndex(3).limit, 0);
  EXPECT_EQ(getLimitFromPageIndex(3).offset, 0);
  ::unsetenv("ORBISCA_SERVICE_PAGECOUNT");
  EXPECT_EQ(getLimitFromPageIndex(2).offset, 50);  // the default page count
}

}  // namespace
}  // namespace orbisca::db::testing
