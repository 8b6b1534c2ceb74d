// The listings of reachable lists, tasks and namespaces against a real database.
#include "models/listings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models {
namespace {

using testing::Actor;
using testing::ModelTest;

// Adds to ModelTest the team and share rows that connect users with lists and namespaces. The
// shares default to the read right; the listing queries never look at the right, so its value does
// not change what is listed.
class ListingsTest : public ModelTest {
 protected:
  // The page count is set in the environment of the whole process, so it is taken back here;
  // otherwise later tests would page by it too.
  void TearDown() override {
    if (paged_) {
      unsetenv("ORBISCA_SERVICE_PAGECOUNT");
      config::ResetForTest();
    }
    ModelTest::TearDown();
  }

  // Pages of n records from here on.
  void SetPageCount(int n) {
    ASSERT_NO_ERR(config::InitConfigFrom(dir_.path().string()));
    setenv("ORBISCA_SERVICE_PAGECOUNT", std::to_string(n).c_str(), 1);
    // Tells TearDown that there is a variable to remove and a configuration to reset.
    paged_ = true;
  }

  void ShareListWithUser(int64_t list, int64_t user, UserRight right = UserRightRead) {
    ListUser s;
    s.ListID = list;
    s.UserID = user;
    s.Right = right;
    Store(s);
  }
  void ShareNamespaceWithUser(int64_t ns, int64_t user, UserRight right = UserRightRead) {
    NamespaceUser s;
    s.NamespaceID = ns;
    s.UserID = user;
    s.Right = right;
    Store(s);
  }
  // A team of the given members.
  int64_t AddTeam(int64_t creator, const std::vector<int64_t>& members) {
    Team t;
    t.Name = "Team of " + std::to_string(creator);
    // The creator gets no membership row. He reaches what is shared with the team only if he is
    // also in members.
    t.CreatedByID = creator;
    // The team is stored first because its new id goes into the member rows.
    const int64_t id = Store(t);
    for (int64_t m : members) {
      TeamMember tm;
      tm.TeamID = id;
      tm.UserID = m;
      Store(tm);
    }
    return id;
  }
  void ShareListWithTeam(int64_t list, int64_t team) {
    TeamList s;
    s.ListID = list;
    s.TeamID = team;
    Store(s);
  }
  void ShareNamespaceWithTeam(int64_t ns, int64_t team) {
    TeamNamespace s;
    s.NamespaceID = ns;
    s.TeamID = team;
    Store(s);
  }

