// Shares of lists and namespaces with users and teams over the routes: every holder of a
// right, made only through the share routes, against the list and namespace routes and the
// share routes themselves; the escalation a write holder might try; and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::ordered_json;

// Lies one below the read level 0, so a test of level >= needed fails even for read. A holder
// marked with it is expected to get 403 everywhere.
constexpr int kNone = -1;

class SharesApi : public ServerSuite {
 protected:
  // The suites below start their servers themselves: one for the suite, or one a test.
  static void SetUpTestSuite() {}
  // gtest looks the suite hooks up by name in the test's class, so this empty pair hides any of
  // the same name further up. RightsMatrix hides it again with its own, while ShareRoutes leaves
  // it and starts a server in SetUp.
  static void TearDownTestSuite() {}

  // The new record's id; the request must answer 201.
  static int64_t Made(const Response& r) {
    // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions that
    // return void. After a failure the result is 0, so the error body is not searched for an id
    // and the caller goes on with an id that its next requests will trip over.
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return 0;
    return Json::parse(r.body).at("id").get<int64_t>();
  }
  // Json keeps the insertion order, so UserShare(7, 1) is {"user_id":7,"right":1}. The right is
  // not checked here, which lets the refusal test send 3 or 100.
  static std::string UserShare(int64_t user, int right) { return Json{{"user_id", user}, {"right", right}}.dump(); }
  static std::string TeamShare(int64_t team, int right) { return Json{{"team_id", team}, {"right", right}}.dump(); }
  // Names no holder. That suits the POST routes, which take the holder from the path, and as a PUT
  // body it gives the "no user named" and "no team named" refusals.
  static std::string Level(int right) { return Json{{"right", right}}.dump(); }
  // The admin creates the team and so belongs to it without being listed in members: a team made
  // with one member is later listed with two. The same account then adds the others, since the
  // calls are made in its name.
  static int64_t MakeTeam(const Account& admin, const std::string& name, const std::vector<int64_t>& members) {
    const int64_t team = Made(Call(admin, "PUT", "/teams", Json{{"name", name}}.dump()));
    // A failed addition is reported but does not stop the loop, and the team's id is returned all
    // the same.
    for (int64_t m : members)
      EXPECT_EQ(Call(admin, "PUT", "/teams/" + S(team) + "/members", Json{{"user_id", m}}.dump()).status, 201);
    return team;
  }
};

// A namespace N of "owner" and a list L in it whose owner holds nothing on N; every kind of
// share of every level on both, each made by the share routes; two users shared at write
// and at admin whose shares the holders then try to change; and spare teams.
class RightsMatrix : public SharesApi {
 protected:
  // The levels are the ones expected to take effect, not the rows stored. A share of N counts for
  // L too, so mx_un1 has 1 and 1, but a share of L gives nothing on N, so mx_ul1 has 1 and kNone.
  struct Holder {
    Account account;
    int list_level;
    int ns_level;
  };

