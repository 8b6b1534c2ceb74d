// The list routes end to end (create in a namespace, read one, update, delete), and the
// rights matrix of lists and namespaces: every holder of a right against every guarded
// list and namespace route of the generic handler.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::ordered_json;

// Exercises the list routes through HTTP and checks both the replies and the rows left in the
// database. The fixture's static helpers insert rows straight into the suite's database, so a test
// can set up owners, shares and timestamps without using the routes it is testing. The first tests
// follow single routes in detail, down to exact bodies and log lines. The derived matrix fixture
// then builds one list in one namespace, gives many accounts a known level on each, and compares
// every guarded route's status with what that level should permit.
class ListsApi : public ServerSuite {
 protected:
  static int64_t AddNamespace(int64_t owner) { return InsertNamespace(Db(), {.owner = owner}); }
  // The fixed stamps 1000 and 2000 let a test tell stored values from those the server sets
  // itself.
  static int64_t AddList(int64_t owner, int64_t ns, const std::string& title = "A stored list") {
    return InsertList(Db(), {.owner = owner,
                             .namespace_id = ns,
                             .title = title,
                             .description = "stored description",
                             .created = 1000,
                             .updated = 2000});
  }
  static int64_t AddTask(int64_t list, int64_t creator, const std::string& text) {
    return InsertTask(Db(), {.list = list, .creator = creator, .text = text, .created = 10, .updated = 20});
  }
  static void Share(const std::string& table, const std::string& holder_col, int64_t holder,
                    const std::string& object_col, int64_t object, int right) {
    InsertShare(Db(), table, holder_col, holder, object_col, object, right);
  }
};

// The request body carries an id, another owner and another namespace. None of them may take
// effect: the id is newly assigned, the owner comes from the token and the namespace from the
// path.
TEST_F(ListsApi, CreateInANamespace) {
  Account alice = Seed("alice_li");
  Account bob = Seed("bobby_li");
  const int64_t ns = AddNamespace(alice.id);
  Response r = server_->Api("PUT", "/namespaces/" + S(ns) + "/lists", alice.token,
                            R"({"id":9,"title":"Groceries","description":"weekly","owner":{"id":)" + S(bob.id) +
                                R"(},"namespace_id":12345})");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t id = Json::parse(r.body)["id"].get<int64_t>();
  EXPECT_NE(id, 9);
  // The server picks the time, so it is read back from the row; a new list must show the same
  // value for created and updated.
  const int64_t created = Scalar(Db(), "SELECT created FROM list WHERE id = " + S(id));
  // The JSON type keeps insertion order, so comparing the dumped text also fixes the order of the
  // fields, not just their values.
  Json want = {{"id", id},         {"title", "Groceries"}, {"description", "weekly"}, {"owner", UserJson(alice)},
               {"tasks", nullptr}, {"created", created},   {"updated", created}};
  EXPECT_EQ(r.body, want.dump());
  EXPECT_EQ(Scalar(Db(), "SELECT owner_id FROM list WHERE id = " + S(id)), alice.id);
  EXPECT_EQ(Scalar(Db(), "SELECT namespace_id FROM list WHERE id = " + S(id)), ns);

  // A namespace that does not exist cannot be written: refused, not 404.
  r = server_->Api("PUT", "/namespaces/98765/lists", alice.token, R"({"title":"Nowhere"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Forbidden"})");
  // The client sees only "Forbidden"; the reason, with user name and id, goes to the log.
  EXPECT_NE(server_->Stderr().find("alice_li [ID: " + S(alice.id) + "] tried to create while not having the rights"),
            std::string::npos);
  // Alice owns this namespace, so the 400 comes from the four-character title and not from missing
  // rights.
  r = server_->Api("PUT", "/namespaces/" + S(ns) + "/lists", alice.token, R"({"title":"Shrt"})");
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_F(ListsApi, ReadOneWithTasksAndCreators) {
  Account alice = Seed("alice_li");
  Account bob = Seed("bobby_li");
  const int64_t ns = AddNamespace(alice.id);
  const int64_t id = AddList(alice.id, ns, "With tasks");
  const int64_t t1 = AddTask(id, bob.id, "Task by bob");
  const int64_t t2 = AddTask(id, alice.id, "Task by alice");
  const int64_t empty = AddList(alice.id, ns, "Without tasks");

  Response r = server_->Api("GET", "/lists/" + S(id), alice.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Builds the expected JSON of one task. It captures the list id, and its 10 and 20 must match
  // the stamps that AddTask stores.
  auto task = [&](int64_t tid, const std::string& text, const Account& by) {
    return Json{{"id", tid},         {"text", text}, {"description", ""}, {"done", false}, {"dueDate", 0},
                {"reminderDate", 0}, {"listID", id}, {"created", 10},     {"updated", 20}, {"createdBy", UserJson(by)}};
  };
  Json want = {{"id", id},
               {"title", "With tasks"},
               {"description", "stored description"},
               {"owner", UserJson(alice)},
               {"tasks", Json::array({task(t1, "Task by bob", bob), task(t2, "Task by alice", alice)})},
               {"created", 1000},
               {"updated", 2000}};
  EXPECT_EQ(r.body, want.dump());

  r = server_->Api("GET", "/lists/" + S(empty), alice.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // A list without tasks shows null, not an empty array.
  EXPECT_TRUE(Json::parse(r.body)["tasks"].is_null()) << r.body;

  // The lookup comes before the check: a missing list is answered to anybody.
  for (const char* path : {"/lists/98765", "/lists/0"}) {
    r = server_->Api("GET", path, bob.token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"code":3001,"message":"This list does not exist."})") << path;
  }
  // Bob created a task in this list, but that alone gives him no right to read it.
  r = server_->Api("GET", "/lists/" + S(id), bob.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"message":"You don't have the right to see this"})");
}