  // The ids of the lists listing, sorted.
  std::vector<int64_t> ListedLists(int64_t user, const std::string& search = "", int64_t page = 1) {
    auto [listing, err] = List().ReadAll(search, Actor(user), page);
    // Only non-fatal checks are used here: gtest's ASSERT macros return without a value, which a
    // function that returns a vector cannot do.
    EXPECT_FALSE(err) << err.Text();
    std::vector<int64_t> ids;
    const auto* rows = listing.As<List>();
    // The pointer is expected even for an empty listing, whose optional then holds no value. Both
    // a null pointer and an empty optional give no ids.
    EXPECT_NE(rows, nullptr);
    if (rows != nullptr && rows->has_value())
      for (const List& l : **rows) ids.push_back(l.ID);
    // Sorted so that callers compare which lists are found, not the order of the rows.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool paged_ = false;
};

// Each of the four users with a share has exactly one way in, so dropping one of the query's
// conditions fails the case that depends on it.
TEST_P(ListingsTest, EachOwnershipAndShareReachesTheList) {
  const int64_t boss = AddUser("boss");
  const int64_t list_owner = AddUser("listowner");
  const int64_t list_user = AddUser("listuser");
  const int64_t list_member = AddUser("listmember");
  const int64_t ns_user = AddUser("nsuser");
  const int64_t ns_member = AddUser("nsmember");
  const int64_t stranger = AddUser("stranger");

  const int64_t ns_a = AddNamespace(boss, "Namespace A");
  // Boss reaches this list only through his namespace, and its owner reaches it without any right
  // on that namespace.
  const int64_t owned = AddList(list_owner, ns_a, "Owned by another");
  const int64_t user_shared = AddList(boss, ns_a, "User shared");
  const int64_t team_shared = AddList(boss, ns_a, "Team shared");
  ShareListWithUser(user_shared, list_user);
  ShareListWithTeam(team_shared, AddTeam(boss, {list_member}));

  const int64_t ns_b = AddNamespace(boss, "Namespace B");
  const int64_t b1 = AddList(boss, ns_b, "B one");
  const int64_t b2 = AddList(list_owner, ns_b, "B two");
  ShareNamespaceWithUser(ns_b, ns_user, UserRightRead);

  const int64_t ns_c = AddNamespace(boss, "Namespace C");
  const int64_t c1 = AddList(boss, ns_c, "C one");
  ShareNamespaceWithTeam(ns_c, AddTeam(boss, {ns_member}));

  // A list whose namespace row does not exist is never listed, not even to its owner.
  AddList(list_owner, 9999, "Orphan list");

  // The field who goes into the failure message and names the path that broke.
  struct Case {
    const char* who;
    int64_t user;
    std::vector<int64_t> lists;
  };
  // Boss owns the three namespaces, so he gets the six lists in them, also the two owned by
  // listowner. The ids are sorted to match what ListedLists returns.
  std::vector<int64_t> all = {owned, user_shared, team_shared, b1, b2, c1};
  std::sort(all.begin(), all.end());
  const Case cases[] = {
      {"namespace owner", boss, all},
      {"list owner", list_owner, {owned, b2}},
      {"user share on the list", list_user, {user_shared}},
      {"team share on the list", list_member, {team_shared}},
      {"user share on the namespace", ns_user, {b1, b2}},
      {"team share on the namespace", ns_member, {c1}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> want = c.lists;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListedLists(c.user), want) << c.who;
  }

  // ReadAll is called directly because ListedLists returns an empty vector for a null listing and
  // would hide the difference checked here.
  auto [nothing, err] = List().ReadAll("", Actor(stranger), 1);
  ASSERT_NO_ERR(err);
  EXPECT_TRUE(nothing.is_null());
}

TEST_P(ListingsTest, ListsCarryOwnerAndTasks) {
  const int64_t boss = AddUser("boss");
  const int64_t other = AddUser("other");
  const int64_t ns = AddNamespace(boss);
  const int64_t full = AddList(other, ns, "With tasks");
  const int64_t empty = AddList(boss, ns, "Without tasks");
  // No user with id 12345 is added. Boss still reaches the list through the namespace, so it is
  // listed with an owner that cannot be found.
  const int64_t gone = AddList(12345, ns, "Owner gone");
  const int64_t t1 = AddTask(full, boss, "first task");
  const int64_t t2 = AddTask(full, other, "second task");
  AddTask(gone, boss, "orphaned owner");

  auto [listing, err] = List().ReadAll("", Actor(boss), 1);
  ASSERT_NO_ERR(err);
  const auto* rows = listing.As<List>();
  ASSERT_TRUE(rows && rows->has_value());
  std::map<int64_t, List> by_id;
  for (const List& l : **rows) by_id[l.ID] = l;
  // This must hold before the lookups below: operator[] of the map would quietly create an empty
  // List for an id that was not listed.
  ASSERT_EQ(by_id.size(), 3u);

  const List& f = by_id[full];
  EXPECT_EQ(f.Owner.ID, other);
  EXPECT_EQ(f.Owner.Username, "other");
  ASSERT_TRUE(f.Tasks.has_value());
  std::set<int64_t> task_ids;
  for (const ListTask& t : *f.Tasks) {
    task_ids.insert(t.ID);
    EXPECT_EQ(t.CreatedBy.ID, 0) << "no creator is loaded";
  }
  // Compared as a set, since the query for the details asks for no order of the tasks.
  EXPECT_EQ(task_ids, (std::set<int64_t>{t1, t2}));

  EXPECT_EQ(by_id[empty].Owner.ID, boss);
  EXPECT_FALSE(by_id[empty].Tasks.has_value()) << "a list without tasks carries null";

  EXPECT_EQ(by_id[gone].Owner.ID, 0) << "an owner that is not found stays empty";
  EXPECT_TRUE(by_id[gone].Owner.Username.empty());
  // Owners and tasks are joined separately, so a missing owner must not cost the list its tasks.
  ASSERT_TRUE(by_id[gone].Tasks.has_value());
  EXPECT_EQ(by_id[gone].Tasks->size(), 1u);
}

TEST_P(ListingsTest, AListReachedManyWaysIsListedOnceAndCountsOnceTowardAPage) {
  // With one list to a page, a list that came once per share would also fill the pages after its
  // first.
  SetPageCount(1);
  const int64_t boss = AddUser("boss");
  const int64_t u = AddUser("sharer");
  const int64_t ns = AddNamespace(boss);
  const int64_t many = AddList(boss, ns, "Reached many ways");
  const int64_t plain = AddList(boss, ns, "Reached once");
  ShareListWithTeam(many, AddTeam(boss, {u}));
  // The user now reaches the list through two teams, and the next line adds a share of his own. A
  // plain join would return the list several times; it must still take one place.
  ShareListWithTeam(many, AddTeam(boss, {u, boss}));
  ShareListWithUser(many, u);
  ShareListWithUser(plain, u);
  AddTask(many, boss, "task of many");
  AddTask(plain, boss, "task of plain");

  std::vector<int64_t> page1 = ListedLists(u, "", 1);
  std::vector<int64_t> page2 = ListedLists(u, "", 2);
  ASSERT_EQ(page1.size(), 1u);
  ASSERT_EQ(page2.size(), 1u);
  std::set<int64_t> both = {page1[0], page2[0]};
  EXPECT_EQ(both, (std::set<int64_t>{many, plain}));
  EXPECT_EQ(ListedLists(u, "", 0), page1) << "page 0 reads as page 1";
  // Two lists fill two pages, so the third is past the end and comes back empty, not as an error.
  EXPECT_TRUE(ListedLists(u, "", 3).empty());
  EXPECT_EQ(ListedLists(u, "", -1).size(), 2u) << "a negative page reads everything";

  // The task listing pages by lists too: each page holds all tasks of its one list.
  auto [tasks1, err1] = GetTasksByUser("", Actor(u), 1);
  auto [tasks2, err2] = GetTasksByUser("", Actor(u), 2);
  ASSERT_NO_ERR(err1);
  ASSERT_NO_ERR(err2);
  ASSERT_EQ(tasks1.size(), 1u);
  ASSERT_EQ(tasks2.size(), 1u);
  // With an empty list search both listings get their page from getRawListsForUser with the same
  // arguments, so page n of the tasks belongs to page n of the lists.
  EXPECT_EQ(tasks1[0].ListID, page1[0]);
  EXPECT_EQ(tasks2[0].ListID, page2[0]);
}

TEST_P(ListingsTest, SearchFiltersListTitlesButTaskTexts) {
  const int64_t boss = AddUser("boss");
  const int64_t ns = AddNamespace(boss);
  // The word milk occurs only in task texts, in both lists, and Shopping only in a title. Each
  // search below therefore shows which column it reads.
  const int64_t shopping = AddList(boss, ns, "Shopping");
  const int64_t work = AddList(boss, ns, "Work items");
  AddTask(shopping, boss, "buy milk");
  const int64_t w = AddTask(work, boss, "milk the deadline");
  AddTask(work, boss, "write report");

  EXPECT_EQ(ListedLists(boss, "Shop"), (std::vector<int64_t>{shopping}));
  EXPECT_TRUE(ListedLists(boss, "milk").empty()) << "list search looks at titles only";

  auto [tasks, err] = GetTasksByUser("milk", Actor(boss), 1);
  ASSERT_NO_ERR(err);
  std::set<int64_t> lists;
  for (const ListTask& t : tasks) lists.insert(t.ListID);
  EXPECT_EQ(tasks.size(), 2u);
  // Neither title contains milk. Both lists are still searched because GetTasksByUser asks for the
  // lists with an empty search and applies the text to the tasks alone.
  EXPECT_EQ(lists, (std::set<int64_t>{shopping, work})) << "task search never filters the lists";

  auto [none, err2] = GetTasksByUser("Shopping", Actor(boss), 1);
  ASSERT_NO_ERR(err2);
  EXPECT_TRUE(none.empty()) << "task search looks at texts only";

  // "_" keeps its wildcard meaning; the text is bound, never part of the statement.
  auto [wild, err3] = GetTasksByUser("m_lk the", Actor(boss), 1);
  // The "_" stands for the i of "milk the deadline". The other milk task, "buy milk", has no "the"
  // after it and does not match.
  ASSERT_NO_ERR(err3);
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_EQ(wild[0].ID, w);
  auto [quote, err4] = GetTasksByUser("'; DROP TABLE tasks; --", Actor(boss), 1);
  ASSERT_NO_ERR(err4);
  EXPECT_TRUE(quote.empty());
  // Three tasks were added above, and they must still be there after the search with SQL in its
  // text.
  EXPECT_EQ(Count("tasks"), 3);
}

TEST_P(ListingsTest, TasksComeLatestDueDateFirstAsSignedNumbers) {
  const int64_t boss = AddUser("boss");
  const int64_t ns = AddNamespace(boss);
  const int64_t a = AddList(boss, ns, "List one");
  const int64_t b = AddList(boss, ns, "List two");
  // The dates are out of order and alternate between two lists, so sorting within a list would not
  // be enough. Compared as unsigned numbers, -5 would come first; compared as text, 300 would come
  // before 2000000000. No date repeats, because the sort does not fix the order of equal ones.
  const std::pair<int64_t, int64_t> dues[] = {{a, 300}, {b, 0}, {a, 200}, {b, -5}, {a, -2000000000}, {b, 2000000000}};
  for (auto [list, due] : dues) {
    ListTask t;
    t.Text = "due " + std::to_string(due);
    t.ListID = list;
    t.CreatedByID = boss;
    t.DueDateUnix = due;
    Store(t);
  }
  auto [listing, err] = ListTask().ReadAll("", Actor(boss), 1);
  ASSERT_NO_ERR(err);
  const auto* rows = listing.As<ListTask>();
  ASSERT_TRUE(rows && rows->has_value());
  std::vector<int64_t> order;
  for (const ListTask& t : **rows) order.push_back(t.DueDateUnix);
  EXPECT_EQ(order, (std::vector<int64_t>{2000000000, 300, 200, 0, -5, -2000000000}));
}

// Covers the three ways to reach a namespace, by a user share, a team share and ownership, and
// checks the lists, owners and tasks nested in the result.
TEST_P(ListingsTest, NamespaceListing) {
  const int64_t boss = AddUser("boss");
  const int64_t reader = AddUser("reader");
  const int64_t member = AddUser("member");
  const int64_t stranger = AddUser("stranger");
  const int64_t shared = AddNamespace(boss, "Shared with reader");
  const int64_t bare = AddNamespace(boss, "Without lists");
  const int64_t team_ns = AddNamespace(boss, "Team namespace");
  const int64_t own = AddNamespace(reader, "Reader's own");
  ShareNamespaceWithUser(shared, reader, UserRightRead);
  ShareNamespaceWithTeam(team_ns, AddTeam(boss, {member, reader}));
  // A second team with the same reader: he now reaches this namespace twice, but it must be listed
  // once.
  ShareNamespaceWithTeam(team_ns, AddTeam(boss, {reader}));
  const int64_t l1 = AddList(boss, shared, "First list");
  const int64_t l2 = AddList(reader, shared, "Second list");
  // Boss owns this list in a namespace that belongs to the reader, which matters for what boss is
  // shown below.
  const int64_t l3 = AddList(boss, own, "Reader's list");
  AddTask(l1, boss, "a task in it");

  auto read = [&](int64_t user, const std::string& search) {
    auto [listing, err] = Namespace().ReadAll(search, Actor(user), 1);
    EXPECT_FALSE(err) << err.Text();
    const auto* rows = listing.As<NamespaceWithLists>();
    EXPECT_TRUE(rows && rows->has_value()) << "the namespace listing is never null";
    std::map<int64_t, NamespaceWithLists> out;
    if (rows && rows->has_value())
      for (const auto& n : **rows) out[n.Namespace.ID] = n;
    // The map merges rows with the same id, so its size is compared with the row count: a
    // namespace returned twice gives 1 against 2.
    EXPECT_EQ(out.size(), rows && rows->has_value() ? (*rows)->size() : 0u) << "each namespace once";
    return out;
  };

  // Besides being empty, the listing must hold an array: read checks has_value for this user too.
  EXPECT_TRUE(read(stranger, "").empty());

  auto got = read(reader, "");
  // These are the shared, the team and his own namespace; the one without lists is not shared with
  // him. The count also guards the operator[] lookups below, which would create missing entries.
  ASSERT_EQ(got.size(), 3u);
  const NamespaceWithLists& s = got[shared];
  EXPECT_EQ(s.Namespace.Owner.ID, boss) << "owner filled for a namespace reached by a user share only";
  EXPECT_EQ(s.Namespace.Owner.Username, "boss");
  ASSERT_TRUE(s.Lists.has_value());
  std::map<int64_t, List> lists;
  for (const List& l : *s.Lists) lists[l.ID] = l;
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[l1].Owner.ID, boss);
  ASSERT_TRUE(lists[l1].Tasks.has_value());
  EXPECT_EQ(lists[l1].Tasks->size(), 1u);
  // This list has no tasks but still gets its owner, and it is not the owner of the namespace it
  // lies in.
  EXPECT_EQ(lists[l2].Owner.ID, reader);
  EXPECT_FALSE(lists[l2].Tasks.has_value());
  EXPECT_EQ(got[own].Namespace.Owner.ID, reader);
  ASSERT_TRUE(got[own].Lists.has_value());
  EXPECT_EQ(got[own].Lists->front().ID, l3);
  EXPECT_FALSE(got[team_ns].Lists.has_value()) << "a namespace without lists carries null";