  // Runs once, and all tests of the suite then work on the same records. Each test must therefore
  // leave the shares as it found them. The order matters: L needs N and a list owner with write
  // access, and the shares need both objects.
  static void SetUpTestSuite() {
    StartServer();
    // Owning N gives admin on L as well, although L belongs to another account. That is why owner_
    // can make every share below and undo every change in the matrix.
    owner_ = Add("mx_owner", 2, 2);
    ns_ = Made(Call(owner_.account, "PUT", "/namespaces", R"({"name":"The shared namespace"})"));
    // The list's owner made it through a write share of N, which is gone again.
    const Account list_owner = Add("mx_list_owner", 2, kNone).account;
    // Creating a list in N takes at least a write share. Without this step the request for L would
    // be refused.
    ASSERT_EQ(Call(owner_.account, "PUT", Ns("/users"), UserShare(list_owner.id, 1)).status, 201);
    list_ = Made(Call(list_owner, "PUT", Ns("/lists"), R"({"title":"The shared list"})"));
    // Must come after L is made. From here on the list owner's rights rest on owning L alone,
    // which is what the pair 2 and kNone in his record says.
    ASSERT_EQ(Call(owner_.account, "DELETE", Ns("/users/" + S(list_owner.id))).status, 200);

    // Each pass adds six holders: one user share on L, one on N, and an admin and a plain member
    // for a team on each of the two.
    for (int level = 0; level <= 2; ++level) {
      const std::string lv = S(level);
      ASSERT_EQ(
          Call(owner_.account, "PUT", L("/users"), UserShare(Add("mx_ul" + lv, level, kNone).account.id, level)).status,
          201);
      // Shared on N only, yet recorded with the level on both, because L lies in N and takes over
      // its rights.
      ASSERT_EQ(Call(owner_.account, "PUT", Ns("/users"), UserShare(Add("mx_un" + lv, level, level).account.id, level))
                    .status,
                201);
      // Team shares reach plain members and team admins alike.
      const Account list_team_admin = Add("mx_tla" + lv, level, kNone).account;
      // The team is made by its own admin and shared by owner_, who is not in it. Sharing depends
      // on the right to the object, not on membership of the team.
      const int64_t tl = MakeTeam(list_team_admin, "List team " + lv, {Add("mx_tlm" + lv, level, kNone).account.id});
      ASSERT_EQ(Call(owner_.account, "PUT", L("/teams"), TeamShare(tl, level)).status, 201);
      const Account ns_team_admin = Add("mx_tna" + lv, level, level).account;
      const int64_t tn = MakeTeam(ns_team_admin, "Namespace team " + lv, {Add("mx_tnm" + lv, level, level).account.id});
      ASSERT_EQ(Call(owner_.account, "PUT", Ns("/teams"), TeamShare(tn, level)).status, 201);
      // Only the two teams at write level are kept for the "change a team share" step. Its undo
      // sets level 1, so a team that started at another level would not get its own level back.
      if (level == 1) list_write_team_ = tl, ns_write_team_ = tn;
    }
    Add("mx_stranger", kNone, kNone);

    // Objects of the share routes, holding nothing themselves.
    target_ = Seed("mx_target");
    // Seeded and not added, so these accounts stay out of holders_ and send no requests in the
    // matrix. Their shares are what the holders try to lower, raise and remove.
    victim_write_ = Seed("mx_victim_write");
    victim_admin_ = Seed("mx_victim_admin");
    // Stays unshared between requests, so that sharing it can answer 201. The next team is the
    // reverse: it starts out shared at read, so that there is a team share to remove.
    spare_team_ = MakeTeam(target_, "Spare team", {});
    shared_spare_team_ = MakeTeam(target_, "Shared spare team", {});
    // Both objects get the same three shares, because the matrix runs one table of share requests
    // against each of them.
    for (const std::string& prefix : {L(""), Ns("")}) {
      ASSERT_EQ(Call(owner_.account, "PUT", prefix + "/users", UserShare(victim_write_.id, 1)).status, 201);
      ASSERT_EQ(Call(owner_.account, "PUT", prefix + "/users", UserShare(victim_admin_.id, 2)).status, 201);
      ASSERT_EQ(Call(owner_.account, "PUT", prefix + "/teams", TeamShare(shared_spare_team_, 0)).status, 201);
    }
    // RestoreObjects needs this to write the list row again with its real owner. With another
    // owner_id the list owner would lose the admin level that the matrix expects of him.
    list_owner_id_ = list_owner.id;
  }
  static void TearDownTestSuite() {
    StopServer();
    // The vector is static and outlives the suite. If gtest repeats the tests in one process,
    // SetUpTestSuite would otherwise add a second set of holders and the count of 21 would fail.
    holders_.clear();
  }

