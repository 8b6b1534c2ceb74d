/*
 * Exercises teams and their memberships against a database, with the suite instantiated for the
 * test backends by the macro at the end. The fixture stores three accounts, and the tests then
 * build teams and members through the operations under test, so the rows they inspect are the ones
 * real callers would get. Store and Exec make the states that those operations do not reach, such
 * as shares, deleted accounts or a dropped table. Outcomes are compared in the returned record or
 * error and, where rows matter, in the tables through Count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "models/errors.h"
#include "models/model_test_env.h"
#include "models/team.h"

namespace orbisca::models::testing {
namespace {

// The accounts are in the database before a test body starts, but no team is, so a Count over
// teams starts at zero. A team from MakeTeam already has one membership, its creator's; expected
// counts include it.
class TeamTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // A skip or fatal failure inside the base SetUp leaves only that function, so it has to be
    // tested here before accounts are written to a database that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = Actor(AddUser("alice"), "alice");
    bob_ = Actor(AddUser("bobby"), "bobby");
    carol_ = Actor(AddUser("carol"), "carol");
  }

  // Builds the acting user from known values without reading the row back; fields other than these
  // three keep their defaults. The account behind bob_ is named "bobby".
  static User Actor(int64_t id, const std::string& name) {
    User u;
    u.ID = id;
    u.Username = name;
    u.Email = name + "@example.com";
    return u;
  }
  // A team made by Create, as the route makes it.
  int64_t MakeTeam(const User& creator, const std::string& name = "Operators") {
    // The check after Create is an EXPECT because the fatal ASSERT macros cannot be used in a
    // function that returns a value. After a failure the test goes on with whatever ID the record
    // holds.
    Team t;
    t.Name = name;
    t.Description = "about " + name;
    Error err = t.Create(creator);
    EXPECT_FALSE(err) << err.Text();
    return t.ID;
  }
  // alice_ acts even for teams she does not belong to: TeamMember::Create itself asks for no admin
  // right, that is the task of CanCreate. The ASSERT ends only this helper, not the calling test.
  void AddMember(int64_t team, const User& u, bool admin = false) {
    TeamMember m;
    m.TeamID = team;
    m.UserID = u.ID;
    m.Admin = admin;
    Error err = m.Create(alice_);
    ASSERT_FALSE(err) << err.Text();
  }
  // Tells two kinds of emptiness apart. A listing without teams still holds an empty vector; a
  // missing optional would be a null answer and fails the check. The second test of rows keeps a
  // failed expectation from dereferencing nothing.
  std::vector<int64_t> TeamIDs(const Result<Listing>& r) {
    EXPECT_FALSE(r.err) << r.err.Text();
    const auto* rows = r.value.As<Team>();
    EXPECT_TRUE(rows && rows->has_value()) << "a team listing is never null";
    std::vector<int64_t> ids;
    if (rows && rows->has_value())
      for (const Team& t : **rows) ids.push_back(t.ID);
    return ids;
  }

  User alice_, bob_, carol_;
};

TEST_P(TeamTest, CreateMakesTheCreatorAnAdminMember) {
  Team t;
  t.Name = "Operators";
  ASSERT_NO_ERR(t.Create(alice_));
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.CreatedByID, alice_.ID);
  EXPECT_EQ(t.CreatedBy.Username, "alice");
  EXPECT_FALSE(t.Members.has_value()) << "the answer of Create has no members";
  EXPECT_GT(t.Created, 0);

  // Members are absent from the answer of Create, so the creator's membership can only be seen by
  // loading the team again.
  auto [stored, err] = GetTeamByID(t.ID);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(stored.Name, "Operators");
  EXPECT_EQ(stored.CreatedBy.ID, alice_.ID);
  EXPECT_EQ(stored.CreatedBy.Email, "alice@example.com");
  ASSERT_TRUE(stored.Members.has_value());
  ASSERT_EQ(stored.Members->size(), 1u);
  EXPECT_EQ((*stored.Members)[0].User.ID, alice_.ID);
  EXPECT_EQ((*stored.Members)[0].User.Username, "alice");
  EXPECT_TRUE((*stored.Members)[0].Admin);
}

TEST_P(TeamTest, MembersCarryTheirAccountsAndFlags) {
  const int64_t team = MakeTeam(alice_);
  AddMember(team, bob_);
  AddMember(team, carol_, true);
  // Membership ids differ from account ids, so a wrong "id" column would show.
  Exec("UPDATE team_members SET created = 7 WHERE user_id = " + std::to_string(bob_.ID));
  auto [t, err] = GetTeamByID(team);
  ASSERT_NO_ERR(err);
  ASSERT_TRUE(t.Members.has_value());
  // Keyed by account identifier, so the comparison below does not depend on the order in which
  // members are loaded.
  std::map<int64_t, bool> admin;
  for (const TeamUser& m : *t.Members) {
    admin[m.User.ID] = m.Admin;
    EXPECT_NE(m.User.Created, 7) << "the account's time stamps, not the membership's";
    EXPECT_FALSE(m.User.Username.empty());
  }
  EXPECT_EQ(admin, (std::map<int64_t, bool>{{alice_.ID, true}, {bob_.ID, false}, {carol_.ID, true}}));
}

// Identifiers below 1 must be refused without a query, while team + 100 is plausible and needs
// one. The statement counter tells the two paths apart, since both end in the same error.
TEST_P(TeamTest, GetTeamByIDFailures) {
  const int64_t team = MakeTeam(alice_);
  struct Case {
    int64_t id;
    bool asks;
  } cases[] = {{0, false}, {-4, false}, {team + 100, true}};
  for (const auto& c : cases) {
    const uint64_t before = Statements();
    auto [t, err] = GetTeamByID(c.id);
    ASSERT_TRUE(err.As<ErrTeamDoesNotExist>()) << c.id << ": " << err.Text();
    // The error carries the identifier as it was given, so -4 comes back as -4 and is not turned
    // into 0.
    EXPECT_EQ(err.As<ErrTeamDoesNotExist>()->TeamID, c.id);
    EXPECT_EQ(Code(err), 6002);
    EXPECT_EQ(err.HTTP()->http_code, 404);
    EXPECT_EQ(t.ID, 0);
    EXPECT_EQ(Statements() > before, c.asks) << c.id;
  }
}

// The record is filled beforehand to show that a failed read clears it; a caller cannot mistake
// the old name or identifier for a loaded team.
TEST_P(TeamTest, ReadOneOfAMissingTeamEmptiesTheRecord) {
  Team t;
  t.ID = 999;
  t.Name = "left over";
  EXPECT_EQ(Code(t.ReadOne()), 6002);
  EXPECT_EQ(t.Name, "");
  EXPECT_EQ(t.ID, 0);
}

TEST_P(TeamTest, ACreatorWhoseAccountIsGoneShowsAsEmpty) {
  // bob_ is creator and sole member. Deleting his row directly leaves the team and its membership
  // behind, and the load must still succeed without them being resolved.
  const int64_t team = MakeTeam(bob_);
  Exec("DELETE FROM users WHERE id = " + std::to_string(bob_.ID));
  auto [t, err] = GetTeamByID(team);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(t.CreatedBy.ID, 0);
  EXPECT_EQ(t.CreatedBy.Username, "");
  EXPECT_FALSE(t.Members.has_value()) << "the only member's account is gone too";
}

TEST_P(TeamTest, ReadAllListsTheActorsTeamsBySearch) {
  // alice_ creates the first team and joins the second; the third stays foreign to her and must
  // not appear in her listing, even for an empty search.
  const int64_t ops = MakeTeam(alice_, "Ops people");
  const int64_t devops = MakeTeam(bob_, "DevOps crew");
  const int64_t other = MakeTeam(bob_, "Designers");
  AddMember(devops, alice_);
  (void)other;
  Team probe;
  auto ids = TeamIDs(probe.ReadAll("", alice_, 1));
  // Sorted before comparing, because the order of the listing is not what is tested here.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{ops, devops}));
  // "ops" is found at the start of "Ops people" and inside "DevOps crew", so this covers both the
  // position and the letter case of a match.
  ids = TeamIDs(probe.ReadAll("ops", alice_, 1));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{ops, devops})) << "LIKE ignores ASCII case on both backends";
  EXPECT_TRUE(TeamIDs(probe.ReadAll("crew", carol_, 1)).empty()) << "carol is in no team";

  auto [listing, err] = probe.ReadAll("Ops people", alice_, 1);
  ASSERT_NO_ERR(err);
  // A reference into listing, which therefore has to stay alive until the last check on rows.
  const auto& rows = **listing.As<Team>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CreatedBy.ID, alice_.ID) << "every listed team is completed";
  ASSERT_TRUE(rows[0].Members.has_value());
  EXPECT_EQ(rows[0].Members->size(), 1u);
}

TEST_P(TeamTest, UpdateWritesTheNonEmptyFields) {
  const int64_t team = MakeTeam(alice_);
  AddMember(team, bob_);
  // Only the identifier and the new name are set. The checks after Update also show that the
  // record is refilled from the stored team, with creator and members.
  Team t;
  t.ID = team;
  t.Name = "Renamed team";
  ASSERT_NO_ERR(t.Update());
  EXPECT_EQ(t.Name, "Renamed team");
  EXPECT_EQ(t.Description, "about Operators") << "an empty description keeps the stored one";
  EXPECT_EQ(t.CreatedByID, alice_.ID);
  ASSERT_TRUE(t.Members.has_value());
  EXPECT_EQ(t.Members->size(), 2u);

  Team nameless;
  nameless.ID = team;
  Error err = nameless.Update();
  EXPECT_EQ(Code(err), 6001);
  // The error for an empty name reports team 0 although the record names an existing team.
  EXPECT_EQ(err.As<ErrTeamNameCannotBeEmpty>()->TeamID, 0);
  Team missing;
  missing.ID = team + 50;
  missing.Name = "Nobody's team";
  EXPECT_EQ(Code(missing.Update()), 6002);
  EXPECT_EQ(GetTeamByID(team).value.Name, "Renamed team");
}

TEST_P(TeamTest, CreateFailures) {
  Team nameless;
  Error err = nameless.Create(alice_);
  EXPECT_EQ(Code(err), 6001);
  EXPECT_EQ(err.HTTP()->http_code, 400);
  EXPECT_EQ(Count("teams"), 0);

  // The creator's account is gone: nothing is written.
  Team orphan;
  orphan.Name = "Orphaned team";
  // An actor with an identifier that no stored account has. The failure must be the account error
  // 1005, and neither a team nor a membership may remain.
  User ghost = Actor(9999, "ghost");
  err = orphan.Create(ghost);
  EXPECT_EQ(Code(err), 1005);
  EXPECT_EQ(err.HTTP()->http_code, 404);
  EXPECT_EQ(Count("teams"), 0);
  EXPECT_EQ(Count("team_members"), 0);
}

TEST_P(TeamTest, DeleteRemovesMembershipsAndSharesOfThatTeamOnly) {
  const int64_t gone = MakeTeam(alice_);
  const int64_t kept = MakeTeam(alice_, "Kept team");
  AddMember(gone, bob_);
  AddMember(kept, bob_);
  const int64_t ns = AddNamespace(alice_.ID);
  const int64_t list = AddList(alice_.ID, ns);
  // Both teams share the same list and namespace, so a delete that went by list or namespace
  // instead of by team would also remove the kept team's rows.
  for (int64_t team : {gone, kept}) {
    TeamList tl;
    tl.TeamID = team;
    tl.ListID = list;
    Store(tl);
    TeamNamespace tn;
    tn.TeamID = team;
    tn.NamespaceID = ns;
    Store(tn);
  }
  // A share given directly to an account does not belong to any team and has to survive the
  // delete.
  ListUser lu;
  lu.UserID = carol_.ID;
  lu.ListID = list;
  Store(lu);

  Team t;
  t.ID = gone;
  ASSERT_NO_ERR(t.Delete());
  const std::string g = "team_id = " + std::to_string(gone);
  EXPECT_EQ(Count("teams"), 1);
  EXPECT_EQ(Count("team_members", g), 0);
  EXPECT_EQ(Count("team_list", g), 0);
  EXPECT_EQ(Count("team_namespaces", g), 0);
  // Each team had two members, its creator and bob_. Of the four rows the two of the kept team
  // remain.
  EXPECT_EQ(Count("team_members"), 2);
  EXPECT_EQ(Count("team_list"), 1);
  EXPECT_EQ(Count("team_namespaces"), 1);
  EXPECT_EQ(Count("users_list"), 1);
  EXPECT_EQ(Count("list"), 1);
  EXPECT_EQ(Count("namespaces"), 1);

  Team again;
  again.ID = gone;
  EXPECT_EQ(Code(again.Delete()), 6002);
}

TEST_P(TeamTest, MemberCreateFailures) {
  const int64_t team = MakeTeam(alice_);
  // Every case must fail without adding a row, so the count after the loop is still the creator's
  // single membership. User 0 is answered like an unknown account.
  struct Case {
    const char* what;
    int64_t team, user;
    int code;
  } cases[] = {
      {"no such team", team + 9, bob_.ID, 6002},
      {"no such account", team, 4242, 1005},
      {"no account named", team, 0, 1005},
      {"already a member", team, alice_.ID, 6005},
  };
  for (const auto& c : cases) {
    TeamMember m;
    m.TeamID = c.team;
    m.UserID = c.user;
    Error err = m.Create(alice_);
    EXPECT_EQ(Code(err), c.code) << c.what << ": " << err.Text();
  }
  EXPECT_EQ(Count("team_members"), 1);
  TeamMember dup;
  dup.TeamID = team;
  dup.UserID = alice_.ID;
  // Kept in a variable because kind points into the error and is read afterwards.
  const Error kind_err = dup.Create(alice_);
  const auto* kind = kind_err.As<ErrUserIsMemberOfTeam>();
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->TeamID, team);
  EXPECT_EQ(kind->UserID, alice_.ID);
}

TEST_P(TeamTest, TheLastMembershipIsNeverRemoved) {
  const int64_t team = MakeTeam(alice_);
  // The refusal depends on the number of memberships, not on who is named: bob_ and user 0 are no
  // members, yet they get the same 6006 as alice_.
  for (int64_t uid : {alice_.ID, bob_.ID, int64_t{0}}) {
    TeamMember m;
    m.TeamID = team;
    m.UserID = uid;
    Error err = m.Delete();
    EXPECT_EQ(Code(err), 6006) << uid;
    EXPECT_EQ(err.HTTP()->http_code, 400);
  }
  EXPECT_EQ(Count("team_members"), 1);

  AddMember(team, bob_);
  TeamMember stranger;
  stranger.TeamID = team;
  stranger.UserID = carol_.ID;
  // With two members the guard for the last one no longer applies, so removing an outsider
  // succeeds and deletes nothing.
  ASSERT_NO_ERR(stranger.Delete());
  EXPECT_EQ(Count("team_members"), 2) << "removing a non-member changes nothing";

  // The last admin may leave; the team then has no admin at all.
  TeamMember self;
  self.TeamID = team;
  self.UserID = alice_.ID;
  ASSERT_NO_ERR(self.Delete());
  EXPECT_EQ(Count("team_members"), 1);
  Team t;
  t.ID = team;
  // alice_ has no membership any more and bob_ never had the admin flag, so the team can no longer
  // be changed by either.
  EXPECT_FALSE(t.CanUpdate(alice_));
  EXPECT_FALSE(t.CanUpdate(bob_));
}

TEST_P(TeamTest, ChecksFollowMembershipAndTheAdminFlag) {
  const int64_t team = MakeTeam(alice_);
  AddMember(team, bob_);
  // The rights come from the membership row of exactly this team. Being creator gives nothing for
  // another identifier, and a missing team yields a plain refusal.
  struct Case {
    const char* who;
    User actor;
    int64_t team;
    bool read, admin;
  } cases[] = {
      {"creator", alice_, team, true, true},
      {"plain member", bob_, team, true, false},
      {"stranger", carol_, team, false, false},
      {"creator, missing team", alice_, team + 7, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    Team t;
    t.ID = c.team;
    // Creating needs no membership, so it is allowed to every actor here, whatever identifier the
    // record holds.
    EXPECT_TRUE(t.CanCreate(c.actor));
    EXPECT_EQ(t.CanRead(c.actor), c.read);
    EXPECT_EQ(t.CanUpdate(c.actor), c.admin);
    EXPECT_EQ(t.CanDelete(c.actor), c.admin);
    EXPECT_EQ(t.IsAdmin(c.actor), c.admin);
    TeamMember m;
    m.TeamID = c.team;
    // carol_ is the member being handled in each case; the answers still vary with the actor,
    // whose admin flag is what counts.
    m.UserID = carol_.ID;
    EXPECT_EQ(m.IsAdmin(c.actor), c.admin);
    EXPECT_EQ(m.CanCreate(c.actor), c.admin);
    EXPECT_EQ(m.CanDelete(c.actor), c.admin);
  }
}

TEST_P(TeamTest, FailingMembershipQueriesAreLoggedAndRefused) {
  const int64_t team = MakeTeam(alice_);
  // Makes every membership query fail while the teams and users tables stay readable, which the
  // final load relies on.
  Exec("DROP TABLE team_members");
  Team t;
  t.ID = team;
  TeamMember m;
  m.TeamID = team;
  // The texts show which check reports the failure: CanDelete asks through IsAdmin and so logs
  // under that name, while CanUpdate logs under its own.
  struct Case {
    const char* text;
    std::function<bool()> check;
  } cases[] = {
      {"Error occurred during CanRead for Team: ", [&] { return t.CanRead(alice_); }},
      {"Error occurred during CanUpdate for Team: ", [&] { return t.CanUpdate(alice_); }},
      {"Error occurred during IsAdmin for Team: ", [&] { return t.CanDelete(alice_); }},
      {"Error occurred during IsAdmin for TeamMember: ", [&] { return m.CanCreate(alice_); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.check()) << c.text;
    EXPECT_TRUE(Logged(c.text)) << c.text;
  }
  // An operation returns the storage error itself.
  Error err = m.Delete();
  EXPECT_TRUE(err);
  // Without HTTP details this is a storage error passed on, not one of the team error kinds.
  EXPECT_EQ(err.HTTP(), nullptr);
  // The completion drops its errors: the team still loads.
  auto [loaded, gerr] = GetTeamByID(team);
  ASSERT_NO_ERR(gerr);
  EXPECT_EQ(loaded.CreatedBy.ID, alice_.ID);
  EXPECT_FALSE(loaded.Members.has_value());
}

ORBISCA_MODEL_TEST_BACKENDS(TeamTest);

}  // namespace
}  // namespace orbisca::models::testing
