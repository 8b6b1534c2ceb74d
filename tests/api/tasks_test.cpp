// Tasks over HTTP: create (PUT /lists/:list), update and delete (/tasks/:listtask), and who
// may do each, against the real server.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using nlohmann::json;

// Puts accounts, lists, tasks and shares straight into the database, so a test sends only the
// requests it is about. The server is a member and gtest builds a new fixture for each test, so no
// rows or log lines carry over.
class TasksApi : public ::testing::Test {
 protected:
  int64_t Exec(const std::string& sql) { return Sql(s_.db_path(), sql); }

  Account User(const std::string& name) { return SeedAccount(s_.db_path(), name); }
  int64_t Namespace(int64_t owner) { return InsertNamespace(s_.db_path(), {.owner = owner}); }
  int64_t List(int64_t owner, int64_t ns) { return InsertList(s_.db_path(), {.owner = owner, .namespace_id = ns}); }
  // The numbers all differ, so that a test can tell from a value which stored field it came from
  // and whether a request replaced it.
  int64_t Task(int64_t list, int64_t creator) {
    return InsertTask(s_.db_path(), {.list = list,
                                     .creator = creator,
                                     .text = "stored text",
                                     .description = "stored description",
                                     .due = 1000,
                                     .reminder = 900,
                                     .created = 100,
                                     .updated = 200});
  }
  // One helper for the four share tables: the caller names the table and the columns for the
  // holder and the object, and these must fit together.
  void Share(const std::string& table, const std::string& holder_col, int64_t holder, const std::string& object_col,
             int64_t object, int right) {
    InsertShare(s_.db_path(), table, holder_col, holder, object_col, object, right);
  }
  // The flag in each pair makes that user an admin of the team. It says nothing about the level
  // the team is later given on a list.
  int64_t Team(const std::vector<std::pair<int64_t, bool>>& members) { return InsertTeam(s_.db_path(), 1, members); }
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is neither
  // an array nor an object, instead of throwing.
  json Body(const Response& r) { return json::parse(r.body, nullptr, false); }
  // The task as the task listing shows it to the user, or null.
  json Listed(const std::string& token, int64_t task) {
    Response r = s_.Api("GET", "/tasks", token);
    EXPECT_EQ(r.status, 200) << r.body;
    json all = Body(r);
    // The listing is the text null when there are no tasks, so the loop must not assume an array.
    if (all.is_array())
      for (const json& t : all)
        if (t.value("id", int64_t{0}) == task) return t;
    // Becomes a JSON null, so callers ask is_object or is_null rather than comparing with a task.
    return nullptr;
  }

  Server s_;
};

// The body claims an id, a list and a creator of its own, and each must lose: the id against a new
// one, the list against the path, the creator against the account of the token.
TEST_F(TasksApi, CreateAnswersTheNewTaskWithTheActingUserAsCreator) {
  Account owner = User("owner");
  Account other = User("other");
  const int64_t list = List(owner.id, Namespace(owner.id));
  // Taken before the request, so that a time stamp set by the server cannot be smaller.
  const int64_t before = std::time(nullptr);

  Response r = s_.Api("PUT", "/lists/" + S(list), owner.token,
                      R"({"id": 99, "text": "buy some milk", "dueDate": 300, "listID": 12345,
                          "createdBy": {"id": )" +
                          S(other.id) + R"(, "username": "other"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  json t = Body(r);
  EXPECT_NE(t["id"], 99);
  EXPECT_EQ(t["text"], "buy some milk");
  EXPECT_EQ(t["dueDate"], 300);
  EXPECT_EQ(t["listID"], list) << "the path parameter names the list";
  EXPECT_GE(t["created"].get<int64_t>(), before);
  EXPECT_EQ(t["updated"], t["created"]);
  const json& by = t["createdBy"];
  EXPECT_EQ(by["id"], owner.id);
  EXPECT_EQ(by["username"], "owner");
  EXPECT_EQ(by["email"], "owner@example.com");
  EXPECT_GT(by["created"].get<int64_t>(), 0);
  EXPECT_GT(by["updated"].get<int64_t>(), 0);
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  EXPECT_EQ(r.body.find("$2a$"), std::string::npos) << "the hash never leaves";

  // The answer could be right without the row being so; reading the task back shows that it was
  // stored under the list of the path.
  json listed = Listed(owner.token, t["id"]);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["listID"], list);
}