TEST_F(ListsApi, UpdateThroughAWriteShareKeepsOwnerAndNamespace) {
  Account alice = Seed("alice_li");
  Account bob = Seed("bobby_li");
  const int64_t ns = AddNamespace(alice.id);
  const int64_t id = AddList(alice.id, ns, "Old title");
  AddTask(id, alice.id, "Stays with the list");
  // Right 1 is write, the lowest level that permits an update.
  Share("users_list", "user_id", bob.id, "list_id", id, 1);

  // The body tries to make Bob the owner and leaves the description out; the checks below expect
  // Alice to stay owner and the stored description to survive.
  Response r =
      server_->Api("POST", "/lists/" + S(id), bob.token, R"({"title":"New title","owner":{"id":)" + S(bob.id) + "}}");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Json::parse(r.body);
  EXPECT_EQ(got["title"], "New title");
  EXPECT_EQ(got["description"], "stored description");  // empty in the request: kept
  EXPECT_EQ(got["owner"], UserJson(alice));
  EXPECT_EQ(got["tasks"].size(), 1u);
  EXPECT_EQ(got["created"], 1000);
  EXPECT_EQ(Scalar(Db(), "SELECT owner_id FROM list WHERE id = " + S(id)), alice.id);
  EXPECT_EQ(Scalar(Db(), "SELECT namespace_id FROM list WHERE id = " + S(id)), ns);

  // Unlike reading, updating a missing list is refused with 403, because the rights check itself
  // fails on the lookup. The log records that failure with ID 0, not with the 98765 from the path.
  r = server_->Api("POST", "/lists/98765", alice.token, R"({"title":"New title"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(server_->Stderr().find("Error occurred during CanUpdate for List: List does not exist [ID: 0]"),
            std::string::npos);
}