  // Returns a copy, since a later push_back may move the vector's elements and leave a reference
  // dangling.
  static Holder Add(const std::string& name, int list_level, int ns_level) {
    Holder h{Seed(name), list_level, ns_level};
    holders_.push_back(h);
    return h;
  }
  // The reference points into holders_ and holds until the next Add. An unknown name throws, which
  // gtest reports as a failure of the running test.
  static const Holder& Named(const std::string& name) {
    for (const Holder& h : holders_)
      if (h.account.name == name) return h;
    throw std::runtime_error("no holder " + name);
  }
  static std::string L(const std::string& rest) { return "/lists/" + S(list_) + rest; }
  static std::string Ns(const std::string& rest) { return "/namespaces/" + S(ns_) + rest; }

  // Puts N and L back after their update or deletion (the share rows stay with both).
  static void RestoreObjects() {
    // Replacing by fixed id works whether the row was changed or deleted, and the share rows refer
    // to the same ids, so they apply again at once. Both rows are written whichever of the two was
    // deleted. Going to the database directly also avoids depending on the routes under test.
    Sql(Db(), "INSERT OR REPLACE INTO namespaces (id, name, description, owner_id, created, updated) VALUES (" +
                  S(ns_) + ", 'The shared namespace', '', " + S(owner_.account.id) +
                  ", 1, 1); "
                  "INSERT OR REPLACE INTO list (id, title, description, owner_id, namespace_id, created, updated) "
                  "VALUES (" +
                  S(list_) + ", 'The shared list', '', " + S(list_owner_id_) + ", " + S(ns_) + ", 1, 1)");
  }

  // Static because SetUpTestSuite has no object to work on and gtest builds a new fixture object
  // for each test.
  static inline std::vector<Holder> holders_;
  static inline Holder owner_;
  static inline Account target_, victim_write_, victim_admin_;
  static inline int64_t ns_ = 0, list_ = 0, list_owner_id_ = 0;
  static inline int64_t list_write_team_ = 0, ns_write_team_ = 0, spare_team_ = 0, shared_spare_team_ = 0;
};

