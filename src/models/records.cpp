/*
 * Builds the descriptor tables of the domain records, which tie struct members to columns, JSON
 * keys, path or form parameters and validation rules. Each Describe() keeps its table in a
 * function-local static: the first call builds it, even when several threads race, and later calls
 * return the same object. Small field helpers and the Share template supply what the stored
 * records have in common. Tables() gathers the stored records for the schema, while row types and
 * request records stay out of it. The strings are matched to the members by hand, so a changed
 * struct needs its table changed as well.
 */
#include "models/records.h"

namespace orbisca::models {
namespace {

using db::F;

// The fields that every stored record has.
template <class T>
db::Field IDField() {
  // Returned by value, so a caller can chain its own path parameter onto it, as List does with
  // Param("list").
  return F<&T::ID>("ID").Json("id").Col("INT(11)").PrimaryKey();
}
template <class T>
db::Field CreatedField() {
  // The range admits 0 alone, which is what the member holds when a request leaves the time out.
  return F<&T::Created>("Created").Json("created").Col("BIGINT(20)").Rule("range(0|0)");
}
template <class T>
db::Field UpdatedField() {
  return F<&T::Updated>("Updated").Json("updated").Col("BIGINT(20)").Rule("range(0|0)");
}

// The four shares: holder and shared object are required identifiers with an index each.
template <class T, auto Holder, auto Object>
db::Descriptor Share(std::string_view name, std::string_view holder, std::string_view holder_json,
                     std::string_view holder_param, std::string_view object, std::string_view object_json,
                     std::string_view object_param, std::string_view id_param) {
  // A named copy, because the path parameter is added only for some shares and cannot be chained
  // inside the list below.
  db::Field id = IDField<T>();
  // ListUser and NamespaceUser pass "namespace" here; without an id_param the ID is not bound from
  // the path.
  if (!id_param.empty()) id.Param(id_param);
  // Holder and Object choose the members at compile time, while the strings beside them only name
  // them. The compiler cannot notice a mismatch, so each pair must be kept in step by the callers.
  return db::Describe<T>(name, T::TableName(),
                         {
                             id,
                             F<Holder>(holder).Json(holder_json).Col("INT(11)").NotNull().Index().Param(holder_param),
                             F<Object>(object).Json(object_json).Col("INT(11)").NotNull().Index().Param(object_param),
                             F<&T::Right>("Right").Json("right").Col("INT(11)").Index().Rule("length(0|2)"),
                             CreatedField<T>(),
                             UpdatedField<T>(),
                         });
}

}  // namespace

// Password, IsActive and both tokens have no Json() call, and that absence is what keeps them out
// of the JSON form; a key added here would expose the hash. Username is the only unique column, so
// the schema itself lets two accounts share an email.
const db::Descriptor& User::Describe() {
  static const db::Descriptor d = db::Describe<User>(
      "User", TableName(),
      {
          IDField<User>(),
          F<&User::Username>("Username").Json("username").Col("VARCHAR(250)").NotNull().Unique().Rule("length(5|250)"),
          F<&User::Password>("Password").Col("VARCHAR(250)").NotNull().Secret(),
          F<&User::Email>("Email").Json("email").Col("VARCHAR(250)").Rule("email,length(0|250)"),
          F<&User::IsActive>("IsActive").Col("TINYINT(1)"),
          F<&User::PasswordResetToken>("PasswordResetToken").Col("VARCHAR(450)").Secret(),
          F<&User::EmailConfirmToken>("EmailConfirmToken").Col("VARCHAR(450)").Secret(),
          CreatedField<User>(),
          UpdatedField<User>(),
      });
  return d;
}

// Two path parameters meet here: "listtask" 7 and "list" 3 give ID 7 and ListID 3. CreatedByID is
// a column without a JSON key and CreatedBy a JSON key without a column, so the account has to be
// filled in separately after a row is read.
const db::Descriptor& ListTask::Describe() {
  static const db::Descriptor d = db::Describe<ListTask>(
      "ListTask", TableName(),
      {
          IDField<ListTask>().Param("listtask"),
          F<&ListTask::Text>("Text").Json("text").Col("VARCHAR(250)").Rule("required,runelength(5|250)"),
          F<&ListTask::Description>("Description").Json("description").Col("VARCHAR(250)").Rule("runelength(0|250)"),
          F<&ListTask::Done>("Done").Json("done").Col("TINYINT(1)").Index(),
          F<&ListTask::DueDateUnix>("DueDateUnix").Json("dueDate").Col("BIGINT(20)").Index(),
          F<&ListTask::ReminderUnix>("ReminderUnix").Json("reminderDate").Col("BIGINT(20)").Index(),
          F<&ListTask::CreatedByID>("CreatedByID").Col("INT(11)"),
          F<&ListTask::ListID>("ListID").Json("listID").Col("INT(11)").Index().Rule("required").Param("list"),
          CreatedField<ListTask>(),
          UpdatedField<ListTask>(),
          F<&ListTask::CreatedBy>("CreatedBy").Json("createdBy"),
      });
  return d;
}

// NamespaceID has a path parameter but no JSON key, so a list's namespace comes from the path and
// not from the body. Owner and Tasks have no column; a plain read of the table leaves them
// unfilled.
const db::Descriptor& List::Describe() {
  // No TableName: the table is named from "List" by the column rule.
  static const db::Descriptor d = db::Describe<List>(
      "List", "list",
      {
          IDField<List>().Param("list"),
          F<&List::Title>("Title").Json("title").Col("VARCHAR(250)").Rule("required,runelength(5|250)"),
          F<&List::Description>("Description").Json("description").Col("VARCHAR(1000)").Rule("runelength(0|1000)"),
          F<&List::OwnerID>("OwnerID").Col("INT(11)").Index(),
          F<&List::NamespaceID>("NamespaceID").Col("INT(11)").Index().Param("namespace"),
          F<&List::Owner>("Owner").Json("owner"),
          F<&List::Tasks>("Tasks").Json("tasks"),
          CreatedField<List>(),
          UpdatedField<List>(),
      });
  return d;
}

// Shares the table name of User but is not in Tables(), so Admin never becomes a column of
// "users"; it is read from the result of a query that supplies it.
const db::Descriptor& TeamUser::Describe() {
  static const db::Descriptor d =
      db::Describe<TeamUser>("TeamUser", TableName(),
                             {
                                 F<&TeamUser::User>("User").Embed(),
                                 F<&TeamUser::Admin>("Admin").Json("admin").Col("TINYINT(1)"),
                             });
  return d;
}

// The creator's key is "created_by" here but "createdBy" in ListTask. Clients depend on the exact
// spelling, so the two cannot be unified without changing the JSON interface.
const db::Descriptor& Team::Describe() {
  static const db::Descriptor d = db::Describe<Team>(
      "Team", TableName(),
      {
          IDField<Team>().Param("team"),
          F<&Team::Name>("Name").Json("name").Col("VARCHAR(250)").NotNull().Rule("required,runelength(5|250)"),
          F<&Team::Description>("Description").Json("description").Col("VARCHAR(250)").Rule("runelength(0|250)"),
          F<&Team::CreatedByID>("CreatedByID").Col("INT(11)").NotNull().Index(),
          F<&Team::CreatedBy>("CreatedBy").Json("created_by"),
          F<&Team::Members>("Members").Json("members"),
          CreatedField<Team>(),
          UpdatedField<Team>(),
      });
  return d;
}

// A path with "team" 4 and "user" 9 gives TeamID 4 and UserID 9. ID has no path parameter, so a
// membership is addressed by its pair and not by its row id.
const db::Descriptor& TeamMember::Describe() {
  static const db::Descriptor d = db::Describe<TeamMember>(
      "TeamMember", TableName(),
      {
          IDField<TeamMember>(),
          F<&TeamMember::TeamID>("TeamID").Json("team_id").Col("INT(11)").NotNull().Index().Param("team"),
          F<&TeamMember::UserID>("UserID").Json("user_id").Col("INT(11)").NotNull().Index().Param("user"),
          F<&TeamMember::Admin>("Admin").Json("admin").Col("TINYINT(1)").Index(),
          CreatedField<TeamMember>(),
          UpdatedField<TeamMember>(),
      });
  return d;
}

// The team is the holder and the list the shared object; swapping the two template arguments would
// still compile, as both are int64_t members.
const db::Descriptor& TeamList::Describe() {
  static const db::Descriptor d = Share<TeamList, &TeamList::TeamID, &TeamList::ListID>(
      "TeamList", "TeamID", "team_id", "team", "ListID", "list_id", "list", "");
  return d;
}

const db::Descriptor& TeamNamespace::Describe() {
  static const db::Descriptor d = Share<TeamNamespace, &TeamNamespace::TeamID, &TeamNamespace::NamespaceID>(
      "TeamNamespace", "TeamID", "team_id", "team", "NamespaceID", "namespace_id", "namespace", "");
  return d;
}

// A request can carry the owner only as the "owner" object, since OwnerID has no JSON key, and
// only OwnerID has a column. That is why Create and Update copy Owner.ID into OwnerID before they
// write.
const db::Descriptor& Namespace::Describe() {
  static const db::Descriptor d = db::Describe<Namespace>(
      "Namespace", TableName(),
      {
          IDField<Namespace>().Param("namespace"),
          F<&Namespace::Name>("Name").Json("name").Col("VARCHAR(250)").Rule("required,runelength(5|250)"),
          // The column holds more than the rule admits.
          F<&Namespace::Description>("Description").Json("description").Col("VARCHAR(1000)").Rule("runelength(0|250)"),
          F<&Namespace::OwnerID>("OwnerID").Col("INT(11)").NotNull().Index(),
          F<&Namespace::Owner>("Owner").Json("owner"),
          CreatedField<Namespace>(),
          UpdatedField<Namespace>(),
      });
  return d;
}

// With "namespace" 3, "list" 8 and "user" 5 in the path, ID becomes 3, ListID 8 and UserID 5. ID
// of a record bound this way is therefore not the id of a share's row.
const db::Descriptor& ListUser::Describe() {
  static const db::Descriptor d = Share<ListUser, &ListUser::UserID, &ListUser::ListID>(
      "ListUser", "UserID", "user_id", "user", "ListID", "list_id", "list", "namespace");
  return d;
}

// One path parameter fills two members: "namespace" 3 and "user" 5 give ID 3, NamespaceID 3 and
// UserID 5.
const db::Descriptor& NamespaceUser::Describe() {
  static const db::Descriptor d = Share<NamespaceUser, &NamespaceUser::UserID, &NamespaceUser::NamespaceID>(
      "NamespaceUser", "UserID", "user_id", "user", "NamespaceID", "namespace_id", "namespace", "namespace");
  return d;
}

// Right carries no rule here, unlike in the share records: this type is only listed, and levels
// are validated on the share itself.
const db::Descriptor& UserWithRight::Describe() {
  static const db::Descriptor d =
      db::Describe<UserWithRight>("UserWithRight", TableName(),
                                  {
                                      F<&UserWithRight::User>("User").Embed(),
                                      F<&UserWithRight::Right>("Right").Json("right").Col("INT(11)"),
                                  });
  return d;
}

// The embedded Team brings its CreatedBy and Members along, which have no columns, so a joined row
// alone does not fill them.
const db::Descriptor& TeamWithRight::Describe() {
  static const db::Descriptor d =
      db::Describe<TeamWithRight>("TeamWithRight", TableName(),
                                  {
                                      F<&TeamWithRight::Team>("Team").Embed(),
                                      F<&TeamWithRight::Right>("Right").Json("right").Col("INT(11)"),
                                  });
  return d;
}

// Lists has a JSON key but no column; it must be filled by a second step after the namespace rows
// are read.
const db::Descriptor& NamespaceWithLists::Describe() {
  static const db::Descriptor d =
      db::Describe<NamespaceWithLists>("NamespaceWithLists", TableName(),
                                       {
                                           F<&NamespaceWithLists::Namespace>("Namespace").Embed(),
                                           F<&NamespaceWithLists::Lists>("Lists").Json("lists"),
                                       });
  return d;
}

// A new stored record must be added to this array, or the schema update will not know its table.
// Row types must stay out, because they reuse the table names of the records they embed.
std::span<const db::Descriptor* const> Tables() {
  static const db::Descriptor* const list[] = {
      &User::Describe(),       &List::Describe(),          &ListTask::Describe(),      &Team::Describe(),
      &TeamMember::Describe(), &TeamList::Describe(),      &TeamNamespace::Describe(), &Namespace::Describe(),
      &ListUser::Describe(),   &NamespaceUser::Describe(),
  };
  // The span only points at the array, so the array has to be static to outlive the call; the
  // descriptors it points to are statics as well.
  return list;
}

// The only record here with Form() names, which a login sent as form fields needs besides the JSON
// keys.
const db::Descriptor& UserLogin::Describe() {
  static const db::Descriptor d =
      db::Describe<UserLogin>("UserLogin", "",
                              {
                                  F<&UserLogin::Username>("Username").Json("username").Form("username"),
                                  F<&UserLogin::Password>("Password").Json("password").Form("password"),
                              });
  return d;
}

// Password has a JSON key here, unlike in User, because this record receives the password as typed
// and not the stored hash.
const db::Descriptor& APIUserPassword::Describe() {
  static const db::Descriptor d =
      db::Describe<APIUserPassword>("APIUserPassword", "",
                                    {
                                        F<&APIUserPassword::ID>("ID").Json("id"),
                                        F<&APIUserPassword::Username>("Username").Json("username"),
                                        F<&APIUserPassword::Password>("Password").Json("password"),
                                        F<&APIUserPassword::Email>("Email").Json("email"),
                                    });
  return d;
}

const db::Descriptor& EmailConfirm::Describe() {
  static const db::Descriptor d = db::Describe<EmailConfirm>("EmailConfirm", "",
                                                             {
                                                                 F<&EmailConfirm::Token>("Token").Json("token"),
                                                             });
  return d;
}

// The key is "user_name", not the "username" of the other records.
const db::Descriptor& PasswordTokenRequest::Describe() {
  static const db::Descriptor d =
      db::Describe<PasswordTokenRequest>("PasswordTokenRequest", "",
                                         {
                                             F<&PasswordTokenRequest::Username>("Username").Json("user_name"),
                                         });
  return d;
}

const db::Descriptor& PasswordReset::Describe() {
  static const db::Descriptor d =
      db::Describe<PasswordReset>("PasswordReset", "",
                                  {
                                      F<&PasswordReset::Token>("Token").Json("token"),
                                      F<&PasswordReset::NewPassword>("NewPassword").Json("new_password"),
                                  });
  return d;
}

// Inside this struct the plain name Message means the data member, so the type has to be written
// models::Message.
const db::Descriptor& Message::Describe() {
  static const db::Descriptor d =
      db::Describe<models::Message>("Message", "",
                                    {
                                        F<&models::Message::Message>("Message").Json("message"),
                                    });
  return d;
}

// The descriptor is named "HTTPError", not after the struct, so a search for the struct's name
// will not match it.
const db::Descriptor& HTTPErrorRecord::Describe() {
  static const db::Descriptor d =
      db::Describe<HTTPErrorRecord>("HTTPError", "",
                                    {
                                        F<&HTTPErrorRecord::Code>("Code").Json("code"),
                                        F<&HTTPErrorRecord::Message>("Message").Json("message"),
                                    });
  return d;
}

}  // namespace orbisca::models