TEST_F(ListsApi, DeleteRemovesTheTasksButKeepsShares) {
  Account alice = Seed("alice_li");
  const int64_t ns = AddNamespace(alice.id);
  const int64_t id = AddList(alice.id, ns);
  const int64_t other = AddList(alice.id, ns);
  for (int i = 0; i < 3; ++i) AddTask(id, alice.id, "Doomed task");
  AddTask(other, alice.id, "Surviving task");
  Share("users_list", "user_id", alice.id, "list_id", id, 0);
  // No team is created here; the row exists only to be counted after the delete.
  Share("team_list", "team_id", 1, "list_id", id, 0);

  Response r = server_->Api("DELETE", "/lists/" + S(id), alice.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Successfully deleted."})");
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM list WHERE id = " + S(id)), 0);
  // Four tasks were stored; the three of the deleted list go and the one in the other list stays.
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM users_list WHERE list_id = " + S(id)), 1);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM team_list WHERE list_id = " + S(id)), 1);
  // With the list gone there is nothing left to hold a right on, so a second delete gives 403
  // rather than 404, even for the former owner.
  r = server_->Api("DELETE", "/lists/" + S(id), alice.token);
  EXPECT_EQ(r.status, 403) << r.body;
}

// ---------------------------------------------------------------- rights matrix

constexpr int kNone = -1;

// An account with the levels the test expects it to have, however it came by them. They are the
// expectation and are not read from the server.
struct Holder {
  Account account;
  int list_level;  // what the holder may do on L: kNone, 0 read, 1 write, 2 admin
  int ns_level;    // the same on N
};

class RightsMatrix : public ListsApi {
 protected:
  // N with a list L made there by another user than N's owner; every kind of share at
  // every level; and a stranger holding admin rights only on his own N2 and L2.
  void SetUp() override {
    // The namespace owner must be added first and the list owner second, because the owner ids
    // that Restore needs are taken from these two positions at the end.
    Add("nsowner", 2, 2);
    ns_ = AddNamespace(holders_.back().account.id);
    // Owning a list gives full rights on it but none on the namespace around it.
    Add("lsowner", 2, kNone);
    list_ = AddList(holders_.back().account.id, ns_, "The shared list");
    // The stranger holds admin shares of all four kinds, but only on his own objects, so a check
    // that ignored which object a share belongs to would let him through.
    const Account stranger = Add("strngr", kNone, kNone);
    const int64_t ns2 = AddNamespace(stranger.id);
    const int64_t list2 = AddList(stranger.id, ns2);
    const int64_t team2 = AddTeam({stranger.id}, {});
    Share("users_list", "user_id", stranger.id, "list_id", list2, 2);
    Share("users_namespace", "user_id", stranger.id, "namespace_id", ns2, 2);
    Share("team_list", "team_id", team2, "list_id", list2, 2);
    Share("team_namespaces", "team_id", team2, "namespace_id", ns2, 2);

    // Each level adds six holders: a user share on the list, one on the namespace, and a plain
    // member and an admin for each of two teams.
    for (int level = 0; level <= 2; ++level) {
      const std::string lv = std::to_string(level);
      Share("users_list", "user_id", Add("ul" + lv, level, kNone).id, "list_id", list_, level);
      // A namespace share carries down to the lists inside it, hence the same level twice; a list
      // share never reaches up, hence kNone for the namespace.
      Share("users_namespace", "user_id", Add("un" + lv, level, level).id, "namespace_id", ns_, level);
      // Being admin of a team adds nothing here: member and admin are both expected to have just
      // the level of the team's share.
      const int64_t tl = AddTeam({Add("tlm" + lv, level, kNone).id}, {Add("tla" + lv, level, kNone).id});
      Share("team_list", "team_id", tl, "list_id", list_, level);
      const int64_t tn = AddTeam({Add("tnm" + lv, level, level).id}, {Add("tna" + lv, level, level).id});
      Share("team_namespaces", "team_id", tn, "namespace_id", ns_, level);
    }
    owner_id_ = holders_.front().account.id;
    list_owner_id_ = holders_[1].account.id;
  }

