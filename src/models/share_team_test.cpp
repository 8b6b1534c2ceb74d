/*
 * Runs the create, read, update, delete and permission methods of TeamList and TeamNamespace
 * against stored rows and checks error codes, error contents and row counts. SetUp builds the same
 * three shares in both tables, indexed by level, and leaves one team without a share as the free
 * pair for creating and for failing deletes. Two templated helpers take the share type, so both
 * kinds go through the same cases. Rights are tested through the Can methods, since Create, Update
 * and Delete do not look at the actor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models::testing {
namespace {

// A namespace N owned by "owner" holding his list L; teams "Readers", "Writers" and
// "Admins" shared on both at their level, each with one plain member; and "Owners", a
// team holding the owner, shared with nothing.
class TeamShareTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to stop by itself before it stores rows.
    if (IsSkipped() || HasFatalFailure()) return;
    const char* names[] = {"Readers", "Writers", "Admins"};
    // The index doubles as the stored level: "Writers" is team_[1] and its shares hold right 1.
    // The tests count on this.
    for (int64_t level = 0; level <= 2; ++level) {
      member_[level] = AddUser(std::string("member of ") + names[level]);
      team_[level] = AddTeam(names[level], member_[level], false);
      Store(Share<TeamList>(list_, team_[level], level));
      Store(Share<TeamNamespace>(ns_, team_[level], level));
    }
    owners_team_ = AddTeam("Owners", owner_, true);
  }

  // The team is stored first because the membership needs its id. The read test relies on the
  // description, on the member being the creator and on his being the one member.
  int64_t AddTeam(const std::string& name, int64_t member, bool admin) {
    Team t;
    t.Name = name;
    t.Description = "about " + name;
    t.CreatedByID = member;
    const int64_t id = Store(t);
    TeamMember m;
    m.TeamID = id;
    m.UserID = member;
    m.Admin = admin;
    Store(m);
    return id;
  }

  template <class S>
  void CheckCreateFailures(int missing_code) {
    const int64_t obj = Object<S>();
    const int64_t rows = Count(TableOf<S>());
    // Each case breaks one condition, so the order of the tests in CreateShare does not blur the
    // result. The shared pair is stored at level 0 and asked for at 2, which shows that the pair
    // counts and not the level.
    struct Case {
      const char* what;
      S share;
      int code;
    } cases[] = {
        {"level 3", Share<S>(obj, owners_team_, 3), 6003},
        {"level -1", Share<S>(obj, owners_team_, -1), 6003},
        {"no team named", Share<S>(obj, 0, 0), 6002},
        {"no such team", Share<S>(obj, owners_team_ + 100, 0), 6002},
        {"already shared, other level", Share<S>(obj, team_[0], 2), 6004},
        {"no such object", Share<S>(obj + 100, owners_team_, 0), missing_code},
    };
    for (auto& c : cases) {
      Error err = c.share.Create(Actor(owner_));
      EXPECT_EQ(Code(err), c.code) << TableOf<S>() << ": " << c.what << ": " << err.Text();
    }
    EXPECT_EQ(Count(TableOf<S>()), rows) << "nothing stored";
    auto dup = Share<S>(obj, team_[1], 1);
    const Error kind_err = dup.Create(Actor(owner_));
    const auto* kind = kind_err.template As<ErrTeamAlreadyHasAccess>();
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->TeamID, team_[1]);
    EXPECT_EQ(kind->ID, obj);
  }

  // Only admin right on the object manages its team shares, at every level.
  template <class S>
  void CheckManagement() {
    struct Who {
      const char* who;
      int64_t id;
      bool admin;
    } actors[] = {
        {"owner", owner_, true},
        {"member of the admin team", member_[2], true},
        {"member of the write team", member_[1], false},
        {"member of the read team", member_[0], false},
        {"stranger", stranger_, false},
    };
    // The expected answer depends on the actor alone: five actors at three levels, three checks
    // each, give 45 expectations per kind.
    for (const auto& a : actors) {
      for (int64_t level = 0; level <= 2; ++level) {
        auto s = Share<S>(Object<S>(), owners_team_, level);
        EXPECT_EQ(s.CanCreate(Actor(a.id)), a.admin) << TableOf<S>() << ": " << a.who << " at " << level;
        // Asks with level 0 for rows stored at 0, 1 and 2, so the stored level may not sway the
        // answer either.
        auto stored = Share<S>(Object<S>(), team_[level], 0);
        EXPECT_EQ(stored.CanUpdate(Actor(a.id)), a.admin) << TableOf<S>() << ": " << a.who << " at " << level;
        EXPECT_EQ(stored.CanDelete(Actor(a.id)), a.admin) << TableOf<S>() << ": " << a.who << " at " << level;
      }
    }
  }

  int64_t owners_team_ = 0;
  int64_t member_[3] = {}, team_[3] = {};
};

TEST_P(TeamShareTest, CreateFailures) {
  CheckCreateFailures<TeamList>(3001);
  CheckCreateFailures<TeamNamespace>(5001);
  const Error level_err = Share<TeamList>(list_, owners_team_, 5).Create(Actor(owner_));
  const auto* level = level_err.As<ErrInvalidTeamRight>();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->Right, 5);
}

TEST_P(TeamShareTest, CreateStoresTheRow) {
  // A team holding the owner may be given a share, and a body id is kept.
  auto tl = Share<TeamList>(list_, owners_team_, TeamRightWrite);
  tl.ID = 555;
  ASSERT_NO_ERR(tl.Create(Actor(owner_)));
  EXPECT_EQ(tl.ID, 555);
  EXPECT_GT(tl.Updated, 0);
  EXPECT_EQ(Count("team_list", "id = 555 AND team_id = " + std::to_string(owners_team_)), 1);
  auto tn = Share<TeamNamespace>(ns_, owners_team_, TeamRightAdmin);
  // Create ignores its actor, so passing a team member says nothing about rights; CheckManagement
  // covers those.
  ASSERT_NO_ERR(tn.Create(Actor(member_[2])));
  EXPECT_GT(tn.ID, 0);
  EXPECT_EQ(Count("team_namespaces", "team_id = " + std::to_string(owners_team_)), 1);
}

TEST_P(TeamShareTest, ReadAllListsTheCompletedTeamsWithTheirLevels) {
  // Marks the shares' own time stamps. A team coming back with created 5 would have taken it from
  // team_list rather than from teams.
  Exec("UPDATE team_list SET created = 5");
  auto [listing, err] = Share<TeamList>(list_, 0, 0).ReadAll("", Actor(member_[0]), 1);
  ASSERT_NO_ERR(err);
  const auto& rows = **listing.As<TeamWithRight>();
  ASSERT_EQ(rows.size(), 3u);
  for (const TeamWithRight& r : rows) {
    // Turns the team's id back into its level; -1 marks a team that does not belong here and must
    // stop the test before it is used as an index into member_.
    const int64_t level = r.Team.ID == team_[0] ? 0 : r.Team.ID == team_[1] ? 1 : r.Team.ID == team_[2] ? 2 : -1;
    ASSERT_NE(level, -1) << r.Team.ID;
    EXPECT_EQ(r.Right, level);
    EXPECT_EQ(r.Team.Description, "about " + r.Team.Name);
    EXPECT_NE(r.Team.Created, 5) << "the team's time stamps";
    EXPECT_EQ(r.Team.CreatedBy.ID, member_[level]);
    ASSERT_TRUE(r.Team.Members.has_value());
    ASSERT_EQ(r.Team.Members->size(), 1u);
    EXPECT_EQ((*r.Team.Members)[0].User.ID, member_[level]);
  }

  // "writ" finds "Writers" alone: the search takes part of a name and ignores case.
  auto [one, err1] = Share<TeamNamespace>(ns_, 0, 0).ReadAll("writ", Actor(owner_), 1);
  ASSERT_NO_ERR(err1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ((**one.As<TeamWithRight>())[0].Team.ID, team_[1]);
  // The team "Owners" exists but has no share, so the join drops it. The result is an empty
  // listing and not the null one of a refusal.
  auto [none, err2] = Share<TeamNamespace>(ns_, 0, 0).ReadAll("Owners", Actor(owner_), 1);
  ASSERT_NO_ERR(err2);
  EXPECT_FALSE(none.is_null());
  EXPECT_EQ(none.size(), 0u);
}

TEST_P(TeamShareTest, ReadAllRefusals) {
  struct Case {
    const char* what;
    std::function<Error()> read;
    int code;
  } cases[] = {
      {"list, stranger", [&] { return Share<TeamList>(list_, 0, 0).ReadAll("", Actor(stranger_), 1).err; }, 3004},
      {"list, missing", [&] { return Share<TeamList>(list_ + 9, 0, 0).ReadAll("", Actor(owner_), 1).err; }, 3001},
      {"namespace, stranger", [&] { return Share<TeamNamespace>(ns_, 0, 0).ReadAll("", Actor(stranger_), 1).err; },
       5009},
      {"namespace, missing", [&] { return Share<TeamNamespace>(ns_ + 9, 0, 0).ReadAll("", Actor(owner_), 1).err; },
       5001},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.read()), c.code) << c.what;
  // These refusals name the object and the actor.
  const Error list_err = Share<TeamList>(list_, 0, 0).ReadAll("", Actor(stranger_), 1).err;
  // Unlike user shares, whose refusal carries zeros, the ids are filled in.
  ASSERT_TRUE(list_err.As<ErrNeedToHaveListReadAccess>());
  EXPECT_EQ(list_err.As<ErrNeedToHaveListReadAccess>()->ListID, list_);
  EXPECT_EQ(list_err.As<ErrNeedToHaveListReadAccess>()->UserID, stranger_);
  const Error ns_err = Share<TeamNamespace>(ns_, 0, 0).ReadAll("", Actor(stranger_), 1).err;
  ASSERT_TRUE(ns_err.As<ErrNeedToHaveNamespaceReadAccess>());
  EXPECT_EQ(ns_err.As<ErrNeedToHaveNamespaceReadAccess>()->NamespaceID, ns_);
  EXPECT_EQ(ns_err.As<ErrNeedToHaveNamespaceReadAccess>()->UserID, stranger_);
}

TEST_P(TeamShareTest, UpdateChangesTheLevelOfThatPairOnly) {
  const std::string right = db::Quote("right");
  // This team is stored at 0 in both tables; after the update the namespace row holds 2 and the
  // list row still 0.
  auto tn = Share<TeamNamespace>(ns_, team_[0], TeamRightAdmin);
  ASSERT_NO_ERR(tn.Update());
  EXPECT_GT(tn.Updated, 0);
  EXPECT_EQ(Count("team_namespaces", "team_id = " + std::to_string(team_[0]) + " AND " + right + " = 2"), 1);
  EXPECT_EQ(Count("team_list", "team_id = " + std::to_string(team_[0]) + " AND " + right + " = 0"), 1)
      << "the list share of the same team stays";

  const int64_t rows = Count("team_list");
  // No share exists for this pair: the update succeeds, and the counts show that it adds no row.
  ASSERT_NO_ERR(Share<TeamList>(list_, owners_team_, 1).Update());
  EXPECT_EQ(Count("team_list"), rows);
  EXPECT_EQ(Count("team_list", "team_id = " + std::to_string(owners_team_)), 0);
  for (int64_t bad : {3, -1}) EXPECT_EQ(Code(Share<TeamList>(list_, team_[1], bad).Update()), 6003) << bad;
  // team_[1] still holds level 1, and with the others at 0 and 2 it is the one match.
  EXPECT_EQ(Count("team_list", right + " = 1"), 1);
}

TEST_P(TeamShareTest, DeleteFailuresAndRemoval) {
  // Delete looks up the team before the pair, so an unknown team and a team without a share give
  // different codes.
  struct Case {
    const char* what;
    std::function<Error()> remove;
    int code;
  } cases[] = {
      {"list, no share", [&] { return Share<TeamList>(list_, owners_team_, 0).Delete(); }, 6007},
      {"list, no team", [&] { return Share<TeamList>(list_, owners_team_ + 40, 0).Delete(); }, 6002},
      {"namespace, no share", [&] { return Share<TeamNamespace>(ns_, owners_team_, 0).Delete(); }, 5010},
      {"namespace, no team", [&] { return Share<TeamNamespace>(ns_, 0, 0).Delete(); }, 6002},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.remove()), c.code) << c.what;
  const Error kind_err = Share<TeamList>(list_, owners_team_, 0).Delete();
  const auto* kind = kind_err.As<ErrTeamDoesNotHaveAccessToList>();
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->ListID, list_);
  EXPECT_EQ(kind->TeamID, owners_team_);

  // Level 0 is passed for a row stored at 2, as the delete goes by the pair alone. Each table then
  // falls from three rows to two.
  ASSERT_NO_ERR(Share<TeamList>(list_, team_[2], 0).Delete());
  ASSERT_NO_ERR(Share<TeamNamespace>(ns_, team_[1], 0).Delete());
  EXPECT_EQ(Count("team_list", "team_id = " + std::to_string(team_[2])), 0);
  EXPECT_EQ(Count("team_namespaces", "team_id = " + std::to_string(team_[1])), 0);
  EXPECT_EQ(Count("team_list"), 2);
  EXPECT_EQ(Count("team_namespaces"), 2);
}

TEST_P(TeamShareTest, OnlyAdminsManageTeamShares) {
  CheckManagement<TeamList>();
  CheckManagement<TeamNamespace>();
}

TEST_P(TeamShareTest, ChecksOnAMissingObjectAreLoggedAndRefused) {
  struct Case {
    const char* text;
    std::function<bool()> check;
  } cases[] = {
      {"Error occurred during CanCreate for TeamList: ",
       [&] { return Share<TeamList>(list_ + 50, owners_team_, 0).CanCreate(Actor(owner_)); }},
      {"Error occurred during CanUpdate for TeamList: ",
       [&] { return Share<TeamList>(list_ + 50, owners_team_, 0).CanUpdate(Actor(owner_)); }},
      {"Error occurred during CanDelete for TeamList: ",
       [&] { return Share<TeamList>(0, owners_team_, 0).CanDelete(Actor(owner_)); }},
      {"Error occurred during CanCreate for TeamNamespace: ",
       [&] { return Share<TeamNamespace>(ns_ + 50, owners_team_, 0).CanCreate(Actor(owner_)); }},
      {"Error occurred during CanUpdate for TeamNamespace: ",
       [&] { return Share<TeamNamespace>(ns_ + 50, owners_team_, 0).CanUpdate(Actor(owner_)); }},
      {"Error occurred during CanDelete for TeamNamespace: ",
       [&] { return Share<TeamNamespace>(ns_ + 50, owners_team_, 0).CanDelete(Actor(owner_)); }},
  };
  // A missing right would answer false too; the log entry shows that the failed load was the
  // cause.
  for (const auto& c : cases) {
    EXPECT_FALSE(c.check()) << c.text;
    EXPECT_TRUE(Logged(c.text)) << c.text;
  }
}

// TEST_P bodies run only for an instantiated suite, so this line must stay with the fixture's
// name.
ORBISCA_MODEL_TEST_BACKENDS(TeamShareTest);

}  // namespace
}  // namespace orbisca::models::testing
