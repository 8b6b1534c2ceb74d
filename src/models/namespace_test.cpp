/*
 * Runs the namespace operations against a real database on each backend. Tests set up rows with
 * the fixture's Add helpers, call one operation, then compare the returned record and, where
 * something is written, the stored rows, because the two can differ after an update. Failure cases
 * look at the error's kind and the ids it carries as well as at what is left in the tables.
 */
#include "models/namespace.h"

#include <gtest/gtest.h>

#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models::testing {
namespace {

class NamespaceTest : public ModelTest {
 protected:
  // The stored row, read without the operations under test.
  Namespace Row(int64_t id) {
    Namespace n;
    auto [found, err] = db::Query().Where("id = ?", id).Get(n);
    EXPECT_FALSE(err) << err.Text();
    // Neither check stops the test: a missing row is recorded as a failure and an empty Namespace
    // is returned, so later comparisons fail too.
    EXPECT_TRUE(found) << "no namespace " << id;
    return n;
  }
};

// An id below 1 is refused before any query is built, which the unchanged statement counter shows.
TEST_P(NamespaceTest, GetNamespaceByIDBelowOneAsksNothing) {
  for (int64_t id : {0, -5}) {
    // The counter belongs to the engine and keeps running across calls, so only the difference
    // between two readings means anything.
    const uint64_t before = Statements();
    auto [ns, err] = GetNamespaceByID(id);
    ASSERT_NE(err.As<ErrNamespaceDoesNotExist>(), nullptr) << id << ": " << err.Text();
    EXPECT_EQ(err.As<ErrNamespaceDoesNotExist>()->ID, id);
    EXPECT_EQ(Statements(), before) << id;
  }
}

TEST_P(NamespaceTest, GetNamespaceByIDLoadsTheOwner) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice, "Home of alice");

  auto [ns, err] = GetNamespaceByID(id);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(ns.ID, id);
  EXPECT_EQ(ns.Name, "Home of alice");
  EXPECT_EQ(ns.OwnerID, alice);
  EXPECT_EQ(ns.Owner.ID, alice);
  EXPECT_EQ(ns.Owner.Username, "alice");

  // The database is fresh and holds a single namespace, so an id 100 higher is certain to be free.
  auto [missing, missing_err] = GetNamespaceByID(id + 100);
  ASSERT_NE(missing_err.As<ErrNamespaceDoesNotExist>(), nullptr) << missing_err.Text();
  EXPECT_EQ(missing_err.As<ErrNamespaceDoesNotExist>()->ID, id + 100);
}

TEST_P(NamespaceTest, OwnerGoneIsReportedWithTheNamespace) {
  const int64_t gone = AddUser("ghost");
  const int64_t id = AddNamespace(gone, "Haunted");
  // The account is removed with plain SQL so that the namespace row stays behind, pointing at an
  // owner that no longer exists.
  Exec("DELETE FROM users WHERE id = " + std::to_string(gone));

  auto [ns, err] = GetNamespaceByID(id);
  ASSERT_NE(err.As<ErrUserDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrUserDoesNotExist>()->UserID, gone);
  // The namespace is loaded before its owner is looked up, so its name is present although Owner
  // is empty.
  EXPECT_EQ(ns.Name, "Haunted");
  EXPECT_EQ(ns.Owner.ID, 0);

  // ReadOne, Update and Delete meet the same error and change nothing.
  Namespace r;
  r.ID = id;
  EXPECT_TRUE(IsErrUserDoesNotExist(r.ReadOne()));
  EXPECT_EQ(r.Name, "Haunted");
  Namespace d;
  d.ID = id;
  EXPECT_TRUE(IsErrUserDoesNotExist(d.Delete()));
  // Delete returns on the owner error before its first DELETE statement, so the row is still
  // there.
  EXPECT_EQ(Count("namespaces"), 1);
}

TEST_P(NamespaceTest, ReadOneReplacesTheWholeRecord) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice, "Stored name");
  Namespace n;
  n.ID = id;
  n.Name = "request name";
  // 42 serves as a marker: if it survived ReadOne, the request's value would have been merged with
  // the stored row instead of being replaced.
  n.Created = 42;
  n.Owner.Username = "somebody";
  ASSERT_NO_ERR(n.ReadOne());
  EXPECT_EQ(n.Name, "Stored name");
  EXPECT_EQ(n.Description, "about Stored name");
  EXPECT_NE(n.Created, 42);
  EXPECT_EQ(n.Owner.Username, "alice");

  Namespace missing;
  missing.ID = id + 1;
  missing.Name = "request name";
  Error err = missing.ReadOne();
  EXPECT_TRUE(IsErrNamespaceDoesNotExist(err)) << err.Text();
  EXPECT_EQ(missing.Name, "");  // replaced also on failure
}

