/*
 * Runs the single-list operations against a database and checks both the record they leave in
 * memory and the rows they store. Each test starts from the fixture's user and namespace, adds
 * rows of its own and calls an operation on a List set up like a request. Row and Count read the
 * tables without the functions under test, and differences of Statements() show how often a call
 * went to the database.
 */
#include "models/list.h"

#include <gtest/gtest.h>

#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models::testing {
namespace {

class ListTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the inserts below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = AddUser("alice");
    ns_ = AddNamespace(alice_);
  }
  // Reads with a plain query instead of GetSimpleByID, so that an error in the latter cannot hide
  // in the check of a write.
  List Row(int64_t id) {
    List l;
    auto [found, err] = db::Query().Where("id = ?", id).Get(l);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(found) << "no list " << id;
    return l;
  }
  int64_t alice_ = 0;
  int64_t ns_ = 0;
};

TEST_P(ListTest, GetSimpleByIDOfAMissingList) {
  struct Case {
    int64_t id;
    int64_t reported;
    bool queries;
  };
  // 0 and -3 are refused before a query and reported as given. 555 passes the range check, so the
  // record is reset, looked up and reported with the 0 left by the reset.
  for (const Case& c : std::vector<Case>{{0, 0, false}, {-3, -3, false}, {555, 0, true}}) {
    List l;
    l.ID = c.id;
    l.Title = "request title";
    const uint64_t before = Statements();
    Error err = GetSimpleByID(l);
    ASSERT_NE(err.As<ErrListDoesNotExist>(), nullptr) << c.id << ": " << err.Text();
    EXPECT_EQ(err.As<ErrListDoesNotExist>()->ID, c.reported) << c.id;
    EXPECT_EQ(Statements() != before, c.queries) << c.id;
    // Below 1 the record is untouched; otherwise it was cleared before the lookup.
    EXPECT_EQ(l.Title, c.queries ? "" : "request title") << c.id;
  }
}

TEST_P(ListTest, GetSimpleByIDLoadsTheRowAlone) {
  const int64_t id = AddList(alice_, ns_, "Groceries");
  AddTask(id, alice_);
  List l;
  l.ID = id;
  // A leftover owner name and an engaged Tasks show that the whole record is replaced, not just
  // the columns of the row.
  l.Owner.Username = "stale";
  l.Tasks.emplace();
  ASSERT_NO_ERR(GetSimpleByID(l));
  EXPECT_EQ(l.ID, id);
  EXPECT_EQ(l.Title, "Groceries");
  EXPECT_EQ(l.OwnerID, alice_);
  EXPECT_EQ(l.NamespaceID, ns_);
  EXPECT_EQ(l.Owner.Username, "");
  EXPECT_FALSE(l.Tasks.has_value());
}

TEST_P(ListTest, ReadOneWithoutTasks) {
  const int64_t id = AddList(alice_, ns_, "Empty list");
  List l;
  l.ID = id;
  ASSERT_NO_ERR(l.ReadOne());
  EXPECT_FALSE(l.Tasks.has_value());  // "tasks": null
  EXPECT_EQ(l.Owner.ID, alice_);
  EXPECT_EQ(l.Owner.Username, "alice");
}

TEST_P(ListTest, ReadOneLoadsEveryCreatorWithOneQuery) {
  const int64_t bob = AddUser("bobby");
  const int64_t gone = AddUser("ghost");
  const int64_t id = AddList(alice_, ns_);
  AddTask(id, bob, "By bob one");
  AddTask(id, alice_, "By alice");
  AddTask(id, bob, "By bob two");
  AddTask(id, gone, "By the ghost");
  AddTask(AddList(alice_, ns_), bob, "Elsewhere");
  // The task outlives its creator: the query asks for three distinct ids and gets two users back.
  Exec("DELETE FROM users WHERE id = " + std::to_string(gone));

  List l;
  l.ID = id;
  const uint64_t before = Statements();
  ASSERT_NO_ERR(l.ReadOne());
  EXPECT_EQ(Statements() - before, 4u);  // the list, its tasks, their creators, the owner
  ASSERT_TRUE(l.Tasks.has_value());
  ASSERT_EQ(l.Tasks->size(), 4u);
  const auto& t = *l.Tasks;
  EXPECT_EQ(t[0].Text, "By bob one");
  EXPECT_EQ(t[0].CreatedBy.Username, "bobby");
  EXPECT_EQ(t[1].CreatedBy.Username, "alice");
  EXPECT_EQ(t[2].CreatedBy.ID, bob);
  EXPECT_EQ(t[3].CreatedBy.ID, 0);  // creator gone: empty, no error
  for (const ListTask& task : t) EXPECT_EQ(task.CreatedBy.Password, "") << task.Text;
}

TEST_P(ListTest, ReadOneReportsAMissingOwner) {
  const int64_t gone = AddUser("ghost");
  const int64_t id = AddList(gone, ns_, "Orphaned list");
  Exec("DELETE FROM users WHERE id = " + std::to_string(gone));
  List l;
  l.ID = id;
  // The owner is read last, so this error arrives after the list and its tasks were loaded.
  Error err = l.ReadOne();
  ASSERT_NE(err.As<ErrUserDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrUserDoesNotExist>()->UserID, gone);
}