TEST_F(TasksApi, CreateRefusals) {
  Account owner = User("owner");
  Account reader = User("reader");
  Account gone = User("goneuser");
  const int64_t ns = Namespace(owner.id);
  const int64_t list = List(owner.id, ns);
  // Owned by the account that is about to vanish, in a namespace that stays, so its list outlives
  // it.
  const int64_t gone_list = List(gone.id, ns);
  Share("users_list", "user_id", reader.id, "list_id", list, 0);
  // Must follow the seeding. The list still names this account as its owner, so the request gets
  // past the check of rights and fails only when the account itself is looked up, with 404 and
  // code 1005.
  Exec("DELETE FROM users WHERE id = " + S(gone.id));

  struct Case {
    const char* name;
    const std::string& token;
    int64_t list;
    std::string body;
    long status;
    int code;  // 0: none checked
  };
  // A missing list is answered like one without write access, with 403. The text "abc" is sent by
  // the owner, so that only its length can be the reason for the refusal.
  const Case cases[] = {
      {"list does not exist", owner.token, list + 100, R"({"text":"valid text"})", 403, 0},
      {"read share only", reader.token, list, R"({"text":"valid text"})", 403, 0},
      {"text too short", owner.token, list, R"({"text":"abc"})", 400, 2002},
      {"account gone while owning the list", gone.token, gone_list, R"({"text":"valid text"})", 404, 1005},
  };
  for (const Case& c : cases) {
    Response r = s_.Api("PUT", "/lists/" + S(c.list), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(Body(r)["code"], c.code) << c.name;
    }
  }
  // The text null is how this route shows no tasks at all, where the share listings answer an
  // empty array.
  Response all = s_.Api("GET", "/tasks", owner.token);
  EXPECT_EQ(all.body, "null") << "nothing was created";
}

// The line and paragraph separators are escaped in every answer, as in the error texts:
// raw, they end a JavaScript string literal.
TEST_F(TasksApi, SeparatorsInATaskAreEscapedInTheAnswers) {
  Account owner = User("owner");
  const int64_t list = List(owner.id, Namespace(owner.id));
  // A raw literal keeps the backslashes, so the request carries the escapes and not the characters
  // themselves.
  Response r = s_.Api("PUT", "/lists/" + S(list), owner.token, R"({"text": "one\u2028two\u2029three"})");
  ASSERT_EQ(r.status, 201) << r.body;
  for (const std::string& path : {"/lists/" + S(list), std::string("/tasks")}) {
    Response got = s_.Api("GET", path, owner.token);
    ASSERT_EQ(got.status, 200) << path << ": " << got.body;
    EXPECT_NE(got.body.find(R"("text":"one\u2028two\u2029three")"), std::string::npos) << path << ": " << got.body;
    // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so a search for the first two bytes
    // finds either of them in raw form.
    EXPECT_EQ(got.body.find("\xE2\x80"), std::string::npos) << path;
  }
  EXPECT_NE(r.body.find(R"("text":"one\u2028two\u2029three")"), std::string::npos) << r.body;
  // Parsing turns the escapes back into the characters, which shows that the text itself is
  // unchanged. A hex escape in C++ takes in all hex digits after it, so a word starting with a to
  // f could not follow directly here.
  EXPECT_EQ(Body(r)["text"], "one\xE2\x80\xA8two\xE2\x80\xA9three");
}