TEST_P(NamespaceTest, CreateIgnoresTheClientsIDAndOwner) {
  const int64_t alice = AddUser("alice");
  const int64_t bob = AddUser("bobby");
  Namespace n;
  // If Create kept the client's id, the row would be stored under 99; the count at the end rules
  // that out.
  n.ID = 99;
  n.Name = "Fresh namespace";
  n.Description = "new";
  n.Owner.ID = bob;
  n.OwnerID = bob;
  ASSERT_NO_ERR(n.Create(Actor(alice)));
  EXPECT_NE(n.ID, 99);
  EXPECT_GT(n.ID, 0);
  EXPECT_EQ(n.OwnerID, alice);
  EXPECT_EQ(n.Owner.Username, "alice");
  EXPECT_GT(n.Created, 0);
  // Both time stamps come from the same insert and must be equal.
  EXPECT_EQ(n.Created, n.Updated);

  Namespace row = Row(n.ID);
  EXPECT_EQ(row.Name, "Fresh namespace");
  EXPECT_EQ(row.Description, "new");
  EXPECT_EQ(row.OwnerID, alice);
  EXPECT_EQ(Count("namespaces", "id = 99"), 0);
}

TEST_P(NamespaceTest, CreateFailures) {
  const int64_t alice = AddUser("alice");
  Namespace empty;
  // No account is stored under 7 unless it is alice's, yet the error is about the name, because
  // the name is tested before the actor is looked up.
  Error err = empty.Create(Actor(7));
  ASSERT_NE(err.As<ErrNamespaceNameCannotBeEmpty>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrNamespaceNameCannotBeEmpty>()->NamespaceID, 0);
  EXPECT_EQ(err.As<ErrNamespaceNameCannotBeEmpty>()->UserID, 7);

  Namespace orphan;
  orphan.Name = "Nobody's namespace";
  err = orphan.Create(Actor(alice + 50));
  ASSERT_NE(err.As<ErrUserDoesNotExist>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<ErrUserDoesNotExist>()->UserID, alice + 50);
  // Both attempts fail before the insert, so the table is still empty.
  EXPECT_EQ(Count("namespaces"), 0);
}

// With the owner unchanged, Update looks up no account for the answer, so whatever the client sent
// in Owner comes back as it was.
TEST_P(NamespaceTest, UpdateWithTheCurrentOwnerKeepsTheRequestsOwner) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice, "Old name");
  Namespace n;
  n.ID = id;
  n.Name = "New name";
  n.Description = "new description";
  n.Owner.ID = alice;
  n.Owner.Username = "as sent";
  ASSERT_NO_ERR(n.Update());
  EXPECT_EQ(n.Owner.Username, "as sent");
  // Update does not copy stored values into the record, so Created stays 0 here, while the row
  // read below keeps its real creation time.
  EXPECT_EQ(n.Created, 0);
  EXPECT_GT(n.Updated, 0);

  Namespace row = Row(id);
  EXPECT_EQ(row.Name, "New name");
  EXPECT_EQ(row.Description, "new description");
  EXPECT_EQ(row.OwnerID, alice);
  EXPECT_GT(row.Created, 0);

  // An empty description keeps the stored one in the row but not in the answer.
  Namespace again;
  again.ID = id;
  again.Name = "Newer name";
  again.Owner.ID = alice;
  ASSERT_NO_ERR(again.Update());
  EXPECT_EQ(again.Description, "");
  EXPECT_EQ(Row(id).Description, "new description");
  EXPECT_EQ(Row(id).Name, "Newer name");
}

// A different owner id makes Update load that account, so the answer carries bobby's name and
// email although the request gave only the id.
TEST_P(NamespaceTest, UpdateNamingAnotherUserMovesTheNamespace) {
  const int64_t alice = AddUser("alice");
  const int64_t bob = AddUser("bobby");
  const int64_t id = AddNamespace(alice, "Moving");
  Namespace n;
  n.ID = id;
  n.Name = "Moving";
  n.Owner.ID = bob;
  ASSERT_NO_ERR(n.Update());
  EXPECT_EQ(n.Owner.Username, "bobby");
  EXPECT_EQ(n.Owner.Email, "bobby@example.com");
  EXPECT_EQ(Row(id).OwnerID, bob);
}

TEST_P(NamespaceTest, UpdateFailuresWriteNothing) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice, "Untouched");
  struct Case {
    std::string what;
    int64_t id;
    std::string name;
    int64_t owner;
  };
  // The cases follow the order of the tests in Update. The empty name is refused before id 4 is
  // looked up, so that row need not exist. Owner 0 differs from alice and fails the account lookup
  // just as alice + 40 does. With id + 9 the namespace is missing, so its valid owner is never
  // compared.
  for (const Case& c : std::vector<Case>{{"empty name", 4, "", alice},
                                         {"no owner", id, "Renamed", 0},
                                         {"owner without account", id, "Renamed", alice + 40},
                                         {"missing namespace", id + 9, "Renamed", alice}}) {
    Namespace n;
    n.ID = c.id;
    n.Name = c.name;
    n.Owner.ID = c.owner;
    Error err = n.Update();
    if (c.name.empty()) {
      ASSERT_NE(err.As<ErrNamespaceNameCannotBeEmpty>(), nullptr) << c.what << ": " << err.Text();
      EXPECT_EQ(err.As<ErrNamespaceNameCannotBeEmpty>()->NamespaceID, 4);
      EXPECT_EQ(err.As<ErrNamespaceNameCannotBeEmpty>()->UserID, 0);
    } else if (c.id != id) {
      EXPECT_TRUE(IsErrNamespaceDoesNotExist(err)) << c.what << ": " << err.Text();
    } else {
      ASSERT_NE(err.As<ErrUserDoesNotExist>(), nullptr) << c.what << ": " << err.Text();
      EXPECT_EQ(err.As<ErrUserDoesNotExist>()->UserID, c.owner) << c.what;
    }
    // Read back after each case, so that a stray write is reported under the case that caused it.
    Namespace row = Row(id);
    EXPECT_EQ(row.Name, "Untouched") << c.what;
    EXPECT_EQ(row.OwnerID, alice) << c.what;
  }
}

