// The namespace routes end to end: create, read one, update and delete through the generic
// handler, with their exact answers, rights refusals and stored effects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::ordered_json;

// Sends requests to the namespace routes of one running server and checks both the answer and the
// rows it leaves in the database. The server and its three accounts are made once and shared by
// all the tests here, so each test adds its own namespace and selects by that id. Starting rows go
// straight into the database through AddNamespace and Share, which keeps a test of one route
// independent of the others. Call then sends a request as one of the accounts, and Scalar and Text
// read back what was stored.
class Namespaces : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    alice_ = Seed("alice_ns");
    bob_ = Seed("bobby_ns");
    carol_ = Seed("carol_ns");
  }
  // Bypasses the create route so that the times are known: with 1000 and 2000 in the row, ReadOne
  // can compare a whole answer and the update test can tell a kept creation time from a new one.
  static int64_t AddNamespace(int64_t owner, const std::string& name) {
    return InsertNamespace(
        Db(), {.owner = owner, .name = name, .description = "stored description", .created = 1000, .updated = 2000});
  }
  // The tests here use two rights: 0 lets the user read but not delete, and 1 is still too little
  // for an update.
  static void Share(int64_t user, int64_t ns, int right) {
    InsertShare(Db(), "users_namespace", "user_id", user, "namespace_id", ns, right);
  }

  // Static because GoogleTest builds a new fixture object for each test, while SetUpTestSuite
  // fills these only once.
  static Account alice_, bob_, carol_;
};
Account Namespaces::alice_, Namespaces::bob_, Namespaces::carol_;

TEST_F(Namespaces, CreateAnswersTheStoredNamespace) {
  // Both the id 99 and the foreign owner must be ignored: the server picks the id, and the caller,
  // alice, becomes the owner.
  const std::string body =
      R"({"id":99,"name":"Created one","description":"fresh","owner":{"id":)" + std::to_string(bob_.id) + "}}";
  Response r = Call(alice_, "PUT", "/namespaces", body);
  ASSERT_EQ(r.status, 201) << r.body;
  Json got = Json::parse(r.body);
  const int64_t id = got["id"].get<int64_t>();
  EXPECT_NE(id, 99);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM namespaces WHERE id = 99"), 0);
  const std::string ids = std::to_string(id);
  EXPECT_EQ(Scalar(Db(), "SELECT owner_id FROM namespaces WHERE id = " + ids), alice_.id);
  // The creation time comes from the server's clock, so it is read from the row. Using it for both
  // fields below also demands that created and updated are equal on a new namespace.
  const int64_t created = Scalar(Db(), "SELECT created FROM namespaces WHERE id = " + ids);
  EXPECT_GT(created, 0);
  // ordered_json keeps the keys in the order written here, so comparing the dumped text checks the
  // field order of the answer as well as the values.
  Json want = {{"id", id},           {"name", "Created one"}, {"description", "fresh"}, {"owner", UserJson(alice_)},
               {"created", created}, {"updated", created}};
  EXPECT_EQ(r.body, want.dump());
}

