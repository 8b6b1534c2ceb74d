// Task lookups, operations and checks against a real database.
#include "models/task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models {
namespace {

using testing::Actor;
using testing::ModelTest;

// Exercises lookup, create, update, delete and the permission checks of a single task. The fixture
// gives each test one owner with two lists in one namespace; the tests add the users, shares and
// tasks they need. A ListTask filled like a request is the receiver of each operation, and the
// outcome is read from two places: the object after the call and the row in the table. They have
// to be checked separately, because after an update the object and the row differ by design.
class TaskTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before anything is added to the database.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    ns_ = AddNamespace(owner_);
    list_ = AddList(owner_, ns_, "Home");
    other_list_ = AddList(owner_, ns_, "Elsewhere");
  }

  // The stored row, read straight from the table.
  ListTask Row(int64_t id) {
    // Does not go through GetListTaskByID, so CreatedBy stays empty and a missing creator causes
    // no error. A missing row gives an empty ListTask.
    auto [rows, err] = db::Query().ID(id).Find<ListTask>();
    EXPECT_FALSE(err);
    return rows.empty() ? ListTask() : rows.front();
  }
  // Inserts with Store because ListTask::Create would replace the creator with the acting account.
  // The creator therefore needs no account: 777 makes a task whose creator is gone. Dates,
  // description and Done are all non-empty, so an update that leaves one out shows whether the
  // stored value was kept.
  int64_t StoreTask(const std::string& text, int64_t creator) {
    ListTask t;
    t.Text = text;
    t.Description = "stored description";
    t.DueDateUnix = 1000;
    t.ReminderUnix = 900;
    t.Done = true;
    t.ListID = list_;
    t.CreatedByID = creator;
    const int64_t id = Store(t);
    // Old time stamps, so that a fresh "updated" is told from the stored one.
    Exec("UPDATE tasks SET created = 100, updated = 200 WHERE id = " + std::to_string(id));
    return id;
  }
  void Share(int64_t list, int64_t user, UserRight right) {
    ListUser s;
    s.ListID = list;
    s.UserID = user;
    s.Right = right;
    Store(s);
  }

  int64_t owner_ = 0, ns_ = 0, list_ = 0, other_list_ = 0;
};

TEST_P(TaskTest, GetListTaskByID) {
  const int64_t creator = AddUser("creator");
  const int64_t id = StoreTask("with creator", creator);
  const int64_t orphan = StoreTask("creator gone", 777);

  for (int64_t bad : {int64_t{0}, int64_t{-3}}) {
    const uint64_t before = Statements();
    auto [task, err] = GetListTaskByID(bad);
    const auto* kind = err.As<ErrListTaskDoesNotExist>();
    ASSERT_NE(kind, nullptr) << err.Text();
    EXPECT_EQ(kind->ID, bad);
    EXPECT_EQ(task.ID, 0);
    EXPECT_EQ(Statements(), before) << "no query for an id below 1";
  }

  // This id passes the check for ids below 1 and reaches the table, so the same error kind now
  // comes from the query finding no row.
  auto [missing, merr] = GetListTaskByID(id + 1000);
  ASSERT_NE(merr.As<ErrListTaskDoesNotExist>(), nullptr) << merr.Text();
  EXPECT_EQ(merr.As<ErrListTaskDoesNotExist>()->ID, id + 1000);

  auto [task, err] = GetListTaskByID(id);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(task.Text, "with creator");
  EXPECT_EQ(task.CreatedBy.ID, creator);
  EXPECT_EQ(task.CreatedBy.Username, "creator");

  // The task is read before its creator is looked up, and CreatedBy is assigned only when that
  // lookup succeeds. The result thus holds an error, a filled task and an empty creator at once.
  auto [gone, gerr] = GetListTaskByID(orphan);
  EXPECT_TRUE(IsErrUserDoesNotExist(gerr)) << gerr.Text();
  EXPECT_EQ(gone.ID, orphan) << "the task as read comes with the creator's error";
  EXPECT_EQ(gone.CreatedBy.ID, 0);
}