// Tries 34 requests, 8 on the objects and 13 share requests on each of the two, with each of the
// 21 holders. The expected status follows from two numbers, the holder's level on the object that
// counts and the lowest level the request needs.
TEST_F(RightsMatrix, EveryHolderAgainstTheObjectAndShareRoutes) {
  // Three levels with six holders each make 18, and the owner of N, the owner of L and the
  // stranger make 21. Stopping here keeps a half-built set from passing for a full matrix.
  ASSERT_EQ(holders_.size(), 21u);
  // One request with its rule. A permitted request that the next holder could not repeat needs an
  // undo; reads and renames leave it empty.
  struct Op {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    long allowed;                // the status of a permitted request
    bool on_namespace;           // the level that counts: N's, else L's
    int needed;                  // the lowest level that permits it
    std::function<void()> undo;  // puts back what a permitted request changed
  };
  // Captures by value, because the undo runs long after the path and body strings of the loop
  // below are gone. The status of the undo is not looked at here; the counts at the end of the
  // test show whether the rows are back.
  auto owner = [](const char* method, const std::string& path, const std::string& body = "") {
    return [=] { Call(owner_.account, method, path, body); };
  };
  // The level that counts differs even for requests that concern both objects: creating a list is
  // judged by the level on N, so mx_ul2, an admin of L, gets 403. The update of N names owner_ as
  // the owner in its body, so that ownership stays where it is.
  std::vector<Op> ops = {
      {"read list", "GET", L(""), "", 200, false, 0, {}},
      {"update list", "POST", L(""), R"({"title":"Renamed list"})", 200, false, 1, {}},
      {"create task", "PUT", L(""), R"({"text":"A task of the matrix"})", 201, false, 1, {}},
      {"delete list", "DELETE", L(""), "", 200, false, 2, RestoreObjects},
      {"create list in namespace", "PUT", Ns("/lists"), R"({"title":"Another list"})", 201, true, 1, {}},
      {"read namespace", "GET", Ns(""), "", 200, true, 0, {}},
      {"update namespace",
       "POST",
       Ns(""),
       R"({"name":"Renamed namespace","owner":{"id":)" + S(owner_.account.id) + "}}",
       200,
       true,
       2,
       {}},
      {"delete namespace", "DELETE", Ns(""), "", 200, true, 2, RestoreObjects},
  };
  // The share routes of both objects.
  for (bool on_ns : {false, true}) {
    const std::string at = on_ns ? Ns("") : L("");
    const std::string w = S(victim_write_.id), a = S(victim_admin_.id), t = S(target_.id);
    // Each object has its own team at write level, so the team whose share is changed must be
    // picked to match the path.
    const std::string shared_team = S(on_ns ? ns_write_team_ : list_write_team_);
    // For user shares, admin is needed as soon as the old or the new level is admin, and write is
    // enough otherwise. Lowering 1 to 0 thus needs 1, but lowering 2 to 1 needs 2. Team shares
    // need admin even when the level given is only read.
    const std::vector<Op> share_ops = {
        {"list user shares", "GET", at + "/users", "", 200, on_ns, 0, {}},
        {"grant read", "PUT", at + "/users", UserShare(target_.id, 0), 201, on_ns, 1,
         owner("DELETE", at + "/users/" + t)},
        {"grant write", "PUT", at + "/users", UserShare(target_.id, 1), 201, on_ns, 1,
         owner("DELETE", at + "/users/" + t)},
        {"grant admin", "PUT", at + "/users", UserShare(target_.id, 2), 201, on_ns, 2,
         owner("DELETE", at + "/users/" + t)},
        {"lower a write share", "POST", at + "/users/" + w, Level(0), 200, on_ns, 1,
         owner("POST", at + "/users/" + w, Level(1))},
        {"raise a write share to admin", "POST", at + "/users/" + w, Level(2), 200, on_ns, 2,
         owner("POST", at + "/users/" + w, Level(1))},
        {"lower an admin share", "POST", at + "/users/" + a, Level(1), 200, on_ns, 2,
         owner("POST", at + "/users/" + a, Level(2))},
        {"remove a write share", "DELETE", at + "/users/" + w, "", 200, on_ns, 1,
         owner("PUT", at + "/users", UserShare(victim_write_.id, 1))},
        {"remove an admin share", "DELETE", at + "/users/" + a, "", 200, on_ns, 2,
         owner("PUT", at + "/users", UserShare(victim_admin_.id, 2))},
        {"list team shares", "GET", at + "/teams", "", 200, on_ns, 0, {}},
        {"share with a team", "PUT", at + "/teams", TeamShare(spare_team_, 0), 201, on_ns, 2,
         owner("DELETE", at + "/teams/" + S(spare_team_))},
        {"change a team share", "POST", at + "/teams/" + shared_team, Level(2), 200, on_ns, 2,
         owner("POST", at + "/teams/" + shared_team, Level(1))},
        {"remove a team share", "DELETE", at + "/teams/" + S(shared_spare_team_), "", 200, on_ns, 2,
         owner("PUT", at + "/teams", TeamShare(shared_spare_team_, 0))},
    };
    for (const Op& op : share_ops) ops.push_back(op);
  }

  // All holders try one request before the next one starts. Since each change is undone at once,
  // every holder meets the same state, whatever those before him were allowed to do.
  for (const Op& op : ops) {
    for (const Holder& h : holders_) {
      const int level = op.on_namespace ? h.ns_level : h.list_level;
      // For example, mx_ul1 has 1 on L and -1 on N. "grant write" needs 1, so he gets 201 on L and
      // 403 on N. The stranger has -1 on both and fails even where 0 is needed.
      const long want = level >= op.needed ? op.allowed : 403;
      Response r = Call(h.account, op.method, op.path, op.body);
      EXPECT_EQ(r.status, want) << op.name << (op.on_namespace ? " of N" : " of L") << " by " << h.account.name << ": "
                                << r.body;
      // Goes by the status received, not the one expected. A request that got through against the
      // rule is undone too, and a refused one is left alone, so one failure does not spoil the
      // results of later holders.
      if (r.status == op.allowed && op.undo) op.undo();
    }
  }
  // Every undo came through: the victims hold their levels again.
  const std::string right = "\"right\"";
  // The column name is quoted because RIGHT is an SQL keyword. The three counts sample an admin
  // share, a write share and a grant that had to be taken back.
  EXPECT_EQ(Count("users_list", "user_id = " + S(victim_admin_.id) + " AND " + right + " = 2"), 1);
  EXPECT_EQ(Count("users_namespace", "user_id = " + S(victim_write_.id) + " AND " + right + " = 1"), 1);
  EXPECT_EQ(Count("users_list", "user_id = " + S(target_.id)), 0);
  // Refusals come from the checks alone: no error was logged on the way.
  EXPECT_EQ(server_->Stderr().find("Error occurred during"), std::string::npos) << server_->Stderr();
}