  // Returns a copy, so the result stays valid when a later call makes the vector reallocate.
  Account Add(const std::string& tag, int list_level, int ns_level) {
    Account a = Seed("mx_" + tag);
    holders_.push_back({a, list_level, ns_level});
    return a;
  }
  // At least one of the two vectors must hold an id, since the first member, or else the first
  // admin, is passed on separately.
  int64_t AddTeam(std::vector<int64_t> members, std::vector<int64_t> admins) {
    std::vector<std::pair<int64_t, bool>> rows;
    for (int64_t m : members) rows.emplace_back(m, false);
    for (int64_t m : admins) rows.emplace_back(m, true);
    return InsertTeam(Db(), members.empty() ? admins[0] : members[0], rows);
  }
  // Puts N and L back as they were, after an update or a delete.
  void Restore() {
    // Replacing by fixed id works whether the row was changed or deleted, and keeps the shares
    // pointing at the same objects. Share rows are not rewritten, so the matrix depends on their
    // surviving the deletes.
    Sql(Db(), "INSERT OR REPLACE INTO namespaces (id, name, description, owner_id, created, updated) VALUES (" +
                  S(ns_) + ", 'A namespace', '', " + S(owner_id_) +
                  ", 1, 1); "
                  "INSERT OR REPLACE INTO list (id, title, description, owner_id, namespace_id, created, updated) "
                  "VALUES (" +
                  S(list_) + ", 'The shared list', '', " + S(list_owner_id_) + ", " + S(ns_) + ", 1, 1)");
  }

  std::vector<Holder> holders_;
  int64_t ns_ = 0, list_ = 0, owner_id_ = 0, list_owner_id_ = 0;
};

TEST_F(RightsMatrix, EveryHolderAgainstEveryGuardedRoute) {
  // Three single accounts plus six for each of three levels make 21; a holder left out of the
  // setup would otherwise go unnoticed.
  ASSERT_EQ(holders_.size(), 21u);
  struct Op {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    long allowed;       // the status of a permitted request
    bool on_namespace;  // the level that counts: N's, else L's
    int needed;         // the lowest level that permits it
  };
  const std::string owner_body = R"({"name":"Renamed namespace","owner":{"id":)" + S(owner_id_) + "}}";
  const Op ops[] = {
      {"read list", "GET", "/lists/" + S(list_), "", 200, false, 0},
      {"update list", "POST", "/lists/" + S(list_), R"({"title":"Renamed list"})", 200, false, 1},
      {"delete list", "DELETE", "/lists/" + S(list_), "", 200, false, 2},
      {"create list in namespace", "PUT", "/namespaces/" + S(ns_) + "/lists", R"({"title":"Another list"})", 201, true,
       1},
      {"read namespace", "GET", "/namespaces/" + S(ns_), "", 200, true, 0},
      {"update namespace", "POST", "/namespaces/" + S(ns_), owner_body, 200, true, 2},
      {"delete namespace", "DELETE", "/namespaces/" + S(ns_), "", 200, true, 2},
  };
  for (const Op& op : ops) {
    for (const Holder& h : holders_) {
      // Must run before every request: a permitted delete by one holder would otherwise leave the
      // next one asking for a row that no longer exists.
      Restore();
      const int level = op.on_namespace ? h.ns_level : h.list_level;
      // For example, a level 1 share on the namespace permits updating the list, which needs 1,
      // but gives 403 on deleting it, which needs 2.
      const long want = level >= op.needed ? op.allowed : 403;
      Response r = server_->Api(op.method, op.path, h.account.token, op.body);
      EXPECT_EQ(r.status, want) << op.name << " by " << h.account.name << ": " << r.body;
    }
  }
  // Refusals come from the checks alone: no error was logged on the way.
  EXPECT_EQ(server_->Stderr().find("Error occurred during"), std::string::npos) << server_->Stderr();
}

}  // namespace
}  // namespace orbisca::testing
