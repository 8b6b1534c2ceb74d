/*
 * Checks that the record descriptors agree with hand-written tables and that real records can be
 * read and written through them. Cases() holds the expected rows, Render() turns a live db::Field
 * into the same string form, and the schema test compares the two lists. The rule and secret tests
 * walk those cases again, so a record added there is covered by these three tests at once. The
 * remaining tests check table order, JSON key order, access through untyped pointers, the CObject
 * view of a record and the null state of Listing.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "db/test_rules.h"

namespace orbisca::models {
namespace {

// One field as the tables below write it. type: "int", "bool", "text", a nested record's
// name, or "[Name]" for a list of records. marks: PK, NN, UQ, IX, EMBED, form=<name>.
struct Exp {
  // The rows below fill these strings by position. As they share one type, reordering them would
  // still compile while shifting values into the wrong column. A column that doesn't apply is
  // written as "".
  std::string name, type, column, sql_type, marks, json, rule, param;
  // Compares member by member, so a string added to the struct takes part in the schema test
  // without further code.
  bool operator==(const Exp&) const = default;
};

// GoogleTest finds this operator through the namespace of Exp and uses it when EXPECT_EQ fails.
// Without it a mismatch would print as raw bytes instead of a readable row.
std::ostream& operator<<(std::ostream& os, const Exp& e) {
  return os << "{" << e.name << " | " << e.type << " | " << e.column << " | " << e.sql_type << " | " << e.marks << " | "
            << e.json << " | " << e.rule << " | " << e.param << "}";
}

// Flattens a field to the notation of the tables. For User's Username it yields name "Username",
// type "text", marks "NN UQ" and rule "length(5|250)".
Exp Render(const db::Field& f) {
  Exp e;
  e.name = f.name;
  // There is no default branch. A kind not handled here leaves the type empty, and since each
  // expected row names a type, the comparison then fails.
  switch (f.kind) {
    case db::FieldKind::Int: e.type = "int"; break;
    case db::FieldKind::Bool: e.type = "bool"; break;
    case db::FieldKind::Text: e.type = "text"; break;
    // A single record is written by the name of its descriptor, so the Owner field of List gives
    // "User". nested() is needed just for the two record kinds.
    case db::FieldKind::Record: e.type = f.nested()->name; break;
    case db::FieldKind::RecordList: e.type = "[" + std::string(f.nested()->name) + "]"; break;
  }
  e.column = f.column;
  e.sql_type = f.sql_type;
  std::vector<std::string> marks;
  // PrimaryKey() implies NOT NULL and UNIQUE; written as PK alone.
  if (f.primary_key) {
    marks.push_back("PK");
  } else {
    // Reached for non-key fields alone. The order of the pushes fixes the order of the words, so a
    // table must say "NN IX"; "IX NN" would not match.
    if (f.not_null) marks.push_back("NN");
    if (f.unique) marks.push_back("UQ");
  }
  if (f.index) marks.push_back("IX");
  if (f.embedded) marks.push_back("EMBED");
  if (!f.form.empty()) marks.push_back("form=" + std::string(f.form));
  // Joins with a space before each mark but the first: {"NN", "UQ"} becomes "NN UQ", and a field
  // without marks keeps the empty string.
  for (size_t i = 0; i < marks.size(); ++i) e.marks += (i ? " " : "") + marks[i];
  e.json = f.json;
  e.rule = f.rule;
  e.param = f.param;
  return e;
}

// describe is a plain function pointer, so building the table does not call any Describe(); the
// tests call it when they reach the case.
struct RecordCase {
  const db::Descriptor& (*describe)();
  std::string name, table;
  std::vector<Exp> fields;
};

// Copied into the cases that end with or contain the two timestamps, so an edit here changes the
// expectation for each of those records.
const Exp kCreated{"Created", "int", "created", "BIGINT(20)", "", "created", "range(0|0)", ""};
const Exp kUpdated{"Updated", "int", "updated", "BIGINT(20)", "", "updated", "range(0|0)", ""};
// The argument lands in the last column, param. Id("list") expects the key field to carry param
// "list", while Id() expects none.
Exp Id(std::string param = "") { return {"ID", "int", "id", "INT(11)", "PK", "id", "", param}; }

// The column names are the oracle for the underscore rule as well.
const std::vector<RecordCase>& Cases() {
  // Built on the first call, from inside a test, when kCreated and kUpdated are already
  // initialised. Later calls return the same vector, so references into it stay valid.
  static const std::vector<RecordCase> cases = {
      {&User::Describe,
       "User",
       "users",
       {Id(),
        {"Username", "text", "username", "VARCHAR(250)", "NN UQ", "username", "length(5|250)", ""},
        {"Password", "text", "password", "VARCHAR(250)", "NN", "", "", ""},
        {"Email", "text", "email", "VARCHAR(250)", "", "email", "email,length(0|250)", ""},
        {"IsActive", "bool", "is_active", "TINYINT(1)", "", "", "", ""},
        {"PasswordResetToken", "text", "password_reset_token", "VARCHAR(450)", "", "", "", ""},
        {"EmailConfirmToken", "text", "email_confirm_token", "VARCHAR(450)", "", "", "", ""},
        kCreated,
        kUpdated}},
      {&List::Describe,
       "List",
       "list",
       {Id("list"),
        {"Title", "text", "title", "VARCHAR(250)", "", "title", "required,runelength(5|250)", ""},
        {"Description", "text", "description", "VARCHAR(1000)", "", "description", "runelength(0|1000)", ""},
        {"OwnerID", "int", "owner_id", "INT(11)", "IX", "", "", ""},
        {"NamespaceID", "int", "namespace_id", "INT(11)", "IX", "", "", "namespace"},
        {"Owner", "User", "", "", "", "owner", "", ""},
        {"Tasks", "[ListTask]", "", "", "", "tasks", "", ""},
        kCreated,
        kUpdated}},
      {&ListTask::Describe,
       "ListTask",
       "tasks",
       {Id("listtask"),
        {"Text", "text", "text", "VARCHAR(250)", "", "text", "required,runelength(5|250)", ""},
        {"Description", "text", "description", "VARCHAR(250)", "", "description", "runelength(0|250)", ""},
        {"Done", "bool", "done", "TINYINT(1)", "IX", "done", "", ""},
        {"DueDateUnix", "int", "due_date_unix", "BIGINT(20)", "IX", "dueDate", "", ""},
        {"ReminderUnix", "int", "reminder_unix", "BIGINT(20)", "IX", "reminderDate", "", ""},
        {"CreatedByID", "int", "created_by_id", "INT(11)", "", "", "", ""},
        {"ListID", "int", "list_id", "INT(11)", "IX", "listID", "required", "list"},
        kCreated,
        kUpdated,
        {"CreatedBy", "User", "", "", "", "createdBy", "", ""}}},
      {&Team::Describe,
       "Team",
       "teams",
       {Id("team"),
        {"Name", "text", "name", "VARCHAR(250)", "NN", "name", "required,runelength(5|250)", ""},
        {"Description", "text", "description", "VARCHAR(250)", "", "description", "runelength(0|250)", ""},
        {"CreatedByID", "int", "created_by_id", "INT(11)", "NN IX", "", "", ""},
        {"CreatedBy", "User", "", "", "", "created_by", "", ""},
        {"Members", "[TeamUser]", "", "", "", "members", "", ""},
        kCreated,
        kUpdated}},
      {&TeamMember::Describe,
       "TeamMember",
       "team_members",
       {Id(),
        {"TeamID", "int", "team_id", "INT(11)", "NN IX", "team_id", "", "team"},
        {"UserID", "int", "user_id", "INT(11)", "NN IX", "user_id", "", "user"},
        {"Admin", "bool", "admin", "TINYINT(1)", "IX", "admin", "", ""},
        kCreated,
        kUpdated}},
      {&TeamList::Describe,
       "TeamList",
       "team_list",
       {Id(),
        {"TeamID", "int", "team_id", "INT(11)", "NN IX", "team_id", "", "team"},
        {"ListID", "int", "list_id", "INT(11)", "NN IX", "list_id", "", "list"},
        {"Right", "int", "right", "INT(11)", "IX", "right", "length(0|2)", ""},
        kCreated,
        kUpdated}},
      {&TeamNamespace::Describe,
       "TeamNamespace",
       "team_namespaces",
       {Id(),
        {"TeamID", "int", "team_id", "INT(11)", "NN IX", "team_id", "", "team"},
        {"NamespaceID", "int", "namespace_id", "INT(11)", "NN IX", "namespace_id", "", "namespace"},
        {"Right", "int", "right", "INT(11)", "IX", "right", "length(0|2)", ""},
        kCreated,
        kUpdated}},
      {&Namespace::Describe,
       "Namespace",
       "namespaces",
       {Id("namespace"),
        {"Name", "text", "name", "VARCHAR(250)", "", "name", "required,runelength(5|250)", ""},
        {"Description", "text", "description", "VARCHAR(1000)", "", "description", "runelength(0|250)", ""},
        {"OwnerID", "int", "owner_id", "INT(11)", "NN IX", "", "", ""},
        {"Owner", "User", "", "", "", "owner", "", ""},
        kCreated,
        kUpdated}},
      {&ListUser::Describe,
       "ListUser",
       "users_list",
       {Id("namespace"),
        {"UserID", "int", "user_id", "INT(11)", "NN IX", "user_id", "", "user"},
        {"ListID", "int", "list_id", "INT(11)", "NN IX", "list_id", "", "list"},
        {"Right", "int", "right", "INT(11)", "IX", "right", "length(0|2)", ""},
        kCreated,
        kUpdated}},
      {&NamespaceUser::Describe,
       "NamespaceUser",
       "users_namespace",
       {Id("namespace"),
        {"UserID", "int", "user_id", "INT(11)", "NN IX", "user_id", "", "user"},
        {"NamespaceID", "int", "namespace_id", "INT(11)", "NN IX", "namespace_id", "", "namespace"},
        {"Right", "int", "right", "INT(11)", "IX", "right", "length(0|2)", ""},
        kCreated,
        kUpdated}},
      // Row types: read from result columns, never written.
      {&TeamUser::Describe,
       "TeamUser",
       "users",
       {{"User", "User", "", "", "EMBED", "", "", ""}, {"Admin", "bool", "admin", "TINYINT(1)", "", "admin", "", ""}}},
      {&UserWithRight::Describe,
       "UserWithRight",
       "users",
       {{"User", "User", "", "", "EMBED", "", "", ""}, {"Right", "int", "right", "INT(11)", "", "right", "", ""}}},
      {&TeamWithRight::Describe,
       "TeamWithRight",
       "teams",
       {{"Team", "Team", "", "", "EMBED", "", "", ""}, {"Right", "int", "right", "INT(11)", "", "right", "", ""}}},
      {&NamespaceWithLists::Describe,
       "NamespaceWithLists",
       "namespaces",
       {{"Namespace", "Namespace", "", "", "EMBED", "", "", ""}, {"Lists", "[List]", "", "", "", "lists", "", ""}}},
      // Request records and the message answer: no table, no rules.
      {&UserLogin::Describe,
       "UserLogin",
       "",
       {{"Username", "text", "", "", "form=username", "username", "", ""},
        {"Password", "text", "", "", "form=password", "password", "", ""}}},
      {&APIUserPassword::Describe,
       "APIUserPassword",
       "",
       {{"ID", "int", "", "", "", "id", "", ""},
        {"Username", "text", "", "", "", "username", "", ""},
        {"Password", "text", "", "", "", "password", "", ""},
        {"Email", "text", "", "", "", "email", "", ""}}},
      {&EmailConfirm::Describe, "EmailConfirm", "", {{"Token", "text", "", "", "", "token", "", ""}}},
      {&PasswordTokenRequest::Describe,
       "PasswordTokenRequest",
       "",
       {{"Username", "text", "", "", "", "user_name", "", ""}}},
      {&PasswordReset::Describe,
       "PasswordReset",
       "",
       {{"Token", "text", "", "", "", "token", "", ""}, {"NewPassword", "text", "", "", "", "new_password", "", ""}}},
      {&Message::Describe, "Message", "", {{"Message", "text", "", "", "", "message", "", ""}}},
  };
  return cases;
}

// Field order is part of the check: swapping two fields in a descriptor fails even when each field
// is otherwise right.
TEST(RecordsTest, DescriptorTablesMatchTheSchema) {
  for (const auto& c : Cases()) {
    // Adds the record's name to failures inside the loop; the line number alone would not tell
    // which case failed.
    SCOPED_TRACE(c.name);
    const db::Descriptor& d = c.describe();
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.table, c.table);
    std::vector<Exp> got;
    for (const auto& f : d.fields) got.push_back(Render(f));
    // Compares length as well as content, so a field missing from the table or from the descriptor
    // is reported. EXPECT rather than ASSERT lets the remaining records still be checked.
    EXPECT_EQ(got, c.fields);
  }
}

// The vector seen is handed to each call and searched afterwards for each entry of Tables(). The
// search compares addresses, so it relies on Describe() returning the same object each time.
TEST(RecordsTest, EveryRuleOfEveryTableParses) {
  std::vector<const db::Descriptor*> seen;
  for (const auto& c : Cases()) db::testing::ExpectRulesParse(c.describe, seen);
  // Prints the name of a table that none of the calls above recorded.
  for (const db::Descriptor* d : Tables()) EXPECT_NE(std::find(seen.begin(), seen.end(), d), seen.end()) << d->name;
}

// Collects "Record.Field" names in case order, then field order, and compares the whole list. A
// newly marked field fails the test just as a lost mark does.
TEST(RecordsTest, OnlyTheAccountsHashAndTokensAreSecret) {
  std::vector<std::string> secret;
  for (const auto& c : Cases())
    for (const db::Field& f : c.describe().fields)
      if (f.secret) secret.push_back(c.name + "." + std::string(f.name));
  EXPECT_EQ(secret, (std::vector<std::string>{"User.Password", "User.PasswordResetToken", "User.EmailConfirmToken"}));
}

// The expected names match the first ten cases. Row types such as TeamUser share a table name with
// a stored record but must not appear in Tables().
TEST(RecordsTest, TablesInSchemaOrder) {
  std::vector<std::string_view> names;
  for (const db::Descriptor* d : Tables()) names.push_back(d->name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"User", "List", "ListTask", "Team", "TeamMember", "TeamList",
                                                  "TeamNamespace", "Namespace", "ListUser", "NamespaceUser"}));
}

// The JSON keys of a record as written: embedded records inline, unserialised fields left out.
void JsonKeys(const db::Descriptor& d, std::vector<std::string>& out) {
  for (const auto& f : d.fields) {
    // Tested before serialised() because an embedded record has no key of its own. Its fields are
    // spliced in at its position, so UserWithRight gives the keys of User followed by "right". A
    // record that is not embedded, such as Owner, adds one key and is not entered.
    if (f.embedded) {
      JsonKeys(*f.nested(), out);
    } else if (f.serialised()) {
      out.emplace_back(f.json);
    }
  }
}
// Starts the recursion with an empty list; the overload above appends to the list it is given,
// which lets nested records share one output.
std::vector<std::string> JsonKeys(const db::Descriptor& d) {
  std::vector<std::string> out;
  JsonKeys(d, out);
  return out;
}

TEST(RecordsTest, JsonKeyOrder) {
  using Keys = std::vector<std::string>;
  // The order is that of the descriptor, so "createdBy" comes last, after the timestamps.
  // CreatedByID has an empty key and is absent.
  EXPECT_EQ(JsonKeys(ListTask::Describe()), (Keys{"id", "text", "description", "done", "dueDate", "reminderDate",
                                                  "listID", "created", "updated", "createdBy"}));
  // Five of User's nine fields. The password, the active flag and both tokens have no JSON key, so
  // this also pins that they stay out of the output.
  const Keys user{"id", "username", "email", "created", "updated"};
  EXPECT_EQ(JsonKeys(User::Describe()), user);
  Keys with_right = user;
  with_right.push_back("right");
  EXPECT_EQ(JsonKeys(UserWithRight::Describe()), with_right);

  const Keys team{"id", "name", "description", "created_by", "members", "created", "updated"};
  EXPECT_EQ(JsonKeys(Team::Describe()), team);
  Keys team_with_right = team;
  team_with_right.push_back("right");
  EXPECT_EQ(JsonKeys(TeamWithRight::Describe()), team_with_right);

  // The embedded Namespace supplies the first six keys, without its OwnerID, and the row's own
  // "lists" follows.
  EXPECT_EQ(JsonKeys(NamespaceWithLists::Describe()),
            (Keys{"id", "name", "description", "owner", "created", "updated", "lists"}));
}

TEST(RecordsTest, FieldsPointIntoTheirRecord) {
  // Through the descriptor alone, as the generic binder and writer see a record.
  NamespaceWithLists row;
  // Dropping the static type forces each access below to go through the descriptor's accessors.
  void* r = &row;
  const db::Descriptor& d = NamespaceWithLists::Describe();
  // Accessors expect the address of the record that their own descriptor describes. The fields of
  // Namespace are therefore reached through the embedded object's address, not through the row's.
  void* ns = d.Find("Namespace")->Nested(r);
  Namespace::Describe().Find("Name")->AsText(ns) = "Inbox";
  Namespace::Describe().Find("OwnerID")->AsInt(ns) = 7;
  const db::Field* lists = d.Find("Lists");
  // A list field that was never filled is null, which is distinct from a list with no rows.
  EXPECT_TRUE(lists->list->is_null(lists->ptr(r)));
  // Appending to the null list creates it with one new record and returns that record's address,
  // so the Title written next ends up in row.Lists.
  void* first = lists->list->append(lists->ptr(r));
  List::Describe().Find("Title")->AsText(first) = "Groceries";

  EXPECT_EQ(row.Namespace.Name, "Inbox");
  EXPECT_EQ(row.Namespace.OwnerID, 7);
  // ASSERT stops the test here, as the lines below dereference the optional and index its first
  // element.
  ASSERT_TRUE(row.Lists.has_value());
  ASSERT_EQ(row.Lists->size(), 1u);
  EXPECT_EQ((*row.Lists)[0].Title, "Groceries");
}

TEST(RecordsTest, CObjectExposesTheRecordItself) {
  List list;
  CObject& obj = list;
  // Compares addresses: Desc() must hand out the descriptor object itself, not an equal copy.
  EXPECT_EQ(&obj.Desc(), &List::Describe());
  // Self is the List, not the CObject sub-object (they differ with two interface bases).
  ASSERT_EQ(obj.Self(), static_cast<void*>(&list));
  // Desc() and Self() belong together, since the accessors of one are applied to the address given
  // by the other.
  obj.Desc().Find("Title")->AsText(obj.Self()) = "Written through the handler's view";
  obj.Desc().Find("ID")->AsInt(obj.Self()) = 5;
  EXPECT_EQ(list.Title, "Written through the handler's view");
  EXPECT_EQ(list.ID, 5);

  TeamWithRight row;
  row.Team.Name = "Crew";
  const Team& team = row.Team;
  // Covers the const overload, and a record held inside another one: Self() is the address of the
  // inner Team.
  EXPECT_EQ(team.Self(), static_cast<const void*>(&row.Team));
}

// Called through CObject, as generic code would do. An Error converts to true when it holds an
// error, so EXPECT_TRUE expects a failure from the operations, while the rights checks must answer
// a plain no.
TEST(RecordsTest, OperationsNotOfferedAnswerErrorAndNo) {
  TeamMember member;
  CObject& obj = member;
  User actor;
  actor.ID = 1;
  EXPECT_TRUE(obj.ReadAll("", actor, 1).err);
  EXPECT_TRUE(obj.ReadOne());
  EXPECT_TRUE(obj.Update());
  EXPECT_FALSE(obj.CanRead(actor));
  EXPECT_FALSE(obj.CanUpdate(actor));
  EXPECT_FALSE(obj.CanWrite(actor));
}

TEST(RecordsTest, ListingKeepsNullApartFromEmpty) {
  // A default Listing has no row type, so its descriptor is null; callers must test for that
  // before using it.
  const Listing none;
  EXPECT_TRUE(none.is_null());
  EXPECT_EQ(none.descriptor(), nullptr);
  EXPECT_EQ(none.size(), 0u);

  // The row type is spelled out because std::nullopt carries none to deduce. The result is null
  // but still knows its descriptor.
  const Listing null_rows = Listing::Of<List>(std::nullopt);
  EXPECT_TRUE(null_rows.is_null());
  EXPECT_EQ(null_rows.descriptor(), &List::Describe());

  // An engaged optional around an empty vector: size() is 0 as in the null cases, so is_null() is
  // what tells them apart.
  const Listing empty = Listing::Of(std::optional<std::vector<Namespace>>(std::vector<Namespace>{}));
  EXPECT_FALSE(empty.is_null());
  EXPECT_EQ(empty.size(), 0u);

  std::vector<UserWithRight> rows(2);
  rows[1].User.Username = "second";
  rows[1].Right = UserRightAdmin;
  Listing filled = Listing::Of(std::optional(std::move(rows)));
  const Listing copy = filled;  // shares the rows
  // Resetting the original must not affect the copy; the checks below read the rows after filled
  // has let go of them.
  filled = Listing();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.descriptor(), &UserWithRight::Describe());
  // at() returns an untyped address, so the reader needs either the exact row type for a cast or
  // the matching descriptor. Both ways are tried on the second row.
  const void* second = copy.at(1);
  EXPECT_EQ(static_cast<const UserWithRight*>(second)->User.Username, "second");
  EXPECT_EQ(UserWithRight::Describe().Find("Right")->AsInt(second), UserRightAdmin);

  // As<T>() yields a pointer to the optional vector, hence the dereference followed by an arrow in
  // the next check. Asking for a type other than the stored one yields null, as the last check
  // shows with TeamWithRight.
  ASSERT_NE(copy.As<UserWithRight>(), nullptr);
  EXPECT_EQ((*copy.As<UserWithRight>())->at(1).Right, UserRightAdmin);
  EXPECT_EQ(copy.As<TeamWithRight>(), nullptr);
}

}  // namespace
}  // namespace orbisca::models