// Uses the same server and records as the matrix and gives the target's share back at the end, so
// the two tests can run in either order.
TEST_F(RightsMatrix, AWriteHolderCannotRaiseHisOwnShare) {
  for (bool on_ns : {false, true}) {
    // The 1 in both names is the write level. The holder on N comes by his right through a share
    // of N, the one on L through a share of L.
    const Holder& h = Named(on_ns ? "mx_un1" : "mx_ul1");
    const std::string at = on_ns ? Ns("") : L("");
    const std::string table = on_ns ? "users_namespace" : "users_list";
    Response raise = Call(h.account, "POST", at + "/users/" + S(h.account.id), Level(2));
    EXPECT_EQ(raise.status, 403) << raise.body;
    EXPECT_EQ(raise.body, R"({"message":"Forbidden"})");
    // Nor by a second account of his: granting admin is refused as well.
    EXPECT_EQ(Call(h.account, "PUT", at + "/users", UserShare(target_.id, 2)).status, 403);
    // The refusal must also leave the stored row at 1, which the status alone does not show.
    EXPECT_EQ(Count(table, "user_id = " + S(h.account.id) + " AND \"right\" = 1"), 1) << table;
    // The request has to be one that needs admin. A write holder may rename the list, so for L the
    // deletion is tried, while for N the renaming already needs admin.
    EXPECT_EQ(Call(h.account, on_ns ? "POST" : "DELETE", at, on_ns ? R"({"name":"Taken namespace"})" : "").status, 403);
    // What he holds he may still hand on.
    ASSERT_EQ(Call(h.account, "PUT", at + "/users", UserShare(target_.id, 1)).status, 201);
    // The share just handed on gives the second account write, and it cannot lift itself to admin
    // either.
    EXPECT_EQ(Call(target_, "POST", at + "/users/" + S(target_.id), Level(2)).status, 403);
    // Clears the grant again, for which write is enough as the share is below admin. A row left
    // behind would upset the grants to the same target in the matrix.
    EXPECT_EQ(Call(h.account, "DELETE", at + "/users/" + S(target_.id)).status, 200);
  }
}

