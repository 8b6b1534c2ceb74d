// The error kinds: one class per expected failure of the domain model, carrying the
// identifiers involved. Text() is the log text, HTTP() the answer to the client (status,
// code, message). Kinds are made where the failure is found and passed on unchanged:
//   return Error::Of(ErrListDoesNotExist(list_id));
//
// Every kind derives from HTTPErrorProcessor; nothing else does, so an Error holds a kind
// exactly when err.As<HTTPErrorProcessor>() is set (equivalently, err.HTTP() != nullptr).
// ValidationHTTPError is an error but no kind: it has no HTTP(), its caller answers 400.
// Kinds are immutable values; they may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace orbisca::models {

// Error codes, by thousands: 1000s accounts and login, 2000s validation, 3000s lists,
// 4000s tasks, 5000s namespaces and their shares, 6000s teams and the shares with teams,
// 7000s user rights and the user shares of lists.
inline constexpr int ErrorCodeUsernameExists = 1001;
inline constexpr int ErrorCodeUserEmailExists = 1002;
inline constexpr int ErrCodeNoUsernamePassword = 1004;
inline constexpr int ErrCodeUserDoesNotExist = 1005;
inline constexpr int ErrCodeCouldNotGetUserID = 1006;
inline constexpr int ErrCodeNoPasswordResetToken = 1008;  // reserved, used by no kind
inline constexpr int ErrCodeInvalidPasswordResetToken = 1009;
inline constexpr int ErrCodeInvalidEmailConfirmToken = 1010;
inline constexpr int ErrCodeWrongUsernameOrPassword = 1011;
inline constexpr int ErrCodeEmailNotConfirmed = 1012;
inline constexpr int ErrCodeIDCannotBeZero = 2001;  // reserved, used by no kind
inline constexpr int ErrCodeInvalidData = 2002;
inline constexpr int ErrCodeListDoesNotExist = 3001;
inline constexpr int ErrCodeNeedToHaveListReadAccess = 3004;
inline constexpr int ErrCodeListTitleCannotBeEmpty = 3005;
inline constexpr int ErrCodeListTaskCannotBeEmpty = 4001;
inline constexpr int ErrCodeListTaskDoesNotExist = 4002;
inline constexpr int ErrCodeNamespaceDoesNotExist = 5001;
inline constexpr int ErrCodeUserDoesNotHaveAccessToNamespace = 5003;
inline constexpr int ErrCodeNamespaceNameCannotBeEmpty = 5006;
inline constexpr int ErrCodeNeedToHaveNamespaceReadAccess = 5009;
inline constexpr int ErrCodeTeamDoesNotHaveAccessToNamespace = 5010;
inline constexpr int ErrCodeUserAlreadyHasNamespaceAccess = 5011;
inline constexpr int ErrCodeTeamNameCannotBeEmpty = 6001;
inline constexpr int ErrCodeTeamDoesNotExist = 6002;
inline constexpr int ErrCodeInvalidTeamRight = 6003;
inline constexpr int ErrCodeTeamAlreadyHasAccess = 6004;
inline constexpr int ErrCodeUserIsMemberOfTeam = 6005;
inline constexpr int ErrCodeCannotDeleteLastTeamMember = 6006;
inline constexpr int ErrCodeTeamDoesNotHaveAccessToList = 6007;
inline constexpr int ErrCodeInvalidUserRight = 7001;
inline constexpr int ErrCodeUserAlreadyHasAccess = 7002;
inline constexpr int ErrCodeUserDoesNotHaveAccessToList = 7003;

// The interface of every error kind: an expected failure with an HTTP answer.
class HTTPErrorProcessor : public ErrorBase {
 public:
  const HTTPError* HTTP() const override = 0;
};

#define ORBISCA_ERROR_KIND_OPS       \
  std::string Text() const override; \
  const HTTPError* HTTP() const override;

// Accounts and login.