  auto owned = read(boss, "");
  // Boss gets the three namespaces he owns. Owning a list in the reader's namespace does not make
  // that namespace reachable, although the list itself would be in his list listing.
  EXPECT_EQ(owned.size(), 3u);
  EXPECT_FALSE(owned[bare].Lists.has_value());
  EXPECT_EQ(owned[bare].Namespace.Owner.ID, boss);

  auto searched = read(reader, "own");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched.begin()->first, own);
  // Member is only in the first team, so the team namespace is the only one he sees.
  EXPECT_EQ(read(member, "").size(), 1u);
}

// The list and task listings load the account first and fail with it; the namespace listing takes
// the actor's ID as it is and goes on.
TEST_P(ListingsTest, AGoneAccountFailsListsAndTasksButNotNamespaces) {
  const int64_t boss = AddUser("boss");
  const int64_t ns = AddNamespace(boss);
  AddList(boss, ns);
  // Only the account is deleted. The namespace still carries this owner id, and that is what the
  // last listing matches.
  Exec("DELETE FROM users WHERE id = " + std::to_string(boss));

  auto [lists, err] = List().ReadAll("", Actor(boss), 1);
  EXPECT_TRUE(IsErrUserDoesNotExist(err)) << err.Text();
  EXPECT_TRUE(lists.is_null());
  auto [tasks, terr] = ListTask().ReadAll("", Actor(boss), 1);
  EXPECT_TRUE(IsErrUserDoesNotExist(terr)) << terr.Text();
  EXPECT_TRUE(tasks.is_null());

  auto [namespaces, nerr] = Namespace().ReadAll("", Actor(boss), 1);
  ASSERT_NO_ERR(nerr);
  EXPECT_EQ(namespaces.size(), 1u);
}

