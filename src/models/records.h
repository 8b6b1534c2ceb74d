// The records of the domain: the ten stored records (one table each), the four row types
// that listings return, the request records of the account endpoints, the Message answer
// and the answer of an error kind.
//
// Each record is a plain struct with a static Describe() that returns its descriptor table
// (db/descriptor.h): columns, JSON keys, validation rules and path parameters live there
// and nowhere else. The stored kinds but User derive from CObjectOf and declare the
// operations and checks they offer; those are defined in the kinds' own files.
//
// Identifiers and times are int64_t (times in Unix seconds; 0 is "none"); a list of records
// is std::optional<std::vector<T>>, where nullopt means "not filled" (JSON null).
// Records are not synchronised; descriptors are read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/descriptor.h"
#include "models/cobject.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::models {

// The level of a share with a user (ListUser, NamespaceUser) or with a team (TeamList,
// TeamNamespace). A level passes the checks of every lower level.
using UserRight = int64_t;
using TeamRight = int64_t;

inline constexpr UserRight UserRightUnknown = -1;  // never stored, never asked
inline constexpr UserRight UserRightRead = 0;
inline constexpr UserRight UserRightWrite = 1;
inline constexpr UserRight UserRightAdmin = 2;

inline constexpr TeamRight TeamRightUnknown = -1;  // never stored, never asked
inline constexpr TeamRight TeamRightRead = 0;
inline constexpr TeamRight TeamRightWrite = 1;
inline constexpr TeamRight TeamRightAdmin = 2;

// An account; also the acting user of every operation. Its JSON form leaves out the hash,
// the tokens and IsActive.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Password;  // the bcrypt hash in a stored account
  std::string Email;
  bool IsActive = false;
  std::string PasswordResetToken;
  std::string EmailConfirmToken;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "users"; }
  static const db::Descriptor& Describe();
};

// A task of a list. A due date or reminder of 0 means none.
struct ListTask : CObjectOf<ListTask> {
  int64_t ID = 0;
  std::string Text;
  std::string Description;
  bool Done = false;
  int64_t DueDateUnix = 0;
  int64_t ReminderUnix = 0;
  int64_t CreatedByID = 0;
  int64_t ListID = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  User CreatedBy;

  static std::string_view TableName() { return "tasks"; }
  static const db::Descriptor& Describe();

  Error Create(const User& actor) override;
  Error Delete() override;
  Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page) override;
  Error Update() override;
  bool CanCreate(const User& actor) override;
  bool CanDelete(const User& actor) override;
  bool CanUpdate(const User& actor) override;
};

// A task list inside a namespace. It has no TableName: its table "list" follows from its name.
struct List : CObjectOf<List> {
  int64_t ID = 0;
  std::string Title;
  std::string Description;
  int64_t OwnerID = 0;
  int64_t NamespaceID = 0;
  User Owner;
  std::optional<std::vector<ListTask>> Tasks;
  int64_t Created = 0;
  int64_t Updated = 0;

  static const db::Descriptor& Describe();

  Error Create(const User& actor) override;
  Error Delete() override;
  Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page) override;
  Error ReadOne() override;
  Error Update() override;
  bool CanCreate(const User& actor) override;
  bool CanDelete(const User& actor) override;
  bool CanRead(const User& actor) override;
  bool CanUpdate(const User& actor) override;
  bool CanWrite(const User& actor) override;
  bool IsAdmin(const User& actor) override;
};

// Row types embed one record whole (Embed(): no JSON key or column of its own; its fields
// stand inline and are read from the result columns of the same names) and add one field.

// Row type: a member of a team, the account with its admin flag.
struct TeamUser {
  models::User User;  // embedded
  bool Admin = false;

  static std::string_view TableName() { return models::User::TableName(); }
  static const db::Descriptor& Describe();
};

// A group of users.
struct Team : CObjectOf<Team> {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  int64_t CreatedByID = 0;
  User CreatedBy;
  std::optional<std::vector<TeamUser>> Members;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "teams"; }
  static const db::Descriptor& Describe();

  Error Create(const User& actor) override;
  Error Delete() override;
  Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page) override;
  Error ReadOne() override;
  Error Update() override;
  bool CanCreate(const User& actor) override;
  bool CanDelete(const User& actor) override;
  bool CanRead(const User& actor) override;
  bool CanUpdate(const User& actor) override;
  bool IsAdmin(const User& actor) override;
};

// The membership of a user in a team.
struct TeamMember : CObjectOf<TeamMember> {
  int64_t ID = 0;
  int64_t TeamID = 0;
  int64_t UserID = 0;
  bool Admin = false;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "team_members"; }
  static const db::Descriptor& Describe();

  Error Create(const User& actor) override;
  Error Delete() override;
  bool CanCreate(const User& actor) override;
  bool CanDelete(const User& actor) override;
  bool IsAdmin(const User& actor) override;
};

