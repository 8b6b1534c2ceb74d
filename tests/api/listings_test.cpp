// The listings of what a user reaches (GET /lists, /tasks, /namespaces) and the lists of one
// namespace (GET /namespaces/:namespace/lists) against the real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using nlohmann::json;

// Runs listing requests against a real server whose database the tests fill directly, so what a
// user sees can be compared with rows whose ids are known. The fixture's helpers insert accounts,
// namespaces, lists, tasks, shares and teams through the path of the server's own database, then
// requests go out with a seeded account's token. Most checks compare sets of ids, while the
// distinction between null and an empty array is checked on the JSON value or the raw body. Each
// test gets its own fixture object and with it its own server, so rows from one test do not reach
// another.
class ListingsApi : public ::testing::Test {
 protected:
  int64_t Exec(const std::string& sql) { return Sql(s_.db_path(), sql); }

  Account User(const std::string& name) { return SeedAccount(s_.db_path(), name); }
  int64_t Namespace(int64_t owner, const std::string& name = "A namespace") {
    return InsertNamespace(s_.db_path(), {.owner = owner, .name = name});
  }
  int64_t List(int64_t owner, int64_t ns, const std::string& title = "A list") {
    return InsertList(s_.db_path(),
                      {.owner = owner, .namespace_id = ns, .title = title, .description = "about it", .updated = 2});
  }
  int64_t Task(int64_t list, int64_t creator, const std::string& text = "a task", int64_t due = 0) {
    return InsertTask(s_.db_path(), {.list = list, .creator = creator, .text = text, .due = due});
  }
  // Table and column names are parameters, so one helper fills the user share tables as well as
  // the team ones. They must belong together, as in "team_list" with "team_id" and "list_id".
  void Share(const std::string& table, const std::string& holder_col, int64_t holder, const std::string& object_col,
             int64_t object, int right = 0) {
    InsertShare(s_.db_path(), table, holder_col, holder, object_col, object, right);
  }
  // Every member row carries the flag false; the returned id is what Share takes as holder for the
  // team tables.
  int64_t Team(const std::vector<int64_t>& members) {
    std::vector<std::pair<int64_t, bool>> rows;
    for (int64_t user : members) rows.emplace_back(user, false);
    return InsertTeam(s_.db_path(), 1, rows);
  }
  // A wrong status is recorded without ending the test. Parsing runs with exceptions off, so a
  // malformed body gives a discarded value that fails the caller's comparisons instead of
  // throwing.
  json Get(const std::string& path, const std::string& token, long status = 200) {
    Response r = s_.Api("GET", path, token);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Duplicates collapse in the set and anything but an array gives an empty set, so a caller who
  // cares about repeats or about null must check the size or type as well. The key can be another
  // id field, such as "listID" on tasks.
  static std::set<int64_t> Ids(const json& a, const char* key = "id") {
    std::set<int64_t> out;
    if (a.is_array())
      for (const json& e : a) out.insert(e[key].get<int64_t>());
    return out;
  }

  Server s_;
};

TEST_F(ListingsApi, AUserReachingNothingGetsNullForListsAndTasksButAnEmptyArrayForNamespaces) {
  Account owner = User("owner");
  Account stranger = User("stranger");
  // With a list and a task stored for somebody else, an empty answer to the stranger shows that
  // reach is limited, not that the database is empty.
  Task(List(owner.id, Namespace(owner.id)), owner.id);
  EXPECT_EQ(s_.Api("GET", "/lists", stranger.token).body, "null");
  EXPECT_EQ(s_.Api("GET", "/tasks", stranger.token).body, "null");
  EXPECT_EQ(s_.Api("GET", "/namespaces", stranger.token).body, "[]");
}

TEST_F(ListingsApi, AGoneAccountGets404FromListsAndTasksButAnswersForNamespaces) {
  Account gone = User("goneuser");
  List(gone.id, Namespace(gone.id));
  // The account is deleted only after its token was issued, so the requests below arrive with a
  // valid token whose user row is gone.
  Exec("DELETE FROM users WHERE id = " + S(gone.id));
  for (const char* path : {"/lists", "/tasks"}) {
    json r = Get(path, gone.token, 404);
    EXPECT_EQ(r["code"], 1005) << path;
  }
  // The namespace outlives its owner's account and is still listed, with owner id 0 where the user
  // can't be loaded.
  json ns = Get("/namespaces", gone.token);
  ASSERT_TRUE(ns.is_array());
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0]["owner"]["id"], 0) << "the owner's account is gone";
}

