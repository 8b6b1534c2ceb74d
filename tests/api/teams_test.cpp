// The team and team-member routes end to end: creation with the creator as admin member,
// reading, the member's listing with search and paging, changes, deletion with the
// memberships and shares of the team, and the refusals of each route.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::ordered_json;

// The server and the three accounts live for the whole suite, so rows made by one test are still
// there in the next. Tests therefore look for their own ids or team names, or compare totals taken
// before and after a step.
class TeamsApi : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // A page size of two lets three teams already spread over two pages in the listing test.
    StartServer({{"ORBISCA_SERVICE_PAGECOUNT", "2"}});
    // The server has to be up first: Seed takes the database path from server_, and the users
    // table exists only once the server has started in its fresh directory.
    alice_ = new Account(Seed("team_alice"));
    bob_ = new Account(Seed("team_bob"));
    carol_ = new Account(Seed("team_carol"));
  }
  // This hides the teardown of ServerSuite, so it must stop the server itself.
  static void TearDownTestSuite() {
    StopServer();
    delete alice_;
    delete bob_;
    delete carol_;
  }
  // A team made over the route by `creator`, with `members` added by him as plain members.
  static int64_t MakeTeam(const Account& creator, const std::string& name, std::vector<const Account*> members = {}) {
    Response r = Call(creator, "PUT", "/teams", Json{{"name", name}, {"description", "about " + name}}.dump());
    // ASSERT_ macros cannot be used in a function that returns a value, so a refusal is only
    // recorded here. The at("id") below then throws if the answer carries no id, which ends the
    // test.
    EXPECT_EQ(r.status, 201) << r.body;
    const int64_t id = Json::parse(r.body).at("id").get<int64_t>();
    for (const Account* m : members) {
      Response a = Call(creator, "PUT", "/teams/" + S(id) + "/members", Json{{"user_id", m->id}}.dump());
      EXPECT_EQ(a.status, 201) << a.body;
    }
    return id;
  }

  static Account *alice_, *bob_, *carol_;
};
Account* TeamsApi::alice_ = nullptr;
Account* TeamsApi::bob_ = nullptr;
Account* TeamsApi::carol_ = nullptr;

TEST_F(TeamsApi, CreateThenReadShowsTheCreatorAsAdminMember) {
  Response r = Call(*alice_, "PUT", "/teams", R"({"name":"Night shift","description":"on call"})");
  ASSERT_EQ(r.status, 201) << r.body;
  Json created = Json::parse(r.body);
  const int64_t id = created.at("id").get<int64_t>();
  // The creator as the token names him; no members yet in this answer.
  Json creator_from_token = {{"id", alice_->id},
                             {"username", alice_->name},
                             {"email", alice_->name + "@example.com"},
                             {"created", 0},
                             {"updated", 0}};
  // Objects of ordered_json compare in insertion order, so these keys must stand in the order in
  // which the server writes them. The two times are copied from the answer because they cannot be
  // known beforehand; the check after the comparison demands at least a positive one.
  Json want = {{"id", id},
               {"name", "Night shift"},
               {"description", "on call"},
               {"created_by", creator_from_token},
               {"members", nullptr},
               {"created", created.at("created")},
               {"updated", created.at("updated")}};
  EXPECT_EQ(created, want);
  EXPECT_GT(created.at("created").get<int64_t>(), 0);

  Response g = Call(*alice_, "GET", "/teams/" + S(id));
  ASSERT_EQ(g.status, 200) << g.body;
  // Reading takes people from the users table, so their times are the stored ones and not the
  // zeros of the creation answer. The admin key is appended last, and assigning to existing keys
  // of `want` keeps their places, so the order still fits.
  Json member = UserJson(*alice_);
  member["admin"] = true;
  want["created_by"] = UserJson(*alice_);
  want["members"] = Json::array({member});
  EXPECT_EQ(Json::parse(g.body), want);
}

