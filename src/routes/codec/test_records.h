// Small records for the codec tests and the benchmark, shaped like the stored kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/descriptor.h"

namespace orbisca::routes::codec::testing {

namespace db = orbisca::db;

struct TUser {
  int64_t ID = 0;
  std::string Username;
  // Has no JSON key, so a bind limited to serialised fields never sets it; a bind open to every
  // field still finds it under its name.
  std::string Password;
  std::string Email;
  bool IsActive = false;
  int64_t Created = 0;
  int64_t Updated = 0;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<TUser>(
        "TUser", "users",
        {
            db::F<&TUser::ID>("ID").Json("id").Col("INT(11)").PrimaryKey(),
            db::F<&TUser::Username>("Username").Json("username").Col("VARCHAR(250)").Rule("length(5|250)"),
            db::F<&TUser::Password>("Password").Col("VARCHAR(250)"),
            db::F<&TUser::Email>("Email").Json("email").Col("VARCHAR(250)").Rule("email,length(0|250)"),
            db::F<&TUser::IsActive>("IsActive").Col("TINYINT(1)"),
            db::F<&TUser::Created>("Created").Json("created").Col("BIGINT(20)").Rule("range(0|0)"),
            db::F<&TUser::Updated>("Updated").Json("updated").Col("BIGINT(20)").Rule("range(0|0)"),
        });
    return d;
  }
};

struct TTask {
  int64_t ID = 0;
  std::string Text;
  std::string Description;
  bool Done = false;
  int64_t DueDateUnix = 0;
  int64_t ReminderUnix = 0;
  // Carries no JSON key, param tag or rule: a body bind skips it, and other binds reach it only
  // under its field name.
  int64_t CreatedByID = 0;
  int64_t ListID = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  // Has no param tag, so a route bind walks into it and looks for its fields under their own
  // names.
  TUser CreatedBy;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<TTask>(
        "TTask", "tasks",
        {
            db::F<&TTask::ID>("ID").Json("id").Col("INT(11)").PrimaryKey().Param("listtask"),
            db::F<&TTask::Text>("Text").Json("text").Col("VARCHAR(250)").Rule("required,runelength(5|250)"),
            db::F<&TTask::Description>("Description").Json("description").Rule("runelength(0|250)"),
            db::F<&TTask::Done>("Done").Json("done"),
            db::F<&TTask::DueDateUnix>("DueDateUnix").Json("dueDate"),
            db::F<&TTask::ReminderUnix>("ReminderUnix").Json("reminderDate"),
            db::F<&TTask::CreatedByID>("CreatedByID"),
            db::F<&TTask::ListID>("ListID").Json("listID").Rule("required").Param("list"),
            db::F<&TTask::Created>("Created").Json("created").Rule("range(0|0)"),
            db::F<&TTask::Updated>("Updated").Json("updated").Rule("range(0|0)"),
            db::F<&TTask::CreatedBy>("CreatedBy").Json("createdBy"),
        });
    return d;
  }
};

struct TList {
  int64_t ID = 0;
  std::string Title;
  std::string Description;
  int64_t OwnerID = 0;
  // Without a JSON key it is out of reach for a bind limited to serialised fields; the route
  // parameter "namespace" sets it.
  int64_t NamespaceID = 0;
  TUser Owner;
  // The optional tells a list that was never set from one that is present but empty; the validator
  // counts both as empty.
  std::optional<std::vector<TTask>> Tasks;
  int64_t Created = 0;
  int64_t Updated = 0;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<TList>(
        "TList", "list",
        {
            db::F<&TList::ID>("ID").Json("id").Param("list"),
            db::F<&TList::Title>("Title").Json("title").Rule("required,runelength(5|250)"),
            db::F<&TList::Description>("Description").Json("description").Rule("runelength(0|1000)"),
            db::F<&TList::OwnerID>("OwnerID"),
            db::F<&TList::NamespaceID>("NamespaceID").Param("namespace"),
            db::F<&TList::Owner>("Owner").Json("owner"),
            db::F<&TList::Tasks>("Tasks").Json("tasks"),
            db::F<&TList::Created>("Created").Json("created").Rule("range(0|0)"),
            db::F<&TList::Updated>("Updated").Json("updated").Rule("range(0|0)"),
        });
    return d;
  }
};

// A row type: a user inline, plus one field.
struct TTeamUser {
  // Embedded and without a JSON key of its own, so its fields are treated as though they stood
  // directly in the row, and a failure is reported as "email" with no prefix.
  TUser User;
  bool Admin = false;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<TTeamUser>("TTeamUser", "users",
                                                            {
                                                                db::F<&TTeamUser::User>("User").Embed(),
                                                                db::F<&TTeamUser::Admin>("Admin").Json("admin"),
                                                            });
    return d;
  }
};

// A share: "namespace" lands in both ID and NamespaceID.
struct TNamespaceUser {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t NamespaceID = 0;
  // The rule length(0|2) measures the decimal text, sign included, and not the number: 99 and -9
  // pass, while 100 and -10 fail.
  int64_t Right = 0;
  int64_t Created = 0;
  int64_t Updated = 0;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<TNamespaceUser>(
        "TNamespaceUser", "users_namespace",
        {
            db::F<&TNamespaceUser::ID>("ID").Json("id").Param("namespace"),
            db::F<&TNamespaceUser::UserID>("UserID").Json("user_id").Param("user"),
            db::F<&TNamespaceUser::NamespaceID>("NamespaceID").Json("namespace_id").Param("namespace"),
            db::F<&TNamespaceUser::Right>("Right").Json("right").Rule("length(0|2)"),
            db::F<&TNamespaceUser::Created>("Created").Json("created").Rule("range(0|0)"),
            db::F<&TNamespaceUser::Updated>("Updated").Json("updated").Rule("range(0|0)"),
        });
    return d;
  }
};

// A login request: the only kind with form tags.
struct TLogin {
  // The form key is the lower-case name, so an exact form lookup finds "username" and not
  // "Username".
  std::string Username;
  std::string Password;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d =
        db::Describe<TLogin>("TLogin", "",
                             {
                                 db::F<&TLogin::Username>("Username").Json("username").Form("username"),
                                 db::F<&TLogin::Password>("Password").Json("password").Form("password"),
                             });
    return d;
  }
};

}  // namespace orbisca::routes::codec::testing
