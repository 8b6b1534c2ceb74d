/*
 * Pins the exact text that records, lists of records and JSON values are written as, in compact
 * and pretty form, along with string escaping and the query switch for pretty output. Whole
 * answers are compared as text where key order and blanks matter, since parsing them would hide
 * both. Long answers are searched for fragments that cross the joint under test, or parsed back to
 * compare values. The tests share no state; each fills its own records.
 */
#include "routes/codec/json_writer.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/codec/test_records.h"

namespace orbisca::routes::codec {
namespace {

using testing::TList;
using testing::TTask;
using testing::TTeamUser;
using testing::TUser;

TEST(JSONWriter, TaskKeysInFieldOrderWithCreatorInline) {
  TTask t;
  t.ID = 3;
  t.Text = "Milk";
  t.Done = true;
  t.DueDateUnix = -5;
  t.CreatedByID = 9;  // not serialised
  t.ListID = 2;
  t.CreatedBy.ID = 9;
  t.CreatedBy.Username = "bob";
  t.CreatedBy.Password = "hash";  // not serialised
  // createdBy is a nested record under its own key, so it opens a new object, unlike an embedded
  // record.
  EXPECT_EQ(ToJSON(t), R"({"id":3,"text":"Milk","description":"","done":true,"dueDate":-5,"reminderDate":0,)"
                       R"("listID":2,"created":0,"updated":0,)"
                       R"("createdBy":{"id":9,"username":"bob","email":"","created":0,"updated":0}})");
}

TEST(JSONWriter, ListsOfRecords) {
  TList l;
  // Unloaded owner: zero values; unfilled task list: null; hidden fields left out.
  l.OwnerID = 4;
  l.NamespaceID = 5;
  const std::string zero_user = R"({"id":0,"username":"","email":"","created":0,"updated":0})";
  EXPECT_EQ(ToJSON(l), R"({"id":0,"title":"","description":"","owner":)" + zero_user +
                           R"(,"tasks":null,"created":0,"updated":0})");

  // emplace() makes the list present but empty, which must read as [] and not as null.
  l.Tasks.emplace();
  EXPECT_NE(ToJSON(l).find(R"("tasks":[],)"), std::string::npos);

  // Two elements are the fewest that need a comma between them and reach the reservation in
  // RoomForOthers, which returns early for a count below 2.
  l.Tasks->resize(2);
  (*l.Tasks)[1].ID = 8;
  const std::string json = ToJSON(l);
  EXPECT_NE(json.find(R"("tasks":[{"id":0,)"), std::string::npos);
  EXPECT_NE(json.find(R"(},{"id":8,)"), std::string::npos);

  // A vector goes through Array, which steps by the descriptor's size instead of asking ListOps;
  // the id in the second record shows that the step lands right.
  std::vector<TUser> users(2);
  users[1].ID = 1;
  EXPECT_EQ(ToJSON(users), "[" + zero_user + R"(,{"id":1,"username":"","email":"","created":0,"updated":0}])");
  EXPECT_EQ(ToJSON(std::vector<TUser>{}), "[]");
  EXPECT_EQ(ToJSON(std::optional<std::vector<TUser>>{}), "null");
}

TEST(JSONWriter, EmbeddedRecordStandsInline) {
  TTeamUser r;
  r.User.ID = 2;
  r.User.Username = "alice";
  r.Admin = true;
  // The user's fields get no key of their own around them and share one run of commas with admin.
  EXPECT_EQ(ToJSON(r), R"({"id":2,"username":"alice","email":"","created":0,"updated":0,"admin":true})");
}

TEST(JSONWriter, StringEscaping) {
  struct Case {
    std::string in, out;
  };
  // Inputs holding control bytes are built with an explicit length: from a bare literal, the
  // string would end at the NUL and the case would test only "nul".
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"Grüße 日本 🍵", "\"Grüße 日本 🍵\""},  // non-ASCII stays as it is
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept
      // Every byte that starts no well-formed sequence becomes one \ufffd.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // cut two-byte sequence
      {"\xe6\x97", R"("\ufffd\ufffd")"},                      // cut three-byte sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xff<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever came in, the result is valid JSON that reads back.
    EXPECT_TRUE(nlohmann::json::accept(out)) << c.in;
  }
}