class ErrUsernameExists final : public HTTPErrorProcessor {
 public:
  explicit ErrUsernameExists(int64_t user_id = 0, std::string username = {})
      : UserID(user_id), Username(std::move(username)) {}
  int64_t UserID;
  std::string Username;
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserEmailExists final : public HTTPErrorProcessor {
 public:
  explicit ErrUserEmailExists(int64_t user_id = 0, std::string email = {}) : UserID(user_id), Email(std::move(email)) {}
  int64_t UserID;
  std::string Email;
  ORBISCA_ERROR_KIND_OPS
};

class ErrNoUsernamePassword final : public HTTPErrorProcessor {
 public:
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserDoesNotExist final : public HTTPErrorProcessor {
 public:
  explicit ErrUserDoesNotExist(int64_t user_id = 0) : UserID(user_id) {}
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrCouldNotGetUserID final : public HTTPErrorProcessor {
 public:
  ORBISCA_ERROR_KIND_OPS
};

class ErrInvalidPasswordResetToken final : public HTTPErrorProcessor {
 public:
  explicit ErrInvalidPasswordResetToken(std::string token = {}) : Token(std::move(token)) {}
  std::string Token;
  ORBISCA_ERROR_KIND_OPS
};

class ErrInvalidEmailConfirmToken final : public HTTPErrorProcessor {
 public:
  explicit ErrInvalidEmailConfirmToken(std::string token = {}) : Token(std::move(token)) {}
  std::string Token;
  ORBISCA_ERROR_KIND_OPS
};

class ErrWrongUsernameOrPassword final : public HTTPErrorProcessor {
 public:
  ORBISCA_ERROR_KIND_OPS
};

class ErrEmailNotConfirmed final : public HTTPErrorProcessor {
 public:
  explicit ErrEmailNotConfirmed(int64_t user_id = 0) : UserID(user_id) {}
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

// Validation. Raised by no operation; its user message is its own Message.

class ErrInvalidData final : public HTTPErrorProcessor {
 public:
  explicit ErrInvalidData(std::string message = {});
  const std::string Message;
  ORBISCA_ERROR_KIND_OPS

 private:
  HTTPError http_;
};

// Lists and tasks.

class ErrListDoesNotExist final : public HTTPErrorProcessor {
 public:
  explicit ErrListDoesNotExist(int64_t id = 0) : ID(id) {}
  int64_t ID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrNeedToHaveListReadAccess final : public HTTPErrorProcessor {
 public:
  explicit ErrNeedToHaveListReadAccess(int64_t list_id = 0, int64_t user_id = 0) : ListID(list_id), UserID(user_id) {}
  int64_t ListID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrListTitleCannotBeEmpty final : public HTTPErrorProcessor {
 public:
  ORBISCA_ERROR_KIND_OPS
};

class ErrListTaskCannotBeEmpty final : public HTTPErrorProcessor {
 public:
  ORBISCA_ERROR_KIND_OPS
};

class ErrListTaskDoesNotExist final : public HTTPErrorProcessor {
 public:
  explicit ErrListTaskDoesNotExist(int64_t id = 0) : ID(id) {}
  int64_t ID;
  ORBISCA_ERROR_KIND_OPS
};

// Namespaces and their shares.

class ErrNamespaceDoesNotExist final : public HTTPErrorProcessor {
 public:
  explicit ErrNamespaceDoesNotExist(int64_t id = 0) : ID(id) {}
  int64_t ID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserDoesNotHaveAccessToNamespace final : public HTTPErrorProcessor {
 public:
  explicit ErrUserDoesNotHaveAccessToNamespace(int64_t namespace_id = 0, int64_t user_id = 0)
      : NamespaceID(namespace_id), UserID(user_id) {}
  int64_t NamespaceID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrNamespaceNameCannotBeEmpty final : public HTTPErrorProcessor {
 public:
  explicit ErrNamespaceNameCannotBeEmpty(int64_t namespace_id = 0, int64_t user_id = 0)
      : NamespaceID(namespace_id), UserID(user_id) {}
  int64_t NamespaceID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrNeedToHaveNamespaceReadAccess final : public HTTPErrorProcessor {
 public:
  explicit ErrNeedToHaveNamespaceReadAccess(int64_t namespace_id = 0, int64_t user_id = 0)
      : NamespaceID(namespace_id), UserID(user_id) {}
  int64_t NamespaceID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrTeamDoesNotHaveAccessToNamespace final : public HTTPErrorProcessor {
 public:
  explicit ErrTeamDoesNotHaveAccessToNamespace(int64_t namespace_id = 0, int64_t team_id = 0)
      : NamespaceID(namespace_id), TeamID(team_id) {}
  int64_t NamespaceID;
  int64_t TeamID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserAlreadyHasNamespaceAccess final : public HTTPErrorProcessor {
 public:
  explicit ErrUserAlreadyHasNamespaceAccess(int64_t user_id = 0, int64_t namespace_id = 0)
      : UserID(user_id), NamespaceID(namespace_id) {}
  int64_t UserID;
  int64_t NamespaceID;
  ORBISCA_ERROR_KIND_OPS
};

// Teams, team members and the shares with teams.

class ErrTeamNameCannotBeEmpty final : public HTTPErrorProcessor {
 public:
  explicit ErrTeamNameCannotBeEmpty(int64_t team_id = 0) : TeamID(team_id) {}
  int64_t TeamID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrTeamDoesNotExist final : public HTTPErrorProcessor {
 public:
  explicit ErrTeamDoesNotExist(int64_t team_id = 0) : TeamID(team_id) {}
  int64_t TeamID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrInvalidTeamRight final : public HTTPErrorProcessor {
 public:
  explicit ErrInvalidTeamRight(int64_t right = 0) : Right(right) {}
  int64_t Right;  // a TeamRight
  ORBISCA_ERROR_KIND_OPS
};

class ErrTeamAlreadyHasAccess final : public HTTPErrorProcessor {
 public:
  explicit ErrTeamAlreadyHasAccess(int64_t team_id = 0, int64_t id = 0) : TeamID(team_id), ID(id) {}
  int64_t TeamID;
  int64_t ID;  // the shared list or namespace
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserIsMemberOfTeam final : public HTTPErrorProcessor {
 public:
  explicit ErrUserIsMemberOfTeam(int64_t team_id = 0, int64_t user_id = 0) : TeamID(team_id), UserID(user_id) {}
  int64_t TeamID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrCannotDeleteLastTeamMember final : public HTTPErrorProcessor {
 public:
  explicit ErrCannotDeleteLastTeamMember(int64_t team_id = 0, int64_t user_id = 0) : TeamID(team_id), UserID(user_id) {}
  int64_t TeamID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrTeamDoesNotHaveAccessToList final : public HTTPErrorProcessor {
 public:
  explicit ErrTeamDoesNotHaveAccessToList(int64_t list_id = 0, int64_t team_id = 0)
      : ListID(list_id), TeamID(team_id) {}
  int64_t ListID;
  int64_t TeamID;
  ORBISCA_ERROR_KIND_OPS
};

// User rights and the user shares of lists.

class ErrInvalidUserRight final : public HTTPErrorProcessor {
 public:
  explicit ErrInvalidUserRight(int64_t right = 0) : Right(right) {}
  int64_t Right;  // a UserRight
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserAlreadyHasAccess final : public HTTPErrorProcessor {
 public:
  explicit ErrUserAlreadyHasAccess(int64_t user_id = 0, int64_t list_id = 0) : UserID(user_id), ListID(list_id) {}
  int64_t UserID;
  int64_t ListID;
  ORBISCA_ERROR_KIND_OPS
};

class ErrUserDoesNotHaveAccessToList final : public HTTPErrorProcessor {
 public:
  explicit ErrUserDoesNotHaveAccessToList(int64_t list_id = 0, int64_t user_id = 0)
      : ListID(list_id), UserID(user_id) {}
  int64_t ListID;
  int64_t UserID;
  ORBISCA_ERROR_KIND_OPS
};

#undef ORBISCA_ERROR_KIND_OPS

// The answer of a request record that breaks its field rules: the HTTPError fields stand
// as its own ("code", "message"; http_code is never written), then "invalid_fields".
// The handler answers it with status 400.
class ValidationHTTPError final : public ErrorBase, public HTTPError {
 public:
  // Code 2002, message "Invalid Data", http_code 0, one text per failed field.
  explicit ValidationHTTPError(std::vector<std::string> invalid_fields = {});
  std::vector<std::string> InvalidFields;

  // "Struct is invalid. " and its message; the failed fields are not part of it.
  std::string Text() const override;
};

// The tests of an error's kind; false for no error and for every other error.
bool IsErrUserDoesNotExist(const Error& err);
bool IsErrNamespaceDoesNotExist(const Error& err);
bool IsErrUserDoesNotHaveAccessToNamespace(const Error& err);

}  // namespace orbisca::models