// A failed detail query fails the whole listing; no part of it is answered.
TEST_P(ListingsTest, ADatabaseErrorEndsTheListing) {
  const int64_t boss = AddUser("boss");
  const int64_t ns = AddNamespace(boss);
  AddTask(AddList(boss, ns), boss);
  // The queries for lists and namespaces still work without this table. The failure therefore
  // comes late, when records are already loaded: in AddListDetails for lists and namespaces, in
  // the task query of GetTasksByUser for tasks.
  Exec("DROP TABLE tasks");

  auto [lists, err] = List().ReadAll("", Actor(boss), 1);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.HTTP(), nullptr) << "the database's own error, no error kind";
  EXPECT_TRUE(lists.is_null());
  auto [tasks, terr] = ListTask().ReadAll("", Actor(boss), 1);
  EXPECT_TRUE(terr);
  EXPECT_TRUE(tasks.is_null());
  auto [namespaces, nerr] = Namespace().ReadAll("", Actor(boss), 1);
  EXPECT_TRUE(nerr);
  EXPECT_TRUE(namespaces.is_null());
}

// The listings find what the documented joins of every share table find, in the same
// order, on a share graph with every kind of share, lists of gone namespaces and
// owners whose account is gone.
TEST_P(ListingsTest, ReachedListsAndNamespacesAreThoseOfTheJoinOfEveryShare) {
  // Small pages cut through the results, so a wrong order shows up as a wrong page, too.
  SetPageCount(4);
  // The seed is fixed, so running the same build again draws the same graph and a failure can be
  // repeated.
  uint64_t seed = 12345;
  // A linear congruential generator that wraps at 64 bits and returns 0 to n - 1; n must not be 0.
  // The upper bits are used because the low bits of such a generator repeat after short cycles.
  // The shift leaves 31 bits, so the result is never negative.
  auto pick = [&seed](int64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(n));
  };
  std::vector<int64_t> users, namespaces, lists, teams;
  for (int i = 0; i < 8; ++i) users.push_back(AddUser("user" + std::to_string(i)));
  const int64_t gone_user = users.back() + 100;  // owns things, has no account
  // About one owner in ten is the user without an account.
  auto someone = [&] { return pick(10) == 0 ? gone_user : users[pick(users.size())]; };
  for (int i = 0; i < 7; ++i) namespaces.push_back(AddNamespace(someone(), "Namespace " + std::to_string(i)));
  for (int i = 0; i < 30; ++i) {
    // About one list in twelve points to a namespace id beyond those added here; the inner join
    // has to keep it out, even for its owner.
    const int64_t ns = pick(12) == 0 ? namespaces.back() + 50 : namespaces[pick(namespaces.size())];
    lists.push_back(AddList(someone(), ns, "List " + std::to_string(i)));
  }
  for (int i = 0; i < 4; ++i) {
    std::vector<int64_t> members;
    // A user joins a team with a chance of about one in three, so teams overlap and one may have
    // no members.
    for (int64_t u : users)
      if (pick(3) == 0) members.push_back(u);
    teams.push_back(AddTeam(users[0], members));
  }
  // The draws are independent and can hit the same list again, which gives lists that are reached
  // in several ways at once.
  for (int i = 0; i < 12; ++i) {
    ShareListWithUser(lists[pick(lists.size())], users[pick(users.size())]);
    ShareListWithTeam(lists[pick(lists.size())], teams[pick(teams.size())]);
  }
  for (int i = 0; i < 4; ++i) {
    ShareNamespaceWithUser(namespaces[pick(namespaces.size())], users[pick(users.size())]);
    ShareNamespaceWithTeam(namespaces[pick(namespaces.size())], teams[pick(teams.size())]);
  }

  // The reference to compare with. The joins multiply rows: a list with two team shares and three
  // user shares, one member to a team, comes six times before grouping folds it into one. The
  // conditions are added in the same order of Where, Or and And as in getRawListsForUser, so both
  // queries combine them alike.
  auto joined_lists = [](int64_t u, const std::string& search, int64_t page) {
    auto [rows, err] = db::Query()
                           .Select("l.*")
                           .Table("list", "l")
                           .Join("INNER", "namespaces", "n", "l.namespace_id = n.id")
                           .Join("LEFT", "team_namespaces", "tn", "tn.namespace_id = n.id")
                           .Join("LEFT", "team_members", "tm", "tm.team_id = tn.team_id")
                           .Join("LEFT", "team_list", "tl", "l.id = tl.list_id")
                           .Join("LEFT", "team_members", "tm2", "tm2.team_id = tl.team_id")
                           .Join("LEFT", "users_list", "ul", "ul.list_id = l.id")
                           .Join("LEFT", "users_namespace", "un", "un.namespace_id = l.namespace_id")
                           .Where("tm.user_id = ?", u)
                           .Or("tm2.user_id = ?", u)
                           .Or("l.owner_id = ?", u)
                           .Or("ul.user_id = ?", u)
                           .Or("un.user_id = ?", u)
                           .Or("n.owner_id = ?", u)
                           .And("l.title LIKE ?", db::SearchPattern(search))
                           .GroupBy("l.id")
                           .Page(page)
                           .Find<List>();
    EXPECT_FALSE(err) << err.Text();
    std::vector<int64_t> ids;
    for (const List& l : rows) ids.push_back(l.ID);
    return ids;
  };
  // The same reference for namespaces. It reads bare Namespace records, since only their ids and
  // order are compared.
  auto joined_namespaces = [](int64_t u, const std::string& search, int64_t page) {
    auto [rows, err] =
        db::Query()
            .Select("namespaces.*")
            .Table("namespaces")
            .Join("LEFT", "team_namespaces", "namespaces.id = team_namespaces.namespace_id")
            .Join("LEFT", "team_members", "team_members.team_id = team_namespaces.team_id")
            .Join("LEFT", "users_namespace", "users_namespace.namespace_id = namespaces.id")
            .Where("team_members.user_id = ?", u)
            .Or("namespaces.owner_id = ?", u)
            .Or("users_namespace.user_id = ?", u)
            .And("namespaces.name LIKE ?", db::SearchPattern(search))
            .GroupBy("namespaces.id")
            .Page(page)
            .Find<Namespace>();
    EXPECT_FALSE(err) << err.Text();
    std::vector<int64_t> ids;
    for (const Namespace& n : rows) ids.push_back(n.ID);
    return ids;
  };

  // Tells the owners that have an account from the one that has none.
  const std::set<int64_t> accounts(users.begin(), users.end());
  // Two empty results are equal as well, so the reached rows are counted to show that the
  // comparison had something to compare.
  size_t reached = 0;
  for (int64_t u : users) {
    // The "1" matches titles such as List 1, List 10 and List 21. The "_2" needs some character
    // before the 2, and the blank in "List 2" counts as one.
    for (const std::string search : {"", "1", "_2"}) {
      // The first two pages check the cut between pages, and -1 reads the whole result.
      for (int64_t page : {1, 2, -1}) {
        const std::string where = "user " + std::to_string(u) + " search '" + search + "' page " + std::to_string(page);
        auto [got, err] = getRawListsForUser(search, Actor(u), page);
        ASSERT_NO_ERR(err);
        std::vector<int64_t> got_ids;
        for (const List& l : got) got_ids.push_back(l.ID);
        // The ids are compared unsorted on purpose: the order of the rows must agree as well, or
        // the pages would differ.
        EXPECT_EQ(got_ids, joined_lists(u, search, page)) << where;
        reached += got_ids.size();

        auto [listing, nerr] = Namespace().ReadAll(search, Actor(u), page);
        ASSERT_NO_ERR(nerr);
        const auto* rows = listing.As<NamespaceWithLists>();
        ASSERT_TRUE(rows && rows->has_value());
        std::vector<int64_t> ns_ids;
        for (const NamespaceWithLists& n : **rows) {
          ns_ids.push_back(n.Namespace.ID);
          // An owner without an account is not found by the owners query, so his record stays
          // empty with ID 0.
          const int64_t owner = accounts.count(n.Namespace.OwnerID) ? n.Namespace.OwnerID : 0;
          EXPECT_EQ(n.Namespace.Owner.ID, owner) << where << " namespace " << n.Namespace.ID;
        }
        EXPECT_EQ(ns_ids, joined_namespaces(u, search, page)) << where;
      }
    }
  }
  EXPECT_GT(reached, 30u) << "the graph reaches lists at all";
}