// The refusals of the share routes, each code with its status once, and the answers that
// the routes give for the edge cases.
class ShareRoutes : public SharesApi {
 protected:
  // Each test gets its own server and records, so the tests can count whole tables and delete the
  // list without regard to one another.
  void SetUp() override {
    // Two rows a page, so that three shares are enough to fill one page and start a second.
    StartServer({{"ORBISCA_SERVICE_PAGECOUNT", "2"}});
    owner_ = Seed("sr_owner");
    other_ = Seed("sr_other");
    stranger_ = Seed("sr_stranger");
    ns_ = Made(Call(owner_, "PUT", "/namespaces", R"({"name":"Route namespace"})"));
    list_ = Made(Call(owner_, "PUT", "/namespaces/" + S(ns_) + "/lists", R"({"title":"Route list"})"));
    // Has two members, the owner as its creator and other_. The second team gets no share of
    // either object in any test, so it can stand for a team without access.
    team_ = MakeTeam(owner_, "Route team", {other_.id});
    other_team_ = MakeTeam(owner_, "Unshared team", {});
  }
  void TearDown() override { StopServer(); }
  std::string L(const std::string& rest = "") const { return "/lists/" + S(list_) + rest; }
  std::string Ns(const std::string& rest = "") const { return "/namespaces/" + S(ns_) + rest; }

  Account owner_, other_, stranger_;
  int64_t ns_ = 0, list_ = 0, team_ = 0, other_team_ = 0;
};