TEST_F(ListingsApi, ListsCarryTheirOwnerAndTasksAndNamespacesTheirLists) {
  Account owner = User("owner");
  Account reader = User("reader");
  const int64_t ns = Namespace(owner.id, "Shared namespace");
  const int64_t bare = Namespace(owner.id, "Bare namespace");
  Share("users_namespace", "user_id", reader.id, "namespace_id", ns, 0);
  Share("users_namespace", "user_id", reader.id, "namespace_id", bare, 0);
  const int64_t full = List(owner.id, ns, "Full list");
  // This list belongs to the reader but sits in the owner's namespace, so a listing that filled in
  // the namespace's owner for every list would fail below.
  const int64_t empty = List(reader.id, ns, "Empty list");
  const int64_t task = Task(full, reader.id, "only task");

  json lists = Get("/lists", reader.token);
  ASSERT_TRUE(lists.is_array());
  ASSERT_EQ(Ids(lists), (std::set<int64_t>{full, empty}));
  for (const json& l : lists) {
    if (l["id"] == full) {
      EXPECT_EQ(l["owner"]["username"], "owner");
      ASSERT_EQ(l["tasks"].size(), 1u);
      EXPECT_EQ(l["tasks"][0]["id"], task);
      EXPECT_EQ(l["tasks"][0]["createdBy"]["id"], 0) << "no creator is loaded in a listing";
    } else {
      EXPECT_EQ(l["owner"]["username"], "reader");
      EXPECT_TRUE(l["tasks"].is_null());
    }
  }

  json nss = Get("/namespaces", reader.token);
  ASSERT_TRUE(nss.is_array());
  ASSERT_EQ(Ids(nss), (std::set<int64_t>{ns, bare}));
  for (const json& n : nss) {
    EXPECT_EQ(n["owner"]["id"], owner.id) << "owner filled through a user share";
    if (n["id"] == bare) {
      EXPECT_TRUE(n["lists"].is_null());
    } else {
      ASSERT_EQ(Ids(n["lists"]), (std::set<int64_t>{full, empty}));
      for (const json& l : n["lists"])
        EXPECT_EQ(l["owner"]["id"].get<int64_t>(), l["id"] == full ? owner.id : reader.id);
    }
  }
  // The search narrows the two shared namespaces to the one whose name contains "Bare".
  EXPECT_EQ(Ids(Get("/namespaces?s=Bare", reader.token)), (std::set<int64_t>{bare}));
}

// With the default page of 50, pages count lists: each list is listed once however many
// shares lead to it, and the task listing's page holds every task of its lists.
TEST_F(ListingsApi, PagesCountListsOnce) {
  Account owner = User("owner");
  Account u = User("pageuser");
  const int64_t ns = Namespace(owner.id);
  Share("users_namespace", "user_id", u.id, "namespace_id", ns, 0);
  std::string sql = "BEGIN;";
  // 101 lists is two full pages of 50 plus one, so the last page holds a single list. The
  // statements are gathered in one transaction and run in a single call.
  for (int i = 0; i < 101; ++i)
    sql += "INSERT INTO list (title, description, owner_id, namespace_id, created, updated) VALUES ('List " +
           std::to_string(i) + "', '', " + S(owner.id) + ", " + S(ns) + ", 1, 1);";
  sql += "COMMIT;";
  Exec(sql);
  // Two tasks in every list.
  Exec(
      "INSERT INTO tasks (text, description, done, due_date_unix, reminder_unix, created_by_id, list_id, created, "
      "updated) SELECT 'first task', '', 0, 0, 0, 1, id, 1, 1 FROM list UNION ALL "
      "SELECT 'second task', '', 0, 0, 0, 1, id, 1, 1 FROM list");
  // One list is reached through two team shares and a user share on top of the namespace share.
  const int64_t many = 1;
  // With these, list 1 is reachable in four ways: two teams, a direct share and the namespace
  // share. A join that returned a row for each way would shift the page boundaries.
  Share("team_list", "team_id", Team({u.id}), "list_id", many);
  Share("team_list", "team_id", Team({u.id, owner.id}), "list_id", many);
  Share("users_list", "user_id", u.id, "list_id", many);

  std::set<int64_t> seen;
  size_t total = 0;
  const size_t sizes[] = {50, 50, 1};
  for (int page = 1; page <= 3; ++page) {
    json lists = Get("/lists?page=" + std::to_string(page), u.token);
    ASSERT_EQ(lists.size(), sizes[page - 1]) << "page " << page;
    for (int64_t id : Ids(lists)) seen.insert(id);
    total += lists.size();

    json tasks = Get("/tasks?page=" + std::to_string(page), u.token);
    // Tasks are paged by their lists, not by their own number: page 1 holds 100 tasks from 50
    // lists, and page 3 holds 2 tasks from one list.
    ASSERT_EQ(tasks.size(), 2 * sizes[page - 1]) << "page " << page;
    EXPECT_EQ(Ids(tasks, "listID"), Ids(lists)) << "the tasks of exactly that page's lists";
  }
  EXPECT_EQ(total, 101u);
  // The total counts entries and the set counts distinct ids; both being 101 means that no list
  // appeared on two pages.
  EXPECT_EQ(seen.size(), 101u) << "no list twice";
  EXPECT_TRUE(seen.count(many));
  // Past the last page the answer is null, not an empty array.
  EXPECT_EQ(Get("/tasks?page=4", u.token), nullptr);
  // Page 0 gives the same answer as page 1, and for lists the same as no page at all.
  EXPECT_EQ(Get("/tasks?page=0", u.token), Get("/tasks?page=1", u.token));
  EXPECT_EQ(Get("/lists?page=0", u.token), Get("/lists", u.token));
}