// Lists that come twice each get every task of theirs.
TEST_P(ListingsTest, AddListDetailsFillsARepeatedListEachTime) {
  const int64_t boss = AddUser("boss");
  const int64_t ns = AddNamespace(boss);
  const int64_t a = AddList(boss, ns, "First");
  const int64_t b = AddList(boss, ns, "Second");
  AddTask(a, boss, "task one");
  AddTask(a, boss, "task two");
  AddTask(b, boss, "task three");
  // The records are made by hand with just ID and OwnerID, the two fields AddListDetails joins by.
  std::vector<List> lists(3);
  // The same id stands first and last with another list between. The first must receive copies of
  // the tasks and only the last may take them by move; moving at the first would leave the last
  // with emptied tasks.
  lists[0].ID = lists[2].ID = a;
  lists[1].ID = b;
  for (List& l : lists) l.OwnerID = boss;
  ASSERT_NO_ERR(AddListDetails(lists));
  for (const List& l : lists) {
    ASSERT_TRUE(l.Tasks.has_value()) << l.ID;
    EXPECT_EQ(l.Tasks->size(), l.ID == a ? 2u : 1u);
    for (const ListTask& t : *l.Tasks) EXPECT_EQ(t.ListID, l.ID);
    EXPECT_EQ(l.Owner.Username, "boss");
  }
  // Both get their tasks in the order of the one query, so the first texts must agree.
  EXPECT_EQ(lists[0].Tasks->front().Text, lists[2].Tasks->front().Text);
}