// An empty string or a zero means "keep the stored value", while done is taken as sent, or as
// false if absent. The list in the body affects the answer alone, so the answer and the stored row
// are checked separately.
TEST_F(TasksApi, UpdateKeepsEmptyFieldsTakesDoneAndNeverMovesTheTask) {
  Account owner = User("owner");
  const int64_t ns = Namespace(owner.id);
  const int64_t list = List(owner.id, ns);
  const int64_t elsewhere = List(owner.id, ns);
  const int64_t task = Task(list, owner.id);
  const std::string path = "/tasks/" + S(task);
  const int64_t before = std::time(nullptr);

  Response r = s_.Api("POST", path, owner.token,
                      R"({"text":"changed text","done":true,"description":"","dueDate":0,"reminderDate":0,"listID":)" +
                          S(elsewhere) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  json t = Body(r);
  EXPECT_EQ(t["text"], "changed text");
  EXPECT_EQ(t["done"], true);
  EXPECT_EQ(t["description"], "stored description") << "cannot be cleared";
  EXPECT_EQ(t["dueDate"], 1000) << "cannot be removed";
  EXPECT_EQ(t["reminderDate"], 900) << "cannot be removed";
  EXPECT_EQ(t["listID"], elsewhere) << "shown in the answer only";
  EXPECT_EQ(t["created"], 100) << "the answer carries the stored time stamps";
  EXPECT_EQ(t["updated"], 200);
  EXPECT_EQ(t["createdBy"]["id"], owner.id);

  json listed = Listed(owner.token, task);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["listID"], list) << "the task stays in its list";
  EXPECT_EQ(listed["done"], true);
  // The answer above still showed 200, the old stamp, while the row already has the new one.
  EXPECT_GE(listed["updated"].get<int64_t>(), before) << "the row got a fresh \"updated\"";
  Response old_list = s_.Api("GET", "/lists/" + S(list), owner.token);
  ASSERT_EQ(old_list.status, 200) << old_list.body;
  ASSERT_TRUE(Body(old_list)["tasks"].is_array());
  // Seen from the list's side as well: the task is still the first one in its old list.
  EXPECT_EQ(Body(old_list)["tasks"][0]["id"], task);

  // Without "done" the task is no longer done; given values replace the stored ones.
  r = s_.Api("POST", path, owner.token,
             R"({"text":"changed again","description":"new one","dueDate":-5,"listID":)" + S(list) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  listed = Listed(owner.token, task);
  EXPECT_EQ(listed["done"], false);
  EXPECT_EQ(listed["description"], "new one");
  // Only zero counts as empty; a negative date is taken as it is. The reminder, left out of this
  // request, stays at 900 just like one sent as zero.
  EXPECT_EQ(listed["dueDate"], -5);
  EXPECT_EQ(listed["reminderDate"], 900);
}

TEST_F(TasksApi, AMissingTaskOrAGoneCreatorIsRefusedNotReportedMissing) {
  Account owner = User("owner");
  Account creator = User("creator");
  const int64_t list = List(owner.id, Namespace(owner.id));
  // Made by an account that is deleted next, in a list the owner may write to. His right to the
  // list is thus not what the refusal turns on.
  const int64_t orphan = Task(list, creator.id);
  Exec("DELETE FROM users WHERE id = " + S(creator.id));
  const std::string body = R"({"text":"valid text","listID":)" + S(list) + "}";

  // All four answer 403, so the client cannot tell a missing task from one it may not touch. The
  // reason appears only in the server's log.
  EXPECT_EQ(s_.Api("POST", "/tasks/9999", owner.token, body).status, 403);
  EXPECT_EQ(s_.Api("DELETE", "/tasks/9999", owner.token).status, 403);
  EXPECT_EQ(s_.Api("POST", "/tasks/" + S(orphan), owner.token, body).status, 403);
  EXPECT_EQ(s_.Api("DELETE", "/tasks/" + S(orphan), owner.token).status, 403);

  // Read after the four requests, since each of them has to add its line first. The search does
  // not depend on the order of the lines.
  const std::string log = s_.Stderr();
  const std::vector<std::string> lines = {
      "Error occurred during CanUpdate for ListTask: List task does not exist. [ID: 9999]",
      "Error occurred during CanDelete for ListTask: List task does not exist. [ID: 9999]",
      "Error occurred during CanUpdate for ListTask: User does not exist [user id: " + S(creator.id) + "]",
      "Error occurred during CanDelete for ListTask: User does not exist [user id: " + S(creator.id) + "]",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(Listed(owner.token, orphan).is_object()) << "the refused task is untouched";
}

TEST_F(TasksApi, DeleteRemovesTheTask) {
  Account owner = User("owner");
  const int64_t list = List(owner.id, Namespace(owner.id));
  const int64_t task = Task(list, owner.id);
  // A second task with the same content in the same list, to show that the deletion goes by id and
  // takes nothing else with it.
  const int64_t kept = Task(list, owner.id);
  Response r = s_.Api("DELETE", "/tasks/" + S(task), owner.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Successfully deleted."})");
  EXPECT_TRUE(Listed(owner.token, task).is_null());
  EXPECT_TRUE(Listed(owner.token, kept).is_object());
  EXPECT_EQ(s_.Api("DELETE", "/tasks/" + S(task), owner.token).status, 403) << "gone now";
}

// Who may create, update and delete tasks of a list: whoever may write to it.
TEST_F(TasksApi, RightsMatrix) {
  Account ns_owner = User("nsowner");
  Account list_owner = User("listowner");
  // The list belongs to someone other than the owner of its namespace, so the two kinds of
  // ownership are tested apart.
  const int64_t ns = Namespace(ns_owner.id);
  const int64_t list = List(list_owner.id, ns);

  struct Holder {
    std::string name;
    bool may_write;
    Account account;
  };
  std::vector<Holder> holders = {{"list owner", true, list_owner}, {"namespace owner", true, ns_owner}};
  const char* levels[] = {"read", "write", "admin"};
  for (int right = 0; right < 3; ++right) {
    const std::string level = levels[right];
    // Read is 0, write 1 and admin 2, so for tasks write and admin come to the same.
    const bool writes = right >= 1;
    Account ul = User("ul" + level);
    Share("users_list", "user_id", ul.id, "list_id", list, right);
    holders.push_back({"user share on the list, " + level, writes, ul});
    Account un = User("un" + level);
    Share("users_namespace", "user_id", un.id, "namespace_id", ns, right);
    holders.push_back({"user share on the namespace, " + level, writes, un});

    Account tl_member = User("tlm" + level);
    Account tl_admin = User("tla" + level);
    // A plain member and a team admin are expected to do equally well. Being admin of a team that
    // holds a read share does not allow writing to the list.
    Share("team_list", "team_id", Team({{tl_member.id, false}, {tl_admin.id, true}}), "list_id", list, right);
    holders.push_back({"team share on the list, member, " + level, writes, tl_member});
    holders.push_back({"team share on the list, team admin, " + level, writes, tl_admin});
    Account tn_member = User("tnm" + level);
    Account tn_admin = User("tna" + level);
    Share("team_namespaces", "team_id", Team({{tn_member.id, false}, {tn_admin.id, true}}), "namespace_id", ns, right);
    holders.push_back({"team share on the namespace, member, " + level, writes, tn_member});
    holders.push_back({"team share on the namespace, team admin, " + level, writes, tn_admin});
  }
  holders.push_back({"stranger", false, User("stranger")});

  for (const Holder& h : holders) {
    // Fresh tasks for each holder, because one who may write deletes his. They are created by the
    // namespace owner, so no other holder can owe his access to having made the task.
    const int64_t to_update = Task(list, ns_owner.id);
    const int64_t to_delete = Task(list, ns_owner.id);
    // The text is long enough to be valid, so a refusal can only come from the rights. All three
    // statuses are collected first and then compared, and a failure names the holder.
    const long created = s_.Api("PUT", "/lists/" + S(list), h.account.token, R"({"text":"valid text"})").status;
    const long updated =
        s_.Api("POST", "/tasks/" + S(to_update), h.account.token, R"({"text":"valid text","listID":)" + S(list) + "}")
            .status;
    const long deleted = s_.Api("DELETE", "/tasks/" + S(to_delete), h.account.token).status;
    EXPECT_EQ(created, h.may_write ? 201 : 403) << h.name;
    EXPECT_EQ(updated, h.may_write ? 200 : 403) << h.name;
    EXPECT_EQ(deleted, h.may_write ? 200 : 403) << h.name;
  }
}

}  // namespace
}  // namespace orbisca::testing
