/*
 * Runs the rights checks of List and Namespace on stored records and compares their answers with
 * an expected level kept for each user. SetUp registers users through Add, which files them in
 * holders_ with the level they should reach on L and on N, and then stores the shares that give
 * it. The first test walks that table. The later ones cover the owners, the number of statements a
 * check costs, the log lines for missing records, and the answers after a share table has been
 * dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "models/list.h"
#include "models/model_test_env.h"
#include "models/namespace.h"

namespace orbisca::models::testing {
namespace {

// Lies below the lowest level, 0 for read, so that a comparison such as list_level >= 0 is false
// for a user who should hold nothing.
constexpr int64_t kNone = -1;

// A namespace N with a list L that someone else than N's owner made there, every kind of
// share at every level, and a neighbourhood (N2, L2) that its own shares must not leak from.
class RightsTest : public ModelTest {
 protected:
  // The order matters: a user must be added before id() can find him, and the namespace must exist
  // before the list made in it.
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or a fatal failure in the base's SetUp only ends that function, so it has to be asked
    // for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Add("namespace owner", 2, 2);
    ns_ = AddNamespace(id("namespace owner"), "Shared namespace");
    // Owning a list gives nothing on the namespace around it, hence kNone for N.
    Add("list owner", 2, kNone);
    list_ = AddList(id("list owner"), ns_, "Shared list");

    Add("stranger", kNone, kNone);
    ns2_ = AddNamespace(id("stranger"), "Strangers namespace");
    list2_ = AddList(id("stranger"), ns2_);

    // The index is the level as it is stored in Right: 0 read, 1 write, 2 admin.
    const char* level_names[] = {"read", "write", "admin"};
    for (int64_t level = 0; level <= 2; ++level) {
      const std::string lv = level_names[level];
      ListUser lu;
      // A share of the list stays on the list, while the namespace share below counts for N and
      // also for L inside it.
      lu.UserID = Add("list user share " + lv, level, kNone);
      lu.ListID = list_;
      lu.Right = level;
      Store(lu);
      NamespaceUser nu;
      nu.UserID = Add("namespace user share " + lv, level, level);
      nu.NamespaceID = ns_;
      nu.Right = level;
      Store(nu);

      TeamList tl;
      // The team's admin is expected to get no more than its plain member: the share's level
      // decides, not the Admin flag of the membership.
      tl.TeamID = AddTeam({Add("list team member " + lv, level, kNone)}, {Add("list team admin " + lv, level, kNone)});
      tl.ListID = list_;
      tl.Right = level;
      Store(tl);
      TeamNamespace tn;
      tn.TeamID = AddTeam({Add("namespace team member " + lv, level, level)},
                          {Add("namespace team admin " + lv, level, level)});
      tn.NamespaceID = ns_;
      tn.Right = level;
      Store(tn);
    }

    // Admin everywhere but on L and N.
    const int64_t elsewhere = Add("admin elsewhere", kNone, kNone);
    // This user holds the admin level through all four kinds of share, but on L2 and N2. A query
    // that did not tie the share to the asked record would let him through on L or N.
    ListUser lu;
    lu.UserID = elsewhere;
    lu.ListID = list2_;
    lu.Right = UserRightAdmin;
    Store(lu);
    NamespaceUser nu;
    nu.UserID = elsewhere;
    nu.NamespaceID = ns2_;
    nu.Right = UserRightAdmin;
    Store(nu);
    // One team carries both the list share and the namespace share.
    const int64_t team = AddTeam({elsewhere}, {});
    TeamList tl;
    tl.TeamID = team;
    tl.ListID = list2_;
    tl.Right = TeamRightAdmin;
    Store(tl);
    TeamNamespace tn;
    tn.TeamID = team;
    tn.NamespaceID = ns2_;
    tn.Right = TeamRightAdmin;
    Store(tn);
  }

  struct Holder {
    int64_t id;
    int64_t list_level;  // expected level on L, kNone for nothing
    int64_t ns_level;    // expected level on N
  };

  // The name is the key of holders_. A name used twice would replace the earlier entry, which the
  // size test in the first test would notice.
  int64_t Add(const std::string& name, int64_t list_level, int64_t ns_level) {
    const int64_t uid = AddUser(name);
    holders_[name] = {uid, list_level, ns_level};
    return uid;
  }
  // The name must have been added before: at() throws on an unknown one.
  int64_t id(const std::string& name) { return holders_.at(name).id; }
  // At least one of the two lists must hold an id, because the creator is the first member or,
  // without members, the first admin.
  int64_t AddTeam(std::vector<int64_t> members, std::vector<int64_t> admins) {
    Team t;
    t.Name = "A team";
    t.CreatedByID = members.empty() ? admins.front() : members.front();
    const int64_t team = Store(t);
    // The first pass stores the members, the second the admins. Both need the team's id, so the
    // team is stored first.
    for (bool admin : {false, true}) {
      for (int64_t uid : admin ? admins : members) {
        TeamMember m;
        m.TeamID = team;
        m.UserID = uid;
        m.Admin = admin;
        Store(m);
      }
    }
    return team;
  }
  // The id is enough, since the checks read nothing else of the user.
  User Actor(int64_t uid) {
    User u;
    u.ID = uid;
    return u;
  }
  // Loads the record because List::IsAdmin compares OwnerID and the queries use NamespaceID, which
  // a List holding only an id would lack.
  List StoredList(int64_t lid) {
    List l;
    l.ID = lid;
    Error err = GetSimpleByID(l);
    EXPECT_FALSE(err) << err.Text();
    return l;
  }
  // Namespace::IsAdmin compares Owner.ID first, so the owner has to be loaded as well.
  Namespace StoredNamespace(int64_t nid) {
    auto [n, err] = GetNamespaceByID(nid);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  std::map<std::string, Holder> holders_;
  int64_t ns_ = 0, list_ = 0, ns2_ = 0, list2_ = 0;
};

TEST_P(RightsTest, EveryHolderPassesTheChecksOfItsLevel) {
  // Three owners, six users at each of three levels and the admin elsewhere: 3 + 18 + 1 = 22.
  ASSERT_EQ(holders_.size(), 22u);
  for (const auto& [name, h] : holders_) {
    SCOPED_TRACE(name);
    const User u = Actor(h.id);
    List l = StoredList(list_);
    // A level passes its own check and the lower ones: "list user share write" has level 1, so
    // IsAdmin is false while CanWrite and CanRead are true.
    EXPECT_EQ(l.IsAdmin(u), h.list_level >= 2) << "List.IsAdmin";
    EXPECT_EQ(l.CanWrite(u), h.list_level >= 1) << "List.CanWrite";
    EXPECT_EQ(l.CanRead(u), h.list_level >= 0) << "List.CanRead";

    // As the handler binds them: only the id, or only the namespace.
    List by_id;
    by_id.ID = list_;
    by_id.Title = "request title";
    EXPECT_EQ(by_id.CanUpdate(u), h.list_level >= 1) << "List.CanUpdate";
    // The stored title must not have replaced the request's one during the check.
    EXPECT_EQ(by_id.Title, "request title");
    EXPECT_EQ(by_id.CanDelete(u), h.list_level >= 2) << "List.CanDelete";
    List in_ns;
    in_ns.NamespaceID = ns_;
    // Creating a list asks for write right on the namespace, so "list owner", at 2 on L but with
    // nothing on N, is refused.
    EXPECT_EQ(in_ns.CanCreate(u), h.ns_level >= 1) << "List.CanCreate";

    Namespace n = StoredNamespace(ns_);
    EXPECT_EQ(n.IsAdmin(u), h.ns_level >= 2) << "Namespace.IsAdmin";
    EXPECT_EQ(n.CanWrite(u), h.ns_level >= 1) << "Namespace.CanWrite";
    EXPECT_EQ(n.CanRead(u), h.ns_level >= 0) << "Namespace.CanRead";
    Namespace ns_by_id;
    ns_by_id.ID = ns_;
    // Changing a namespace takes the admin level, where changing a list takes only write.
    EXPECT_EQ(ns_by_id.CanUpdate(u), h.ns_level >= 2) << "Namespace.CanUpdate";
    EXPECT_EQ(ns_by_id.CanDelete(u), h.ns_level >= 2) << "Namespace.CanDelete";
    EXPECT_TRUE(Namespace().CanCreate(u));
  }
  // A plain refusal is an answer and not an error, so even the users without rights leave no log
  // line.
  EXPECT_TRUE(Log().empty()) << Log().front();
}

TEST_P(RightsTest, OwnersHoldEveryLevelOnTheirOwnRecordsOnly) {
  // The stranger owns N2 and L2 and holds everything there, nothing on N and L (above).
  const User stranger = Actor(id("stranger"));
  List l2 = StoredList(list2_);
  EXPECT_TRUE(l2.IsAdmin(stranger));
  Namespace n2 = StoredNamespace(ns2_);
  EXPECT_TRUE(n2.IsAdmin(stranger));
  // N's owner may delete a list that another user made in N.
  List by_id;
  by_id.ID = list_;
  // This yes comes from the namespace's owner_id in checkListUserRight, as OwnerID of the list is
  // another user's.
  EXPECT_TRUE(by_id.CanDelete(Actor(id("namespace owner"))));
}

TEST_P(RightsTest, ChainsStopAtTheFirstYes) {
  const User owner = Actor(id("list owner"));
  const User stranger = Actor(id("stranger"));
  // Both records are loaded before the counting starts, so the counts hold only the queries of the
  // checks.
  List l = StoredList(list_);
  Namespace n = StoredNamespace(ns_);
  struct Case {
    std::string what;
    std::function<bool()> check;
    bool answer;
    uint64_t statements;
  };
  // Each level that says no costs two statements, one for user shares and one for team shares, so
  // a refused CanRead costs 6. An owner is recognised from the loaded record at no cost. The read
  // share is found by the fifth query, after two for admin and two for write, and the team query
  // for read is not run.
  const std::vector<Case> cases = {
      {"list owner IsAdmin", [&] { return l.CanRead(owner); }, true, 0},
      {"refused List.IsAdmin", [&] { return l.IsAdmin(stranger); }, false, 2},
      {"refused List.CanWrite", [&] { return l.CanWrite(stranger); }, false, 4},
      {"refused List.CanRead", [&] { return l.CanRead(stranger); }, false, 6},
      {"namespace owner", [&] { return n.CanRead(Actor(id("namespace owner"))); }, true, 0},
      {"refused Namespace.CanRead", [&] { return n.CanRead(stranger); }, false, 6},
      {"read share on the namespace", [&] { return n.CanRead(Actor(id("namespace user share read"))); }, true, 5},
  };
  for (const Case& c : cases) {
    const uint64_t before = Statements();
    EXPECT_EQ(c.check(), c.answer) << c.what;
    EXPECT_EQ(Statements() - before, c.statements) << c.what;
  }
}

TEST_P(RightsTest, MissingRecordsAreLoggedAndRefused) {
  // This user owns N, so the refusals come from the missing records and not from a lack of rights
  // in general.
  const User owner = Actor(id("namespace owner"));
  List l;
  l.ID = 999;
  EXPECT_FALSE(l.CanUpdate(owner));
  EXPECT_FALSE(l.CanDelete(owner));
  Namespace n;
  n.ID = 999;
  EXPECT_FALSE(n.CanUpdate(owner));
  EXPECT_FALSE(n.CanDelete(owner));
  List in_missing;
  in_missing.NamespaceID = 999;
  EXPECT_FALSE(in_missing.CanCreate(owner));
  // A list that names no namespace is refused in the same way.
  List in_none;
  EXPECT_FALSE(in_none.CanCreate(owner));

  const std::vector<std::string> log = Log();
  // Must stop the test on a mismatch, because the loop below reads log[0] to log[3].
  ASSERT_EQ(log.size(), 4u);  // CanCreate ignores the error of its lookup
  const char* texts[] = {
      "Error occurred during CanUpdate for List: List does not exist [ID: 0]",
      "Error occurred during CanDelete for List: List does not exist [ID: 0]",
      "Error occurred during CanUpdate for Namespace: Namespace does not exist [ID: 999]",
      "Error occurred during CanDelete for Namespace: Namespace does not exist [ID: 999]",
  };
  // The lines are compared in the order of the four calls above.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(log[i].find(std::string(" ▶ ERRO ")), std::string::npos) << log[i];
    EXPECT_NE(log[i].find(texts[i]), std::string::npos) << log[i];
  }
}

TEST_P(RightsTest, AFailingShareQueryCountsAsNoAndTheChainGoesOn) {
  // Without the user-share tables only the team paths can answer.
  Exec("DROP TABLE users_list");
  Exec("DROP TABLE users_namespace");
  List l = StoredList(list_);
  // The user query fails and counts as no, and the team query after it still finds the share.
  EXPECT_TRUE(l.IsAdmin(Actor(id("list team member admin"))));
  // His only share was in a dropped table, so nothing is left to say yes.
  EXPECT_FALSE(l.CanRead(Actor(id("list user share admin"))));
  Namespace n = StoredNamespace(ns_);
  EXPECT_TRUE(n.IsAdmin(Actor(id("namespace team admin admin"))));
  EXPECT_TRUE(Logged("Error occurred during checkListUserRight for List: "));
  // The line is matched at its start text and its end, leaving out the database's error text
  // between them. The 2 is the admin level, the first one asked.
  bool user_rights_line = false;
  for (const std::string& line : Log())
    if (line.find("Error occurred during checkUserRights for Namespace: ") != std::string::npos &&
        line.ends_with(", UserRight: 2"))
      user_rights_line = true;
  EXPECT_TRUE(user_rights_line) << ::testing::PrintToString(Log());
}

TEST_P(RightsTest, AFailingTeamQueryCountsAsNo) {
  // Both team queries join this table, so they fail for lists and namespaces alike.
  Exec("DROP TABLE team_members");
  List l = StoredList(list_);
  // The failing team queries for admin and write do not end the chain, which reaches the user
  // share at read.
  EXPECT_TRUE(l.CanRead(Actor(id("list user share read"))));
  EXPECT_FALSE(l.CanRead(Actor(id("list team member admin"))));
  Namespace n = StoredNamespace(ns_);
  EXPECT_TRUE(n.CanRead(Actor(id("namespace user share read"))));
  EXPECT_TRUE(Logged("Error occurred during checkListTeamRight for List: "));
  // Only 2 and 1 are looked for: the user share answers at read before the team query of level 0
  // would run.
  for (const char* level : {", TeamRight: 2", ", TeamRight: 1"}) {
    bool found = false;
    for (const std::string& line : Log())
      if (line.find("Error occurred during checkTeamRights for Namespace: ") != std::string::npos &&
          line.ends_with(level))
        found = true;
    EXPECT_TRUE(found) << level << " in " << ::testing::PrintToString(Log());
  }
}

ORBISCA_MODEL_TEST_BACKENDS(RightsTest);

}  // namespace
}  // namespace orbisca::models::testing