TEST_P(TaskTest, CreateTakesTheCreatorFromTheStoredAccount) {
  const int64_t other = AddUser("someone");
  ListTask t;
  // The request names an id and a creator of its own. Create sets the id to 0 before the insert
  // and overwrites both creator fields with the account loaded for the actor.
  t.ID = 99;
  t.Text = "a new task";
  t.DueDateUnix = -5;
  t.ListID = list_;
  t.CreatedBy.ID = other;
  t.CreatedBy.Username = "someone";
  t.CreatedByID = other;
  // Taken before the call and in whole seconds; the insert may fall in the same second, hence
  // "greater or equal" below.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_NO_ERR(t.Create(Actor(owner_)));

  EXPECT_NE(t.ID, 99);
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.CreatedByID, owner_);
  EXPECT_EQ(t.CreatedBy.ID, owner_);
  EXPECT_EQ(t.CreatedBy.Username, "owner");
  EXPECT_EQ(t.CreatedBy.Email, "owner@example.com");
  EXPECT_GE(t.Created, before);
  EXPECT_EQ(t.Updated, t.Created);

  ListTask row = Row(t.ID);
  EXPECT_EQ(row.Text, "a new task");
  // A negative date is stored unchanged: Create checks the text, the list and the acting account,
  // not the dates.
  EXPECT_EQ(row.DueDateUnix, -5);
  EXPECT_EQ(row.CreatedByID, owner_);
  EXPECT_EQ(row.ListID, list_);
  EXPECT_EQ(row.Created, t.Created);
  EXPECT_EQ(Count("tasks", "id = 99"), 0);
}

TEST_P(TaskTest, CreateFailures) {
  struct Case {
    const char* name;
    std::string text;
    int64_t list;
    int64_t actor;
    int code;  // of the error kind
  };
  // Each row breaks one precondition and meets the other two, so the code tells which check of
  // Create answered.
  const Case cases[] = {
      {"empty text", "", list_, owner_, ErrCodeListTaskCannotBeEmpty},
      {"list does not exist", "some text", list_ + 500, owner_, ErrCodeListDoesNotExist},
      {"acting account gone", "some text", list_, 4242, ErrCodeUserDoesNotExist},
  };
  for (const Case& c : cases) {
    ListTask t;
    t.Text = c.text;
    t.ListID = c.list;
    Error err = t.Create(Actor(c.actor));
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(err.HTTP(), nullptr) << c.name << ": " << err.Text();
    EXPECT_EQ(err.HTTP()->code, c.code) << c.name;
  }
  EXPECT_EQ(Count("tasks"), 0) << "a failed create writes nothing";
}

TEST_P(TaskTest, UpdateMergesNonEmptyFieldsAndWritesFiveColumns) {
  const int64_t creator = AddUser("creator");
  const int64_t id = StoreTask("stored text", creator);

  // Description, dates and Done are left at their defaults. The merge skips the empty text and the
  // zeros, keeping the stored 1000 and 900, but Done is taken from the request even when false, so
  // the stored true is cleared.
  ListTask req;
  req.ID = id;
  req.Text = "changed text";
  req.ListID = other_list_;  // answered, not written
  // The creator is merged field by field: the answer combines the stored ID with this name, and no
  // write reaches the users table.
  req.CreatedBy.Username = "renamed";
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_NO_ERR(req.Update());

  // The answer: the merge, with the time stamps of before the write.
  EXPECT_EQ(req.Text, "changed text");
  EXPECT_EQ(req.Description, "stored description");
  EXPECT_FALSE(req.Done) << "an absent done clears it";
  EXPECT_EQ(req.DueDateUnix, 1000);
  EXPECT_EQ(req.ReminderUnix, 900);
  EXPECT_EQ(req.ListID, other_list_);
  EXPECT_EQ(req.CreatedByID, creator);
  EXPECT_EQ(req.CreatedBy.ID, creator);
  EXPECT_EQ(req.CreatedBy.Username, "renamed");
  EXPECT_EQ(req.Created, 100);
  EXPECT_EQ(req.Updated, 200);

  ListTask row = Row(id);
  EXPECT_EQ(row.Text, "changed text");
  EXPECT_EQ(row.Description, "stored description");
  EXPECT_FALSE(row.Done);
  EXPECT_EQ(row.DueDateUnix, 1000);
  EXPECT_EQ(row.ReminderUnix, 900);
  // Update leaves the list column out of the write, so the answer names other_list_ while the row
  // keeps list_.
  EXPECT_EQ(row.ListID, list_) << "the task stays in its list";
  EXPECT_EQ(row.CreatedByID, creator);
  EXPECT_EQ(row.Created, 100);
  // The write stamps a copy of the merged task, so the row has a fresh time while the answer still
  // shows 200.
  EXPECT_GE(row.Updated, before);
  EXPECT_EQ(Count("users", "username = 'renamed'"), 0);

  // Given values replace the stored ones; done true is kept only while sent.
  ListTask second;
  second.ID = id;
  second.Text = "third text";
  second.Description = "new description";
  second.Done = true;
  // The merge counts any number other than 0 as given, so -7 replaces the stored 1000; a 0 would
  // have kept it.
  second.DueDateUnix = -7;
  second.ReminderUnix = 5;
  ASSERT_NO_ERR(second.Update());
  row = Row(id);
  EXPECT_EQ(row.Description, "new description");
  EXPECT_TRUE(row.Done);
  EXPECT_EQ(row.DueDateUnix, -7);
  EXPECT_EQ(row.ReminderUnix, 5);
}