TEST_F(Namespaces, CreateIsValidated) {
  Response r = Call(alice_, "PUT", "/namespaces", R"({"name":"abc"})");
  EXPECT_EQ(r.status, 400) << r.body;
  // Just the error code and the field name are pinned here, not the wording of the rule that
  // failed.
  EXPECT_NE(r.body.find(R"("code":2002)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("name: "), std::string::npos) << r.body;
}

TEST_F(Namespaces, ReadOne) {
  const int64_t id = AddNamespace(alice_.id, "Readable one");
  const int64_t shared = AddNamespace(carol_.id, "Shared to read");
  // Bob gets a read share on carol's namespace and nothing on alice's, so his 200 and his 403
  // below differ by the share alone.
  Share(bob_.id, shared, 0);
  const std::string path = "/namespaces/" + std::to_string(id);

  Response r = Call(alice_, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  Json want = {
      {"id", id},        {"name", "Readable one"}, {"description", "stored description"}, {"owner", UserJson(alice_)},
      {"created", 1000}, {"updated", 2000}};
  EXPECT_EQ(r.body, want.dump());

  // An empty body means that only the status is compared.
  struct Case {
    const char* what;
    Account who;
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"stranger", bob_, path, 403, R"({"message":"You don't have the right to see this"})"},
      {"read share", bob_, "/namespaces/" + std::to_string(shared), 200, ""},
      // The lookup comes first: a missing namespace is answered to anybody.
      {"missing", bob_, "/namespaces/98765", 404, R"({"code":5001,"message":"Namespace not found."})"},
      {"id 0", alice_, "/namespaces/0", 404, R"({"code":5001,"message":"Namespace not found."})"},
  };
  for (const Case& c : cases) {
    Response got = Call(c.who, "GET", c.path);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.what;
    }
  }
  // The refusal is also logged, with the name and id of the caller. The "stranger" row above is
  // what produces this line.
  EXPECT_NE(server_->Stderr().find("bobby_ns [ID: " + std::to_string(bob_.id) +
                                   "] tried to read while not having the rights for it"),
            std::string::npos);
}

TEST_F(Namespaces, UpdateWithTheSameOwnerAnswersTheRequest) {
  const int64_t id = AddNamespace(alice_.id, "Before update");
  const std::string ids = std::to_string(id);
  const std::string body =
      R"({"name":"After update","owner":{"id":)" + std::to_string(alice_.id) + R"(,"username":"whatever1"}})";
  Response r = Call(alice_, "POST", "/namespaces/" + ids, body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Json::parse(r.body);
  // The update time is set by the server during the request, so it is the one expected value that
  // has to come from the row.
  const int64_t updated = Scalar(Db(), "SELECT updated FROM namespaces WHERE id = " + ids);
  // The owner as sent, the description empty as sent (kept in the row), created as sent.
  Json want = {{"id", id},
               {"name", "After update"},
               {"description", ""},
               {"owner", {{"id", alice_.id}, {"username", "whatever1"}, {"email", ""}, {"created", 0}, {"updated", 0}}},
               {"created", 0},
               {"updated", updated}};
  EXPECT_EQ(r.body, want.dump());
  // The row is checked apart from the answer because the two differ: the answer shows an empty
  // description and created 0, while the row keeps "stored description" and 1000.
  EXPECT_EQ(Text(Db(), "SELECT name FROM namespaces WHERE id = " + ids), "After update");
  EXPECT_EQ(Text(Db(), "SELECT description FROM namespaces WHERE id = " + ids), "stored description");
  EXPECT_EQ(Scalar(Db(), "SELECT created FROM namespaces WHERE id = " + ids), 1000);
}

TEST_F(Namespaces, UpdateHandsTheNamespaceToTheNamedOwner) {
  const int64_t id = AddNamespace(alice_.id, "To be moved");
  const std::string ids = std::to_string(id);
  Response r = Call(alice_, "POST", "/namespaces/" + ids,
                    R"({"name":"Moved away","owner":{"id":)" + std::to_string(carol_.id) + "}}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only carol's id was sent, yet the answer holds her full account. When the owner stays the
  // same, the test above gets the owner back just as it was sent.
  EXPECT_EQ(Json::parse(r.body)["owner"], UserJson(carol_));
  EXPECT_EQ(Scalar(Db(), "SELECT owner_id FROM namespaces WHERE id = " + ids), carol_.id);
  // Now alice holds nothing on it.
  EXPECT_EQ(Call(alice_, "GET", "/namespaces/" + ids).status, 403);
}

TEST_F(Namespaces, UpdateRefusals) {
  const int64_t id = AddNamespace(alice_.id, "Guarded one");
  const std::string path = "/namespaces/" + std::to_string(id);
  // Right 1 is given on purpose, to show that changing the namespace itself needs more than a
  // write share.
  Share(bob_.id, id, 1);
  // Names the present owner, an existing account, so that the 403 rows cannot be explained by a
  // bad owner in the body.
  const std::string with_owner = R"({"name":"Changed name","owner":{"id":)" + std::to_string(alice_.id) + "}}";
  struct Case {
    const char* what;
    Account who;
    std::string path;
    std::string body;
    long status;
    std::string answer;
  };
  // A missing namespace is answered 403 here, unlike the 404 for reading, because the rights check
  // fails on it first.
  const Case cases[] = {
      {"no owner", alice_, path, R"({"name":"Changed name"})", 404,
       R"({"code":1005,"message":"The user does not exist."})"},
      {"owner without account", alice_, path, R"({"name":"Changed name","owner":{"id":77777}})", 404,
       R"({"code":1005,"message":"The user does not exist."})"},
      {"write share is not enough", bob_, path, with_owner, 403, R"({"message":"Forbidden"})"},
      {"stranger", carol_, path, with_owner, 403, R"({"message":"Forbidden"})"},
      {"missing namespace", alice_, "/namespaces/98765", with_owner, 403, R"({"message":"Forbidden"})"},
      {"short name", alice_, path, R"({"name":"abc"})", 400, ""},
  };
  for (const Case& c : cases) {
    Response r = Call(c.who, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
  }
  // Read once after the loop: name and owner must have survived all the rows above.
  EXPECT_EQ(Text(Db(), "SELECT name FROM namespaces WHERE id = " + std::to_string(id)), "Guarded one");
  EXPECT_EQ(Scalar(Db(), "SELECT owner_id FROM namespaces WHERE id = " + std::to_string(id)), alice_.id);
  EXPECT_NE(
      server_->Stderr().find("Error occurred during CanUpdate for Namespace: Namespace does not exist [ID: 98765]"),
      std::string::npos);
}

TEST_F(Namespaces, DeleteRemovesListsAndTasksButNotShares) {
  const int64_t id = AddNamespace(alice_.id, "To be deleted");
  const std::string ids = std::to_string(id);
  // Two lists with three tasks each give the 6 tasks counted below, and each list also gets a
  // share for bob.
  for (int i = 0; i < 2; ++i) {
    const int64_t l = InsertList(Db(), {.owner = alice_.id, .namespace_id = id, .title = "A doomed list"});
    for (int t = 0; t < 3; ++t) InsertTask(Db(), {.list = l, .creator = alice_.id, .text = "A doomed task"});
    InsertShare(Db(), "users_list", "user_id", bob_.id, "list_id", l, 0);
  }
  Share(bob_.id, id, 0);
  InsertShare(Db(), "team_namespaces", "team_id", 1, "namespace_id", id, 0);
  // This subquery finds tasks through their lists, so it is of use only while the lists exist.
  // After the deletion it would be empty and the count 0 even if tasks were left behind.
  const std::string lists = "(SELECT id FROM list WHERE namespace_id = " + ids + ")";
  // Counts the whole table, so the later comparison holds whatever other shares are stored.
  const int64_t share_rows = Scalar(Db(), "SELECT COUNT(*) FROM users_list");

  // Bob can read but not delete. The count of 6 on the next line shows that his refused request
  // had not removed any task.
  EXPECT_EQ(Call(bob_, "DELETE", "/namespaces/" + ids).status, 403);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM tasks WHERE list_id IN " + lists), 6);

  Response r = Call(alice_, "DELETE", "/namespaces/" + ids);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Successfully deleted."})");
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM namespaces WHERE id = " + ids), 0);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM list WHERE namespace_id = " + ids), 0);
  // Counted by text and not by list, since the lists are gone by now. This relies on no other test
  // storing a task with that text.
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM tasks WHERE text = 'A doomed task'"), 0);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM users_namespace WHERE namespace_id = " + ids), 1);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM team_namespaces WHERE namespace_id = " + ids), 1);
  EXPECT_EQ(Scalar(Db(), "SELECT COUNT(*) FROM users_list"), share_rows);

  // Gone now: refused by the check, not answered 404.
  r = Call(alice_, "DELETE", "/namespaces/" + ids);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"message":"Forbidden"})");
  // An id that is not a number fails while the URL is read, with a message of its own, and not as
  // a missing right.
  EXPECT_EQ(Call(alice_, "DELETE", "/namespaces/abc").body, R"({"message":"Invalid URL param."})");
}

}  // namespace
}  // namespace orbisca::testing