// The bodies are compared as whole strings, so the order of the keys and the absence of further
// fields are part of the check.
TEST_F(ShareRoutes, RefusalsAnswerTheirCodeAndStatus) {
  // This share and the next give the "team shared twice" case something to collide with, and the
  // counts at the end a known start.
  ASSERT_EQ(Call(owner_, "PUT", L("/users"), UserShare(other_.id, 0)).status, 201);
  ASSERT_EQ(Call(owner_, "PUT", L("/teams"), TeamShare(team_, 0)).status, 201);
  // Larger than either id by at least 1000, so the one number can stand for a missing list and a
  // missing namespace.
  const int64_t missing = list_ + ns_ + 1000;
  // Length is checked before value: 100 has three characters and fails with 2002, while 3 and -1
  // fit into two and reach the check of the right itself. Granting on a missing list answers 403,
  // but listing its shares answers 404. The raw string with the delimiter j needs it, because its
  // text contains a bracket followed by a quote, which would end a plain one.
  struct Case {
    const char* what;
    const Account* who;
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"user level 3", &owner_, "PUT", L("/users"), UserShare(stranger_.id, 3), 400,
       R"({"code":7001,"message":"The user right is invalid."})"},
      {"user level of three characters", &owner_, "PUT", L("/users"), UserShare(stranger_.id, 100), 400,
       R"j({"code":2002,"message":"Invalid Data","invalid_fields":["right: 100 does not validate as length(0|2)"]})j"},
      {"no user named", &owner_, "PUT", L("/users"), Level(0), 404,
       R"({"code":1005,"message":"The user does not exist."})"},
      {"list shared with its owner", &owner_, "PUT", L("/users"), UserShare(owner_.id, 1), 409,
       R"({"code":7002,"message":"This user already has access to this list."})"},
      {"namespace shared with its owner", &owner_, "PUT", Ns("/users"), UserShare(owner_.id, 1), 409,
       R"({"code":5011,"message":"This user already has access to this namespace."})"},
      {"share of a missing list", &owner_, "PUT", "/lists/" + S(missing) + "/users", UserShare(stranger_.id, 0), 403,
       R"({"message":"Forbidden"})"},
      {"user shares of a missing list", &owner_, "GET", "/lists/" + S(missing) + "/users", "", 404,
       R"({"code":3001,"message":"This list does not exist."})"},
      {"user shares of an unreadable list", &stranger_, "GET", L("/users"), "", 403,
       R"({"code":3004,"message":"You need to have read access to this list."})"},
      {"user shares of a missing namespace", &owner_, "GET", "/namespaces/" + S(missing) + "/users", "", 404,
       R"({"code":5001,"message":"Namespace not found."})"},
      {"user shares of an unreadable namespace", &stranger_, "GET", Ns("/users"), "", 403,
       R"({"code":5009,"message":"You need to have namespace read access to do this."})"},
      {"remove a list share nobody has", &owner_, "DELETE", L("/users/" + S(stranger_.id)), "", 403,
       R"({"code":7003,"message":"This user does not have access to the list."})"},
      {"remove a namespace share nobody has", &owner_, "DELETE", Ns("/users/" + S(stranger_.id)), "", 403,
       R"({"code":5003,"message":"This user does not have access to the namespace."})"},
      {"team level -1", &owner_, "PUT", L("/teams"), TeamShare(other_team_, -1), 400,
       R"({"code":6003,"message":"The team right is invalid."})"},
      {"no team named", &owner_, "PUT", L("/teams"), Level(0), 404,
       R"({"code":6002,"message":"This team does not exist."})"},
      {"team shared twice", &owner_, "PUT", L("/teams"), TeamShare(team_, 2), 409,
       R"({"code":6004,"message":"This team already has access."})"},
      {"remove a list team share nobody has", &owner_, "DELETE", L("/teams/" + S(other_team_)), "", 403,
       R"({"code":6007,"message":"This team does not have access to the list."})"},
      {"remove a namespace team share nobody has", &owner_, "DELETE", Ns("/teams/" + S(other_team_)), "", 403,
       R"({"code":5010,"message":"You need to have access to this namespace to do this."})"},
  };
  for (const auto& c : cases) {
    Response r = Call(*c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  // Just the two shares made at the start remain, so no refused request stored a row before it was
  // turned down.
  EXPECT_EQ(Count("users_list", "1=1"), 1);
  EXPECT_EQ(Count("users_namespace", "1=1"), 0);
  EXPECT_EQ(Count("team_list", "1=1"), 1);
}

// Only direct shares appear among the users. The owner has access by owning the list and through
// the team, yet the listing is expected to hold exactly the three accounts shared with here.
TEST_F(ShareRoutes, ListingsShowTheHoldersWithTheirLevels) {
  const Account extra = Seed("sr_extra");
  ASSERT_EQ(Call(owner_, "PUT", L("/users"), UserShare(other_.id, 2)).status, 201);
  ASSERT_EQ(Call(owner_, "PUT", L("/users"), UserShare(stranger_.id, 0)).status, 201);
  ASSERT_EQ(Call(owner_, "PUT", L("/users"), UserShare(extra.id, 1)).status, 201);
  ASSERT_EQ(Call(owner_, "PUT", L("/teams"), TeamShare(team_, 1)).status, 201);

  // Read right suffices to list them; two rows a page.
  Response page1 = Call(stranger_, "GET", L("/users"));
  ASSERT_EQ(page1.status, 200) << page1.body;
  std::map<int64_t, int> levels;
  // Three holders at two a page make a page of two and a page of one. The rows are gathered by
  // user id, so the check does not depend on their order.
  for (int page = 1; page <= 2; ++page) {
    Response r = Call(stranger_, "GET", L("/users?page=" + S(page)));
    for (const auto& row : Json::parse(r.body)) {
      std::set<std::string> keys;
      for (const auto& [k, v] : row.items()) keys.insert(k);
      // The set must match exactly, so an extra field such as a password would fail the test just
      // as a missing one would.
      EXPECT_EQ(keys, (std::set<std::string>{"id", "username", "email", "created", "updated", "right"}));
      levels[row.at("id").get<int64_t>()] = row.at("right").get<int>();
    }
  }
  EXPECT_EQ(levels, (std::map<int64_t, int>{{other_.id, 2}, {stranger_.id, 0}, {extra.id, 1}}));
  // A page past the end is an empty array, not null and not an error.
  EXPECT_EQ(Call(stranger_, "GET", L("/users?page=3")).body, "[]");
  // The search text matches inside the name: "extra" finds "sr_extra" and none of the other two
  // holders.
  Response found = Call(owner_, "GET", L("/users?s=extra"));
  ASSERT_EQ(Json::parse(found.body).size(), 1u);
  EXPECT_EQ(Json::parse(found.body).at(0).at("username"), "sr_extra");

  Response teams = Call(owner_, "GET", L("/teams"));
  ASSERT_EQ(teams.status, 200) << teams.body;
  Json row = Json::parse(teams.body).at(0);
  // A vector this time, so the order of the keys is checked too. That works because Json keeps the
  // order in which they were sent.
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "created_by", "members", "created", "updated",
                                            "right"}));
  // The id is the team's own, not that of the share row.
  EXPECT_EQ(row.at("id"), team_);
  EXPECT_EQ(row.at("right"), 1);
  EXPECT_EQ(row.at("created_by").at("id"), owner_.id);
  EXPECT_EQ(row.at("members").size(), 2u);
  // Shares of the list do not show on its namespace, which has none of its own here.
  EXPECT_EQ(Call(owner_, "GET", Ns("/teams")).body, "[]");
  EXPECT_EQ(Call(owner_, "GET", Ns("/users")).body, "[]");
}