// AddListDetails has no early return, so In receives empty id vectors here. List::ReadAll depends
// on this case when a user reaches no lists, because it asks for the details before it looks
// whether there are any.
TEST_P(ListingsTest, AddListDetailsOfNoListsSucceeds) {
  std::vector<List> none;
  ASSERT_NO_ERR(AddListDetails(none));
  EXPECT_TRUE(none.empty());
}

// The statements of each listing do not grow with the number of records it returns.
TEST_P(ListingsTest, AListingCostsAFixedNumberOfStatements) {
  const int64_t boss = AddUser("boss");
  const int64_t helper = AddUser("helper");
  const int64_t reader = AddUser("reader");

  // Takes the difference of the running statement counter around one call, so what the setup sent
  // before does not count.
  auto cost = [&](auto&& listing) {
    const uint64_t before = Statements();
    listing();
    return Statements() - before;
  };
  // The ASSERT macros sit in inner lambdas without a result, because this one returns a vector. A
  // failure leaves only the inner lambda.
  auto costs = [&] {
    std::vector<uint64_t> c;
    c.push_back(cost([&] { ASSERT_NO_ERR(List().ReadAll("", Actor(reader), 1).err); }));
    c.push_back(cost([&] { ASSERT_NO_ERR(ListTask().ReadAll("", Actor(reader), 1).err); }));
    c.push_back(cost([&] { ASSERT_NO_ERR(Namespace().ReadAll("", Actor(reader), 1).err); }));
    return c;
  };

  // Small: one namespace with one list and one task.
  const int64_t first = AddNamespace(boss, "First namespace");
  ShareNamespaceWithUser(first, reader);
  AddTask(AddList(boss, first), boss);
  const std::vector<uint64_t> small = costs();
  // Lists take 4: account, lists, tasks, owners. Tasks take 3: account, lists, tasks. Namespaces
  // take 5: namespaces, their owners, lists, and then tasks and list owners from AddListDetails.
  EXPECT_EQ(small, (std::vector<uint64_t>{4, 3, 5}));

  // Larger: more namespaces, lists of several owners and many tasks.
  for (int n = 0; n < 3; ++n) {
    // Owners alternate between boss and helper for namespaces and lists, so a query sent per owner
    // would raise the count.
    const int64_t ns = AddNamespace(n % 2 ? helper : boss, "Namespace " + std::to_string(n));
    ShareNamespaceWithUser(ns, reader);
    for (int l = 0; l < 4; ++l) {
      const int64_t list = AddList(l % 2 ? helper : boss, ns, "List " + std::to_string(l));
      for (int t = 0; t < 5; ++t) AddTask(list, t % 2 ? helper : reader, "Task " + std::to_string(t));
    }
  }
  // One list from before and 3 times 4 new ones make 13. They must fit on the first page, or the
  // comparison below would cover fewer records than intended.
  ASSERT_EQ(ListedLists(reader).size(), 13u);
  EXPECT_EQ(costs(), small);
}

// TEST_P only defines tests; they run for the parameters the suite is instantiated with, which is
// left to this macro.
ORBISCA_MODEL_TEST_BACKENDS(ListingsTest);

}  // namespace
}  // namespace orbisca::models