// The shares: the same shape each (ID, holder, shared object, Right, Created, Updated) and
// the same operations.
#define ORBISCA_SHARE_OPERATIONS                                                                \
  Error Create(const User& actor) override;                                                     \
  Error Delete() override;                                                                      \
  Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page) override; \
  Error Update() override;                                                                      \
  bool CanCreate(const User& actor) override;                                                   \
  bool CanDelete(const User& actor) override;                                                   \
  bool CanUpdate(const User& actor) override;

// A list shared with a team.
struct TeamList : CObjectOf<TeamList> {
  int64_t ID = 0;
  int64_t TeamID = 0;
  int64_t ListID = 0;
  TeamRight Right = TeamRightRead;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "team_list"; }
  static const db::Descriptor& Describe();
  ORBISCA_SHARE_OPERATIONS
};

// A namespace shared with a team.
struct TeamNamespace : CObjectOf<TeamNamespace> {
  int64_t ID = 0;
  int64_t TeamID = 0;
  int64_t NamespaceID = 0;
  TeamRight Right = TeamRightRead;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "team_namespaces"; }
  static const db::Descriptor& Describe();
  ORBISCA_SHARE_OPERATIONS
};

// The container of lists, owned by one user.
struct Namespace : CObjectOf<Namespace> {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  int64_t OwnerID = 0;
  User Owner;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "namespaces"; }
  static const db::Descriptor& Describe();

  Error Create(const User& actor) override;
  Error Delete() override;
  Result<Listing> ReadAll(const std::string& search, const User& actor, int64_t page) override;
  Error ReadOne() override;
  Error Update() override;
  bool CanCreate(const User& actor) override;
  bool CanDelete(const User& actor) override;
  bool CanRead(const User& actor) override;
  bool CanUpdate(const User& actor) override;
  bool CanWrite(const User& actor) override;
  bool IsAdmin(const User& actor) override;
};

// A list shared with a user. The path parameter "namespace" is bound into ID as well.
struct ListUser : CObjectOf<ListUser> {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t ListID = 0;
  UserRight Right = UserRightRead;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "users_list"; }
  static const db::Descriptor& Describe();
  ORBISCA_SHARE_OPERATIONS
};

// A namespace shared with a user. The path parameter "namespace" lands in both ID and
// NamespaceID.
struct NamespaceUser : CObjectOf<NamespaceUser> {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t NamespaceID = 0;
  UserRight Right = UserRightRead;
  int64_t Created = 0;
  int64_t Updated = 0;

  static std::string_view TableName() { return "users_namespace"; }
  static const db::Descriptor& Describe();
  ORBISCA_SHARE_OPERATIONS
};

#undef ORBISCA_SHARE_OPERATIONS

// Row type: a user share as listed, the account with the share's level.
struct UserWithRight {
  models::User User;  // embedded
  UserRight Right = UserRightRead;

  static std::string_view TableName() { return models::User::TableName(); }
  static const db::Descriptor& Describe();
};

// Row type: a team share as listed, the team with the share's level.
struct TeamWithRight {
  models::Team Team;  // embedded
  TeamRight Right = TeamRightRead;

  static std::string_view TableName() { return models::Team::TableName(); }
  static const db::Descriptor& Describe();
};

// Row type: a namespace of the namespace listing with its lists.
struct NamespaceWithLists {
  models::Namespace Namespace;  // embedded
  std::optional<std::vector<List>> Lists;

  static std::string_view TableName() { return models::Namespace::TableName(); }
  static const db::Descriptor& Describe();
};

// The ten stored records in the order in which the schema is brought up to date.
std::span<const db::Descriptor* const> Tables();

// Request records of the login and account endpoints. None carries field rules.

// A login: bound from JSON or form fields, or filled from HTTP basic authentication.
struct UserLogin {
  std::string Username;
  std::string Password;  // as typed

  static const db::Descriptor& Describe();
};

// A registration request.
struct APIUserPassword {
  int64_t ID = 0;
  std::string Username;
  std::string Password;  // as typed
  std::string Email;

  static const db::Descriptor& Describe();
  // A User of these four values, every other field empty (defined with the accounts).
  User APIFormat() const;
};

struct EmailConfirm {
  std::string Token;

  static const db::Descriptor& Describe();
};

struct PasswordTokenRequest {
  std::string Username;

  static const db::Descriptor& Describe();
};

struct PasswordReset {
  std::string Token;
  std::string NewPassword;  // as typed

  static const db::Descriptor& Describe();
};

// The answer {"message": text} of deletions, confirmations and some refusals.
struct Message {
  std::string Message;

  static const db::Descriptor& Describe();
};

// The answer {"code": ..., "message": ...} of an error kind (its HTTPError without the status).
struct HTTPErrorRecord {
  int64_t Code = 0;
  std::string Message;

  static const db::Descriptor& Describe();
};

}  // namespace orbisca::models
