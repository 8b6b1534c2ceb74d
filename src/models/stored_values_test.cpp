// Values at the edges of what the columns hold, stored and read back on each database.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/model_test_env.h"

namespace orbisca::models::testing {
namespace {

// Writes records at the limits of their columns and compares them with what the database gives
// back. Where a record needs them, a test first makes its own owner, namespace and list; it then
// stores with Store or a query and loads the row again by id through Row, so the object in memory
// is never compared with itself. The last test works on the table instead: it narrows two columns,
// runs the schema sync, and reads the resulting types and indexes from information_schema.
class StoredValuesTest : public ModelTest {
 protected:
  // Both checks are non-fatal, so after a storage error or a missing row the caller goes on with
  // whatever r holds, and its own comparison may fail as well.
  template <class T>
  T Row(int64_t id) {
    T r;
    auto [found, err] = db::Query().Where("id = ?", id).Get(r);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(found) << T::Describe().table << " " << id;
    return r;
  }
  // For MySQL only. The names go into the SQL as they stand, so they must not contain a quote. A
  // column that does not exist gives an empty text.
  std::string ColumnType(const std::string& table, const std::string& column) {
    auto [rs, err] = engine_->Select(
        "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = '" +
        table + "' AND COLUMN_NAME = '" + column + "'");
    EXPECT_FALSE(err) << err.Text();
    return rs.rows.empty() ? "" : rs.rows[0][0].AsText();
  }
};

// Characters beyond U+FFFF take four bytes in UTF-8.
TEST_P(StoredValuesTest, FourByteCharactersRoundTrip) {
  const int64_t owner = AddUser("emoji_owner");
  const int64_t ns = AddNamespace(owner);
  const int64_t list = AddList(owner, ns);
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> store_and_read;  // the text as read back
  };
  const Case cases[] = {
      {"namespace name",
       [&](const std::string& text) {
         Namespace n;
         n.Name = text;
         n.OwnerID = owner;
         return Row<Namespace>(Store(n)).Name;
       }},
      {"list title",
       [&](const std::string& text) {
         List l;
         l.Title = text;
         l.OwnerID = owner;
         l.NamespaceID = ns;
         return Row<List>(Store(l)).Title;
       }},
      {"task text",
       [&](const std::string& text) {
         ListTask t;
         t.Text = text;
         t.ListID = list;
         t.CreatedByID = owner;
         return Row<ListTask>(Store(t)).Text;
       }},
      {"team name",
       [&](const std::string& text) {
         Team t;
         t.Name = text;
         t.CreatedByID = owner;
         return Row<Team>(Store(t)).Name;
       }},
  };
  // A rocket, a joined sequence (woman, ZWJ, laptop) and a CJK extension B ideograph.
  const std::string text = "Go \xF0\x9F\x9A\x80 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xF0\xA0\x80\x8B";
  for (const Case& c : cases) EXPECT_EQ(c.store_and_read(text), text) << c.what;
}

TEST_P(StoredValuesTest, DueAndReminderDatesAfter2038RoundTrip) {
  const int64_t owner = AddUser("late_owner");
  const int64_t list = AddList(owner, AddNamespace(owner));
  // 2038-01-19T03:14:08Z (one past 32 bits), 2100-01-01, 9999-12-31T23:59:59Z.
  for (int64_t when : {int64_t{2147483648}, int64_t{4102444800}, int64_t{253402300799}}) {
    ListTask t;
    t.Text = "Far ahead";
    t.ListID = list;
    t.CreatedByID = owner;
    t.DueDateUnix = when;
    // For the first value the reminder, 2147480048, still fits 32 bits while the due date does
    // not.
    t.ReminderUnix = when - 3600;
    const ListTask back = Row<ListTask>(Store(t));
    EXPECT_EQ(back.DueDateUnix, when);
    EXPECT_EQ(back.ReminderUnix, when - 3600);

    ListTask later;
    later.DueDateUnix = when + 86400;
    // Cols limits the write to the due date, as later has no text and no list.
    ASSERT_NO_ERR(db::Query().ID(back.ID).Cols(&ListTask::DueDateUnix).Update(later));
    EXPECT_EQ(Row<ListTask>(back.ID).DueDateUnix, when + 86400);
  }
}

// Databases made by older starts hold the dates in INT(11).
TEST_P(StoredValuesTest, OldDateColumnsAreWidenedOnMySQL) {
  if (GetParam() != "mysql") GTEST_SKIP() << "every SQLite integer has 64 bits";
  Exec("ALTER TABLE tasks MODIFY COLUMN due_date_unix INT(11) NULL, MODIFY COLUMN reminder_unix INT(11) NULL");
  // 2147483647 is the largest signed INT, so this row shows whether widening keeps values already
  // stored.
  Exec("INSERT INTO tasks (text, list_id, due_date_unix, reminder_unix) VALUES ('Kept', 1, 2147483647, 7)");
  ListTask t;
  t.Text = "Too late for INT(11)";
  t.DueDateUnix = 4102444800;
  // The insert must be refused while the columns are narrow, or its success further down would say
  // nothing about the sync.
  ASSERT_TRUE(db::Query().Insert(t));  // the fault the widening mends

  ASSERT_NO_ERR(engine_->SyncSchema(Tables()));
  EXPECT_EQ(ColumnType("tasks", "due_date_unix"), "bigint(20)");
  EXPECT_EQ(ColumnType("tasks", "reminder_unix"), "bigint(20)");
  EXPECT_EQ(Count("tasks", "due_date_unix = 2147483647 AND reminder_unix = 7"), 1);
  // DISTINCT and the ordering give one row per index name in a fixed order, which the checks by
  // position rely on.
  auto [idx, idx_err] = engine_->Select(
      "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = 'tasks' AND COLUMN_NAME IN ('due_date_unix', "
      "'reminder_unix') ORDER BY INDEX_NAME");
  ASSERT_NO_ERR(idx_err);
  ASSERT_EQ(idx.rows.size(), 2u);
  EXPECT_EQ(idx.rows[0][0].AsText(), "IDX_tasks_due_date_unix");
  EXPECT_EQ(idx.rows[1][0].AsText(), "IDX_tasks_reminder_unix");

  // The same object goes in again as a new row; what changed since the refusal is the table.
  t.ID = 0;
  ASSERT_NO_ERR(db::Query().Insert(t));
  EXPECT_EQ(Row<ListTask>(t.ID).DueDateUnix, 4102444800);
}

ORBISCA_MODEL_TEST_BACKENDS(StoredValuesTest);

}  // namespace
}  // namespace orbisca::models::testing