TEST_P(NamespaceTest, DeleteRemovesListsAndTasksButKeepsShares) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice, "Doomed");
  const int64_t other = AddNamespace(alice, "Survivor");
  // The doomed namespace gets two lists with three tasks each, six tasks in all, and every list is
  // shared once with a user and once with a team.
  for (int i = 0; i < 2; ++i) {
    const int64_t l = AddList(alice, id);
    for (int t = 0; t < 3; ++t) AddTask(l, alice);
    ListUser lu;
    lu.UserID = alice;
    lu.ListID = l;
    Store(lu);
    TeamList tl;
    // No team is stored in this test; the share row is accepted without one.
    tl.TeamID = 1;
    tl.ListID = l;
    Store(tl);
  }
  // One list with one task in the other namespace must survive, which is why the list and task
  // counts below are 1 and not 0.
  const int64_t kept = AddList(alice, other);
  AddTask(kept, alice);
  NamespaceUser nu;
  nu.UserID = alice;
  nu.NamespaceID = id;
  Store(nu);
  TeamNamespace tn;
  tn.TeamID = 1;
  tn.NamespaceID = id;
  Store(tn);

  Namespace n;
  n.ID = id;
  ASSERT_NO_ERR(n.Delete());
  EXPECT_EQ(Count("namespaces"), 1);
  EXPECT_EQ(Count("list"), 1);
  EXPECT_EQ(Count("tasks"), 1);
  EXPECT_EQ(Count("tasks", "list_id = " + std::to_string(kept)), 1);
  // Share rows stay behind: one each for the namespace, and one per deleted list, so two, in each
  // of the list share tables.
  EXPECT_EQ(Count("users_namespace"), 1);
  EXPECT_EQ(Count("team_namespaces"), 1);
  EXPECT_EQ(Count("users_list"), 2);
  EXPECT_EQ(Count("team_list"), 2);

  // Without lists there is nothing more to delete; a missing namespace deletes nothing.
  Namespace empty;
  empty.ID = AddNamespace(alice, "Empty one");
  ASSERT_NO_ERR(empty.Delete());
  Namespace missing;
  // This id was deleted above, so a second Delete finds no namespace and stops before touching the
  // survivor.
  missing.ID = id;
  EXPECT_TRUE(IsErrNamespaceDoesNotExist(missing.Delete()));
  EXPECT_EQ(Count("namespaces"), 1);
  EXPECT_EQ(Count("list"), 1);
}

TEST_P(NamespaceTest, GetListsByNamespaceID) {
  const int64_t alice = AddUser("alice");
  const int64_t id = AddNamespace(alice);
  const int64_t empty = AddNamespace(alice);
  const int64_t a = AddList(alice, id, "First list");
  const int64_t b = AddList(alice, id, "Second list");
  // This list points at a namespace id that has no row; it must show up in neither the full nor
  // the empty result.
  AddList(alice, empty + 1);
  // The task exists so that the missing Tasks value below proves they are not loaded, rather than
  // that there were none.
  AddTask(a, alice);

  auto [lists, err] = GetListsByNamespaceID(id);
  ASSERT_NO_ERR(err);
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].ID, a);
  EXPECT_EQ((*lists)[1].ID, b);
  EXPECT_EQ((*lists)[1].Title, "Second list");
  EXPECT_EQ((*lists)[0].OwnerID, alice);
  EXPECT_EQ((*lists)[0].NamespaceID, id);
  EXPECT_EQ((*lists)[0].Owner.ID, 0);
  EXPECT_FALSE((*lists)[0].Tasks.has_value());

  // A namespace without lists and an id without a namespace give the same answer, nullopt without
  // an error. The explicit int64_t gives both elements of the braced list one type, which the loop
  // needs to compile.
  for (int64_t none : {empty, int64_t{987}}) {
    auto [nothing, none_err] = GetListsByNamespaceID(none);
    ASSERT_NO_ERR(none_err);
    EXPECT_FALSE(nothing.has_value()) << none;
  }
}

// TEST_P bodies run only through an instantiation; this one runs each test above once per backend,
// with the backend's name as the suffix.
ORBISCA_MODEL_TEST_BACKENDS(NamespaceTest);

}  // namespace
}  // namespace orbisca::models::testing