TEST_F(ListingsApi, TasksComeLatestDueDateFirstAndSearchMatchesTaskTexts) {
  Account owner = User("owner");
  const int64_t ns = Namespace(owner.id);
  const int64_t groceries = List(owner.id, ns, "Groceries");
  const int64_t chores = List(owner.id, ns, "Chores");
  // Due dates are stored as 300, 0, 200, -5, so neither insertion order nor its reverse gives the
  // expected order. Zero gets no special place: it sorts between 200 and -5 like any other number.
  Task(groceries, owner.id, "buy milk", 300);
  Task(chores, owner.id, "sweep floor", 0);
  Task(groceries, owner.id, "buy bread", 200);
  Task(chores, owner.id, "milk the cow", -5);

  std::vector<int64_t> dues;
  for (const json& t : Get("/tasks", owner.token)) dues.push_back(t["dueDate"]);
  EXPECT_EQ(dues, (std::vector<int64_t>{300, 200, 0, -5}));

  // The two matches lie in different lists, and the due date order still holds: 300 comes before
  // -5.
  json milk = Get("/tasks?s=milk", owner.token);
  ASSERT_EQ(milk.size(), 2u);
  EXPECT_EQ(milk[0]["text"], "buy milk");
  EXPECT_EQ(milk[1]["text"], "milk the cow");
  EXPECT_EQ(Get("/tasks?s=Groceries", owner.token), nullptr) << "list titles are not searched";
  EXPECT_EQ(Ids(Get("/lists?s=Groc", owner.token)), (std::set<int64_t>{groceries}));
  EXPECT_EQ(Get("/lists?s=milk", owner.token), nullptr) << "task texts are not searched for lists";
}

TEST_F(ListingsApi, ListsOfANamespace) {
  Account owner = User("owner");
  Account reader = User("reader");
  Account team_reader = User("teamreader");
  Account stranger = User("stranger");
  const int64_t ns = Namespace(owner.id);
  // The owner can read this namespace, so its null answer means that it has no lists, as opposed
  // to the 403 and 404 cases.
  const int64_t empty_ns = Namespace(owner.id);
  Share("users_namespace", "user_id", reader.id, "namespace_id", ns, 0);
  Share("team_namespaces", "team_id", Team({team_reader.id}), "namespace_id", ns, 0);
  const int64_t l1 = List(owner.id, ns, "First list");
  const int64_t l2 = List(reader.id, ns, "Second list");
  Task(l1, owner.id);
  // The snapshot is taken after all seeding and compared in full at the end, so a single line
  // logged by any case fails the test.
  const std::string log_before = s_.Stderr();

  struct Case {
    const char* name;
    std::string param;
    // A reference suffices because the accounts are locals of the test that outlive the table.
    const Account& who;
    long status;
    std::string body;  // "" when the lists are checked below
  };
  // Text that is no 64-bit integer gives 500, including 9223372036854775808, which is one above
  // the largest signed value. Numbers that parse but match no namespace give 404, whether zero,
  // negative or merely unused, and that answer comes before the rights check, so even the stranger
  // gets it.
  const Case cases[] = {
      {"letters", "abc", owner, 500, R"({"message":"An error occurred."})"},
      {"beyond 64 bits", "9223372036854775808", owner, 500, R"({"message":"An error occurred."})"},
      {"zero", "0", owner, 404, R"({"message":"Namespace not found."})"},
      {"negative", "-3", owner, 404, R"({"message":"Namespace not found."})"},
      {"no such namespace, before any right", "99999", stranger, 404, R"({"message":"Namespace not found."})"},
      {"stranger", S(ns), stranger, 403, R"({"message":"You don't have access to this namespace."})"},
      {"empty namespace", S(empty_ns), owner, 200, "null"},
      {"owner", S(ns), owner, 200, ""},
      {"user share", S(ns), reader, 200, ""},
      {"team share", S(ns), team_reader, 200, ""},
  };
  for (const Case& c : cases) {
    Response r = s_.Api("GET", "/namespaces/" + c.param + "/lists", c.who.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A non-empty expected body is compared byte for byte and ends the case; the cases left over
    // expect the two lists and are checked field by field.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
      continue;
    }
    json lists = json::parse(r.body, nullptr, false);
    ASSERT_EQ(Ids(lists), (std::set<int64_t>{l1, l2})) << c.name;
    for (const json& l : lists) {
      // Stored rows only: no tasks and an empty owner.
      EXPECT_EQ(l["owner"], json::parse(R"({"id":0,"username":"","email":"","created":0,"updated":0})")) << c.name;
      // The first list does have a task, so null here means that tasks are not loaded on this
      // route.
      EXPECT_TRUE(l["tasks"].is_null()) << c.name;
      EXPECT_EQ(l["description"], "about it");
      EXPECT_EQ(l["updated"], 2);
    }
  }
  EXPECT_EQ(s_.Stderr(), log_before) << "the handler writes nothing to the application log";
}

}  // namespace
}  // namespace orbisca::testing