TEST_F(ShareRoutes, AnswersCarryTheRowsIDsAndTheNewLevel) {
  // A namespace share takes a new id whatever the body says; an update answers the path's.
  Response made = Call(owner_, "PUT", Ns("/users"), Json{{"id", 4242}, {"user_id", other_.id}, {"right", 0}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  // The id in the answer is that of the share row, as the count below confirms by finding it
  // together with the user.
  const int64_t row = Json::parse(made.body).at("id").get<int64_t>();
  EXPECT_NE(row, 4242);
  EXPECT_EQ(Count("users_namespace", "id = " + S(row) + " AND user_id = " + S(other_.id)), 1);
  Response changed = Call(owner_, "POST", Ns("/users/" + S(other_.id)), Level(1));
  ASSERT_EQ(changed.status, 200) << changed.body;
  // After an update the id is the namespace's from the path, so a client cannot take it for the
  // row's id as it can after a creation.
  EXPECT_EQ(Json::parse(changed.body).at("id"), ns_);
  EXPECT_EQ(Json::parse(changed.body).at("right"), 1);
  EXPECT_EQ(Count("users_namespace", "user_id = " + S(other_.id) + " AND \"right\" = 1"), 1);

  // A list share and a team share keep a body id.
  ASSERT_EQ(Call(owner_, "PUT", L("/users"), Json{{"id", 4242}, {"user_id", other_.id}, {"right", 0}}.dump()).status,
            201);
  EXPECT_EQ(Count("users_list", "id = 4242"), 1);
  ASSERT_EQ(Call(owner_, "PUT", L("/teams"), Json{{"id", 4343}, {"team_id", team_}, {"right", 0}}.dump()).status, 201);
  EXPECT_EQ(Count("team_list", "id = 4343"), 1);

  // Updating a pair without a share answers the record and stores nothing.
  Response none = Call(owner_, "POST", L("/users/" + S(stranger_.id)), Level(2));
  // Answers 200 even though there was nothing to update, so only the count shows that no share
  // came into being. Removing a missing share is refused with 403 instead.
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Count("users_list", "user_id = " + S(stranger_.id)), 0);
  Response none_team = Call(owner_, "POST", Ns("/teams/" + S(other_team_)), Level(2));
  EXPECT_EQ(none_team.status, 200) << none_team.body;
  EXPECT_EQ(Count("team_namespaces", "1=1"), 0);

  // The members of a shared team hold its level.
  EXPECT_EQ(Call(other_, "DELETE", L("")).status, 403);
  // Until now other_ has write through N and read on the list, both directly and by the team, and
  // deletion needs admin. Raising the team alone is enough, so the highest of his levels counts.
  // The deletion comes last because it removes the list.
  ASSERT_EQ(Call(owner_, "POST", L("/teams/" + S(team_)), Level(2)).status, 200);
  EXPECT_EQ(Call(other_, "DELETE", L("")).status, 200);
}

}  // namespace
}  // namespace orbisca::testing