// Update and Delete both load the task first and return that error before they write anything.
TEST_P(TaskTest, UpdateAndDeleteOfAMissingTask) {
  ListTask upd;
  upd.ID = 31337;
  upd.Text = "does not matter";
  EXPECT_NE(upd.Update().As<ErrListTaskDoesNotExist>(), nullptr);
  ListTask del;
  del.ID = 31337;
  EXPECT_NE(del.Delete().As<ErrListTaskDoesNotExist>(), nullptr);
}

TEST_P(TaskTest, DeleteRemovesOnlyThatRow) {
  const int64_t a = StoreTask("first task", owner_);
  const int64_t b = StoreTask("second task", owner_);
  ListTask t;
  t.ID = a;
  ASSERT_NO_ERR(t.Delete());
  EXPECT_EQ(Count("tasks", "id = " + std::to_string(a)), 0);
  EXPECT_EQ(Count("tasks", "id = " + std::to_string(b)), 1);
  // The two lists of the fixture remain.
  EXPECT_EQ(Count("list"), 2);
}

// The rights on a task are the write right on its stored list.
TEST_P(TaskTest, ChecksFollowTheWriteRightOfTheStoredList) {
  const int64_t writer = AddUser("writer");
  const int64_t reader = AddUser("reader");
  const int64_t stranger = AddUser("stranger");
  Share(list_, writer, UserRightWrite);
  Share(list_, reader, UserRightRead);
  // The reader may write to the other list but only read the task's own. If CanUpdate went by the
  // list in the request, the reader would be allowed below.
  Share(other_list_, reader, UserRightWrite);
  const int64_t id = StoreTask("someone else's", owner_);

  struct Case {
    const char* who;
    int64_t user;
    bool allowed;
  };
  for (const Case& c : {Case{"list owner", owner_, true}, Case{"write share", writer, true},
                        Case{"read share", reader, false}, Case{"stranger", stranger, false}}) {
    // With no stored task yet, CanCreate goes by ListID. The other two checks load the task by its
    // ID and use the list found there.
    ListTask create;
    create.ListID = list_;
    EXPECT_EQ(create.CanCreate(Actor(c.user)), c.allowed) << c.who;
    ListTask upd;
    upd.ID = id;
    // The list named in the request does not count, only the task's own.
    upd.ListID = other_list_;
    EXPECT_EQ(upd.CanUpdate(Actor(c.user)), c.allowed) << c.who;
    ListTask del;
    del.ID = id;
    EXPECT_EQ(del.CanDelete(Actor(c.user)), c.allowed) << c.who;
  }

  // Even the owner of both lists is refused: the list fails to load, and what is left has no owner
  // or share to match.
  ListTask nowhere;
  nowhere.ListID = list_ + 500;
  EXPECT_FALSE(nowhere.CanCreate(Actor(owner_))) << "a list that does not exist";
}

TEST_P(TaskTest, ChecksLogWhyTheyCannotReadTheTask) {
  // The checks can fail to load a task in two ways, both covered here: no row at all (4040), and a
  // row whose creator has no account (777). Either way the answer is no and the cause is logged.
  const int64_t orphan = StoreTask("creator gone", 777);
  ListTask upd;
  upd.ID = 4040;
  EXPECT_FALSE(upd.CanUpdate(Actor(owner_)));
  // The expected line is the check's own format with the error's text in place of %s, so changing
  // either wording breaks the match.
  EXPECT_TRUE(Logged("Error occurred during CanUpdate for ListTask: List task does not exist. [ID: 4040]"));
  ListTask del;
  del.ID = orphan;
  EXPECT_FALSE(del.CanDelete(Actor(owner_))) << "a task whose creator is gone cannot be deleted";
  EXPECT_TRUE(Logged("Error occurred during CanDelete for ListTask: User does not exist [user id: 777]"));
}

ORBISCA_MODEL_TEST_BACKENDS(TaskTest);

}  // namespace
}  // namespace orbisca::models