TEST_P(ListTest, CreateUsesTheActorAndThePathsNamespace) {
  const int64_t bob = AddUser("bobby");
  List l;
  // This id and bob as owner are values that Create must discard: it sets ID to 0 and takes the
  // owner from the actor.
  l.ID = 9;
  l.Title = "New list";
  l.Description = "to do";
  l.Owner.ID = bob;
  l.NamespaceID = ns_;
  ASSERT_NO_ERR(l.Create(Actor(alice_)));
  EXPECT_GT(l.ID, 0);
  EXPECT_NE(l.ID, 9);
  EXPECT_EQ(l.OwnerID, alice_);
  EXPECT_EQ(l.Owner.Username, "alice");
  EXPECT_FALSE(l.Tasks.has_value());
  EXPECT_GT(l.Created, 0);

  List row = Row(l.ID);
  EXPECT_EQ(row.Title, "New list");
  EXPECT_EQ(row.Description, "to do");
  EXPECT_EQ(row.OwnerID, alice_);
  EXPECT_EQ(row.NamespaceID, ns_);
  EXPECT_EQ(Count("list", "id = 9"), 0);
}

TEST_P(ListTest, CreateFailures) {
  List untitled;
  untitled.NamespaceID = ns_;
  EXPECT_NE(untitled.Create(Actor(alice_)).As<ErrListTitleCannotBeEmpty>(), nullptr);

  List nowhere;
  nowhere.Title = "Nowhere list";
  // The title is filled in, so the check of the namespace is the one that fails.
  nowhere.NamespaceID = ns_ + 30;
  Error err = nowhere.Create(Actor(alice_));
  ASSERT_NE(err.As<ErrNamespaceDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrNamespaceDoesNotExist>()->ID, ns_ + 30);

  List orphan;
  orphan.Title = "Orphan list";
  orphan.NamespaceID = ns_;
  // Create loads the actor's account before the title and namespace checks, and so ends here
  // without reaching them.
  err = orphan.Create(Actor(alice_ + 70));
  ASSERT_NE(err.As<ErrUserDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrUserDoesNotExist>()->UserID, alice_ + 70);
  // All three failures come before the insert, so the table is still empty.
  EXPECT_EQ(Count("list"), 0);
}

TEST_P(ListTest, UpdateKeepsOwnerNamespaceAndAnEmptyDescription) {
  const int64_t id = AddList(alice_, ns_, "Old title");
  AddTask(id, alice_);
  // As bound from POST "/lists/:list" by another user: neither owner id nor namespace.
  List l;
  // OwnerID, NamespaceID and Description stay empty here. The update skips empty fields, and the
  // ReadOne after it fills them from the row.
  l.ID = id;
  l.Title = "New title";
  ASSERT_NO_ERR(l.Update());
  EXPECT_EQ(l.Title, "New title");
  EXPECT_EQ(l.Description, "about Old title");  // the answer shows the stored values
  EXPECT_EQ(l.OwnerID, alice_);
  EXPECT_EQ(l.NamespaceID, ns_);
  EXPECT_EQ(l.Owner.Username, "alice");
  ASSERT_TRUE(l.Tasks.has_value());
  EXPECT_EQ(l.Tasks->size(), 1u);

  List row = Row(id);
  EXPECT_EQ(row.Title, "New title");
  EXPECT_EQ(row.Description, "about Old title");
  EXPECT_EQ(row.OwnerID, alice_);
  EXPECT_EQ(row.NamespaceID, ns_);

  List d;
  d.ID = id;
  d.Title = "Newer title";
  d.Description = "changed";
  ASSERT_NO_ERR(d.Update());
  EXPECT_EQ(Row(id).Description, "changed");
}

TEST_P(ListTest, UpdateFailures) {
  const int64_t id = AddList(alice_, ns_, "Stays");
  List missing;
  missing.ID = id + 5;
  missing.Title = "Whatever";
  Error err = missing.Update();
  ASSERT_NE(err.As<ErrListDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrListDoesNotExist>()->ID, 0);
  // Update looks the row up in a record of its own, so the reset in GetSimpleByID does not reach
  // this one.
  EXPECT_EQ(missing.Title, "Whatever");  // the request record keeps its values

  // The row exists, so the lookup passes and the title check stops the update before the write.
  List untitled;
  untitled.ID = id;
  EXPECT_NE(untitled.Update().As<ErrListTitleCannotBeEmpty>(), nullptr);
  EXPECT_EQ(Row(id).Title, "Stays");
}

TEST_P(ListTest, DeleteRemovesTheTasksButKeepsShares) {
  const int64_t id = AddList(alice_, ns_);
  const int64_t other = AddList(alice_, ns_);
  for (int i = 0; i < 3; ++i) AddTask(id, alice_);
  AddTask(other, alice_);
  ListUser lu;
  lu.UserID = alice_;
  lu.ListID = id;
  Store(lu);
  TeamList tl;
  tl.TeamID = 3;
  tl.ListID = id;
  Store(tl);

  List l;
  l.ID = id;
  ASSERT_NO_ERR(l.Delete());
  // Of two lists and 3 + 1 tasks, the other list and its single task remain, while both share rows
  // still name the deleted list.
  EXPECT_EQ(Count("list"), 1);
  EXPECT_EQ(Count("tasks"), 1);
  EXPECT_EQ(Count("users_list"), 1);
  EXPECT_EQ(Count("team_list"), 1);

  List again;
  again.ID = id;
  // The second call stops at the lookup and never gets to the delete of tasks.
  EXPECT_NE(again.Delete().As<ErrListDoesNotExist>(), nullptr);
  EXPECT_EQ(Count("tasks"), 1);
}

ORBISCA_MODEL_TEST_BACKENDS(ListTest);

}  // namespace
}  // namespace orbisca::models::testing