// Every answer escapes the line and paragraph separators, so that a record stays one
// JavaScript string literal wherever it is pasted.
TEST(JSONWriter, SeparatorsInARecordAreEscaped) {
  TTask t;
  t.Text = "one\xE2\x80\xA8two";
  t.CreatedBy.Username = "\xE2\x80\xA9";
  const std::string json = ToJSON(std::vector<TTask>{t});
  EXPECT_NE(json.find(R"("text":"one\u2028two")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("username":"\u2029")"), std::string::npos) << json;
  // Both separators begin with these two bytes in UTF-8, so one search rules out either in raw
  // form.
  EXPECT_EQ(json.find("\xE2\x80"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)[0]["text"], t.Text);
  // Maps take the Value path instead of the record path and must escape alike.
  EXPECT_EQ(ToJSON(nlohmann::json{{"k", t.Text}}), R"({"k":"one\u2028two"})");
}

TEST(JSONWriter, PrettyIndentsByTwoBlanks) {
  TTask task;
  task.Text = "x";
  TList l;
  l.ID = 1;
  l.Tasks = std::vector<TTask>{task};
  const std::string pretty = ToJSON(l, true);
  // 38 characters are the brace line (2), the id line (11), the title line (15) and the first 10
  // of the next.
  EXPECT_EQ(pretty.substr(0, 38), "{\n  \"id\": 1,\n  \"title\": \"\",\n  \"descrip");
  EXPECT_NE(pretty.find("  \"owner\": {\n    \"id\": 0,\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"tasks\": [\n    {\n      \"id\": 0,\n      \"text\": \"x\",\n"), std::string::npos);
  // Closing brackets step back one level each: createdBy at depth 3 (6 blanks), the task at 2 (4),
  // the list at 1 (2).
  EXPECT_NE(pretty.find("\n      }\n    }\n  ],\n  \"created\": 0,"), std::string::npos);
  EXPECT_TRUE(pretty.ends_with(",\n  \"updated\": 0\n}")) << pretty;  // no final newline
  // The same value as the compact form.
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(ToJSON(l)));

  EXPECT_EQ(ToJSON(std::vector<TUser>{}, true), "[]");
  EXPECT_EQ(ToJSON(std::vector<TUser>(1), true),
            "[\n  {\n    \"id\": 0,\n    \"username\": \"\",\n    \"email\": \"\",\n    \"created\": 0,\n"
            "    \"updated\": 0\n  }\n]");
  TList empty_tasks;
  empty_tasks.Tasks.emplace();
  EXPECT_NE(ToJSON(empty_tasks, true).find("\"tasks\": [],"), std::string::npos);
}

TEST(JSONWriter, Maps) {
  const auto m = nlohmann::json::parse(R"({"zeta":1,"alpha":{"b":[true,null,"<&>"],"a":{}},"mid":[],"neg":-3,
      "big":18446744073709551615,"f":[1.0,0.5,1e21,1e-7,123456.789,-0.0]})");
  // Numbers at the edges: 18446744073709551615 is the largest uint64_t and fills all 20 digits
  // reserved for it. 1e21 is the first magnitude in exponent form and keeps its plus sign, while
  // 1e-7 loses the zero of "1e-07". -0.0 counts as zero, so it stays in plain form with its sign.
  EXPECT_EQ(ToJSON(m), R"({"alpha":{"a":{},"b":[true,null,"\u003c\u0026\u003e"]},"big":18446744073709551615,)"
                       R"("f":[1,0.5,1e+21,1e-7,123456.789,-0],"mid":[],"neg":-3,"zeta":1})");
  EXPECT_EQ(ToJSON(nlohmann::json::parse(R"({"b":{"c":[1,{}]},"a":[]})"), true),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      {}\n    ]\n  }\n}");
  // Built from a string, not parsed, because the parser rejects malformed UTF-8.
  EXPECT_EQ(ToJSON(nlohmann::json(std::string("\xff"))), R"("\ufffd")");
  EXPECT_EQ(ToJSON(nlohmann::json(std::nan(""))), "null");
}

TEST(JSONWriter, PrettyRequested) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_TRUE(PrettyRequested(Q{{"pretty", ""}}));
  // Only the name counts, so even the value "false" turns pretty output on.
  EXPECT_TRUE(PrettyRequested(Q{{"page", "2"}, {"pretty", "false"}}));
  EXPECT_FALSE(PrettyRequested(Q{}));
  // Names must match whole and in case.
  EXPECT_FALSE(PrettyRequested(Q{{"Pretty", "1"}, {"prettyx", "1"}}));
}

}  // namespace
}  // namespace orbisca::routes::codec