TEST_F(TeamsApi, RefusalsOfEveryRoute) {
  // Alice is admin here and Bob a plain member, which leaves Carol as the stranger. Her own team
  // below makes her an admin with nobody else in it, as the last-member refusal needs.
  const int64_t team = MakeTeam(*alice_, "Refusal team", {bob_});
  const int64_t solo = MakeTeam(*carol_, "Solo player");
  const std::string t = "/teams/" + S(team);
  // Far above the ids of the handful of teams this suite makes.
  const int64_t missing = team + 1000;
  // Requests run in the order of the table against the same two teams. Reading a missing team
  // answers 404, while changing one answers 403 just as for a plain member. The first answer needs
  // the raw-string delimiter j because its text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  struct Case {
    const char* what;
    const Account* who;
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"name too short", alice_, "PUT", "/teams", R"({"name":"abc"})", 400,
       R"j({"code":2002,"message":"Invalid Data","invalid_fields":["name: abc does not validate as runelength(5|250)"]})j"},
      {"read, missing team", carol_, "GET", "/teams/" + S(missing), "", 404,
       R"({"code":6002,"message":"This team does not exist."})"},
      {"read, not a member", carol_, "GET", t, "", 403, R"({"message":"You don't have the right to see this"})"},
      {"update, plain member", bob_, "POST", t, R"({"name":"Taken over"})", 403, R"({"message":"Forbidden"})"},
      {"update, missing team", alice_, "POST", "/teams/" + S(missing), R"({"name":"Nobody's team"})", 403,
       R"({"message":"Forbidden"})"},
      {"delete, plain member", bob_, "DELETE", t, "", 403, R"({"message":"Forbidden"})"},
      {"add member, plain member", bob_, "PUT", t + "/members", Json{{"user_id", carol_->id}}.dump(), 403,
       R"({"message":"Forbidden"})"},
      {"remove member, stranger", carol_, "DELETE", t + "/members/" + S(bob_->id), "", 403,
       R"({"message":"Forbidden"})"},
      {"add member, no such account", alice_, "PUT", t + "/members", R"({"user_id":987654})", 404,
       R"({"code":1005,"message":"The user does not exist."})"},
      {"add member, already a member", alice_, "PUT", t + "/members", Json{{"user_id", bob_->id}}.dump(), 409,
       R"({"code":6005,"message":"This user is already a member of that team."})"},
      {"remove the last member", carol_, "DELETE", "/teams/" + S(solo) + "/members/" + S(carol_->id), "", 400,
       R"({"code":6006,"message":"You cannot delete the last member of a team."})"},
  };
  for (const auto& c : cases) {
    Response r = Call(*c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The raw text is compared, not parsed JSON, so key order and spacing count too.
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  // An answer alone would not show a write made before the refusal, so the tables are read as
  // well: no renamed team, and still the two rows of Alice and Bob.
  EXPECT_EQ(Count("teams", "name = 'Taken over'"), 0);
  EXPECT_EQ(Count("team_members", "team_id = " + S(team)), 2);
}

TEST_F(TeamsApi, ATokenOfAMissingAccountCreatesNoTeam) {
  // The token is signed like any other but no user row has its id, so the refusal has to come from
  // looking up the account.
  Account ghost{987650, "team_ghost", MintToken(987650, "team_ghost", "team_ghost@example.com")};
  Response r = Call(ghost, "PUT", "/teams", R"({"name":"Ghost team"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body, R"({"code":1005,"message":"The user does not exist."})");
  // A creation writes a team and a membership, so both tables are checked for one left half done.
  EXPECT_EQ(Count("teams", "name = 'Ghost team'"), 0);
  EXPECT_EQ(Count("team_members", "user_id = 987650"), 0);
}

TEST_F(TeamsApi, ListingShowsTheUsersTeamsBySearchAndPage) {
  // A new account starts without memberships, so what is listed for it comes from this test alone.
  const Account dave = Seed("team_dave");
  const int64_t a = MakeTeam(dave, "Ops alpha");
  // Dave is only a plain member of this one, which shows that the listing goes by membership and
  // not by creator.
  const int64_t b = MakeTeam(*alice_, "Ops beta", {&dave});
  const int64_t c = MakeTeam(dave, "Design crew");
  MakeTeam(*alice_, "Ops gamma");  // dave is no member
  // Returning a set leaves the sort order of the listing open.
  auto ids = [&](const std::string& query) {
    Response r = Call(dave, "GET", "/teams" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<int64_t> out;
    for (const auto& t : Json::parse(r.body)) out.insert(t.at("id").get<int64_t>());
    return out;
  };
  // The names begin with a capital, so the search must ignore case to find them.
  EXPECT_EQ(ids("?s=ops"), (std::set<int64_t>{a, b}));
  EXPECT_EQ(ids("?s=crew"), (std::set<int64_t>{c}));
  // Page one holds two of the three teams, so the union is complete only if page two brings the
  // one left out.
  std::set<int64_t> all = ids("?page=1");
  EXPECT_EQ(all.size(), 2u) << "two teams a page";
  for (int64_t id : ids("?page=2")) all.insert(id);
  EXPECT_EQ(all, (std::set<int64_t>{a, b, c}));
  // A page past the end and an account without teams both get an empty array, not null or an
  // error.
  Response past = Call(dave, "GET", "/teams?page=3");
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.body, "[]");
  const Account eve = Seed("team_eve");
  EXPECT_EQ(Call(eve, "GET", "/teams").body, "[]");

  // Each listed team carries its creator and members.
  Response one = Call(dave, "GET", "/teams?s=beta");
  // "Ops beta" is the only match and was made by Alice, so the creator shown differs from Dave,
  // who asks. On an empty listing at(0) would throw and fail the test.
  Json row = Json::parse(one.body).at(0);
  EXPECT_EQ(row.at("created_by").at("id"), alice_->id);
  EXPECT_EQ(row.at("members").size(), 2u);
}

TEST_F(TeamsApi, UpdateKeepsAnEmptyDescriptionAndAnswersTheStoredTeam) {
  const int64_t team = MakeTeam(*alice_, "Before rename", {bob_});
  // Only the name is sent. MakeTeam built the description from the first name, so it must still
  // read "about Before rename" afterwards.
  Response r = Call(*alice_, "POST", "/teams/" + S(team), R"({"name":"After rename"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json t = Json::parse(r.body);
  EXPECT_EQ(t.at("name"), "After rename");
  EXPECT_EQ(t.at("description"), "about Before rename");
  EXPECT_EQ(t.at("created_by").at("id"), alice_->id);
  EXPECT_EQ(t.at("members").size(), 2u);
}

TEST_F(TeamsApi, DeleteRemovesMembershipsAndTeamSharesAndNothingElse) {
  // Both teams get the same members and shares, so a delete with too wide a condition would also
  // hit the kept team.
  const int64_t gone = MakeTeam(*alice_, "Doomed team", {bob_});
  const int64_t kept = MakeTeam(*alice_, "Surviving team", {bob_});
  Response ns = Call(*alice_, "PUT", "/namespaces", R"({"name":"Team space"})");
  ASSERT_EQ(ns.status, 201) << ns.body;
  const int64_t n = Json::parse(ns.body).at("id").get<int64_t>();
  Response l = Call(*alice_, "PUT", "/namespaces/" + S(n) + "/lists", R"({"title":"Team list"})");
  ASSERT_EQ(l.status, 201) << l.body;
  const int64_t list = Json::parse(l.body).at("id").get<int64_t>();
  for (int64_t team : {gone, kept}) {
    EXPECT_EQ(Call(*alice_, "PUT", "/lists/" + S(list) + "/teams", Json{{"team_id", team}, {"right", 1}}.dump()).status,
              201);
    EXPECT_EQ(
        Call(*alice_, "PUT", "/namespaces/" + S(n) + "/teams", Json{{"team_id", team}, {"right", 0}}.dump()).status,
        201);
  }
  // A share of the same list with a single user, which must outlive the team.
  EXPECT_EQ(Call(*alice_, "PUT", "/lists/" + S(list) + "/users", Json{{"user_id", carol_->id}}.dump()).status, 201);
  // Totals just before the delete. They must fall by exactly what the team had: one team, two
  // memberships, one list share and one namespace share.
  const int64_t teams = Count("teams"), members = Count("team_members"), team_lists = Count("team_list"),
                team_namespaces = Count("team_namespaces");

  Response d = Call(*alice_, "DELETE", "/teams/" + S(gone));
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body, R"({"message":"Successfully deleted."})");
  const std::string g = "team_id = " + S(gone);
  EXPECT_EQ(Count("teams", "id = " + S(gone)), 0);
  EXPECT_EQ(Count("team_members", g), 0);
  EXPECT_EQ(Count("team_list", g), 0);
  EXPECT_EQ(Count("team_namespaces", g), 0);
  EXPECT_EQ(Count("teams"), teams - 1);
  EXPECT_EQ(Count("team_members"), members - 2);
  EXPECT_EQ(Count("team_list"), team_lists - 1);
  EXPECT_EQ(Count("team_namespaces"), team_namespaces - 1);
  EXPECT_EQ(Count("users_list", "list_id = " + S(list)), 1);
  EXPECT_EQ(Count("list", "id = " + S(list)), 1);
  EXPECT_EQ(Count("namespaces", "id = " + S(n)), 1);
  // A stranger would get 403, so this 200 shows that Bob's membership in the kept team still
  // works.
  EXPECT_EQ(Call(*bob_, "GET", "/teams/" + S(kept)).status, 200);
}

TEST_F(TeamsApi, AOneMemberTeamRefusesEveryRemoval) {
  const Account frank = Seed("team_frank");
  const int64_t team = MakeTeam(frank, "Lonely team");
  const std::string m = "/teams/" + S(team) + "/members/";
  // The last-member check comes before any look at whom to remove: the member himself, a user
  // outside the team and an id without an account all get 6006. The braces give the literal the
  // type of the other ids, which the list needs to deduce one.
  for (int64_t uid : {frank.id, bob_->id, int64_t{987654}}) {
    Response r = Call(frank, "DELETE", m + S(uid));
    EXPECT_EQ(r.status, 400) << uid;
    EXPECT_EQ(Json::parse(r.body).at("code"), 6006) << uid;
  }
  // Bob joins without the admin flag, which decides what he may do once Frank has left.
  ASSERT_EQ(Call(frank, "PUT", "/teams/" + S(team) + "/members", Json{{"user_id", bob_->id}}.dump()).status, 201);
  // Two members: removing someone who is none changes nothing.
  EXPECT_EQ(Call(frank, "DELETE", m + S(carol_->id)).status, 200);
  EXPECT_EQ(Count("team_members", "team_id = " + S(team)), 2);
  // The only admin may leave; then nobody may change the team.
  EXPECT_EQ(Call(frank, "DELETE", m + S(frank.id)).status, 200);
  EXPECT_EQ(Count("team_members", "team_id = " + S(team)), 1);
  // Bob still reads the team but may not rename it, and Frank is refused although he created it.
  EXPECT_EQ(Call(*bob_, "GET", "/teams/" + S(team)).status, 200);
  EXPECT_EQ(Call(*bob_, "POST", "/teams/" + S(team), R"({"name":"Bob's team now"})").status, 403);
  EXPECT_EQ(Call(frank, "POST", "/teams/" + S(team), R"({"name":"Frank's again"})").status, 403);
}

TEST_F(TeamsApi, AnAdminMemberAddedByTheRouteMayManageTheTeam) {
  const int64_t team = MakeTeam(*alice_, "Shared admins");
  ASSERT_EQ(
      Call(*alice_, "PUT", "/teams/" + S(team) + "/members", Json{{"user_id", carol_->id}, {"admin", true}}.dump())
          .status,
      201);
  EXPECT_EQ(Call(*carol_, "PUT", "/teams/" + S(team) + "/members", Json{{"user_id", bob_->id}}.dump()).status, 201);
  // Bob was added by Carol as a plain member, so he may not remove her.
  EXPECT_EQ(Call(*bob_, "DELETE", "/teams/" + S(team) + "/members/" + S(carol_->id)).status, 403);
  // Carol did not create the team; being an admin member is enough to delete it. This comes last
  // because it takes the team away.
  EXPECT_EQ(Call(*carol_, "DELETE", "/teams/" + S(team)).status, 200);
}

}  // namespace
}  // namespace orbisca::testing
