/*
 * Gives the error kinds their two faces: a log text with the identifiers involved, and a fixed
 * client answer that leaves those identifiers out. Text() formats the fields anew at each call,
 * while the answers made by KIND_HTTP are function-local statics that HTTP() hands out by address.
 * Two classes break the pattern: ErrInvalidData carries its answer inside the object, and
 * ValidationHTTPError is itself an HTTPError and defines no HTTP(). The tests at the end recover a
 * kind from an Error by its type, not by its code or text.
 */
#include "models/errors.h"

#include "log/log.h"

namespace orbisca::models {

using log::Sprintf;

// The fixed answer of a kind; built once, shared by every error of that kind.
#define KIND_HTTP(Kind, status, code, message)            \
  const HTTPError* Kind::HTTP() const {                   \
    static const HTTPError answer{status, code, message}; \
    return &answer;                                       \
  }

// Accounts and login.

std::string ErrUsernameExists::Text() const {
  // The arguments fill the placeholders in order, so the list must follow the wording:
  // ErrUsernameExists(11, "alice") ends in "[user id: 11, username: alice]".
  return Sprintf("User with that username already exists [user id: %d, username: %s]", {UserID, Username});
}
// The static inside HTTP() is built on the first call, which the language makes thread-safe, and
// lives until the program ends. The returned pointer therefore stays valid after the error object
// is gone.
KIND_HTTP(ErrUsernameExists, 400, ErrorCodeUsernameExists, "A user with this username already exists.")

std::string ErrUserEmailExists::Text() const {
  return Sprintf("User with that email already exists [user id: %d, email: %s]", {UserID, Email});
}
KIND_HTTP(ErrUserEmailExists, 400, ErrorCodeUserEmailExists, "A user with this email address already exists.")

std::string ErrNoUsernamePassword::Text() const { return "No username and password provided"; }
// Missing credentials answer 400 with code 1004; credentials that were given but do not match are
// a separate kind, answered 412 with code 1011.
KIND_HTTP(ErrNoUsernamePassword, 400, ErrCodeNoUsernamePassword, "Please specify a username and a password.")

std::string ErrUserDoesNotExist::Text() const { return Sprintf("User does not exist [user id: %d]", {UserID}); }
// The missing-record kinds for users, lists, list tasks, namespaces and teams share status 404, so
// a client must read the code to learn which record was missing.
KIND_HTTP(ErrUserDoesNotExist, 404, ErrCodeUserDoesNotExist, "The user does not exist.")

std::string ErrCouldNotGetUserID::Text() const { return "Could not get user ID"; }
KIND_HTTP(ErrCouldNotGetUserID, 400, ErrCodeCouldNotGetUserID, "Could not get user id.")

std::string ErrInvalidPasswordResetToken::Text() const {
  // The token is passed as an argument and never joined to the format, so a token such as "tok%d"
  // is printed as it stands.
  return Sprintf("Invalid token to reset a password [Token: %s]", {Token});
}
KIND_HTTP(ErrInvalidPasswordResetToken, 412, ErrCodeInvalidPasswordResetToken,
          "Invalid token to reset a user's password.")

std::string ErrInvalidEmailConfirmToken::Text() const {
  return Sprintf("Invalid email confirm token [Token: %s]", {Token});
}
KIND_HTTP(ErrInvalidEmailConfirmToken, 412, ErrCodeInvalidEmailConfirmToken, "Invalid email confirm token.")

std::string ErrWrongUsernameOrPassword::Text() const { return "Wrong username or password"; }
KIND_HTTP(ErrWrongUsernameOrPassword, 412, ErrCodeWrongUsernameOrPassword, "Wrong username or password.")

std::string ErrEmailNotConfirmed::Text() const { return Sprintf("Email is not confirmed [UserID: %d]", {UserID}); }
KIND_HTTP(ErrEmailNotConfirmed, 412, ErrCodeEmailNotConfirmed, "Please confirm your email address.")

// Validation.

ErrInvalidData::ErrInvalidData(std::string message)
    : Message(std::move(message)), http_{400, ErrCodeInvalidData, Message} {}
// With an empty message the text is "Struct is invalid. ", trailing space included.
std::string ErrInvalidData::Text() const { return Sprintf("Struct is invalid. %s", {Message}); }
// The answer differs from object to object, so it cannot be a shared static; the pointer is good
// only while this error lives. The constructor fills http_ from Message, not from its parameter,
// which has already been moved from. That works because the class declares Message before http_,
// and members are initialised in declaration order. Message is const, so the two cannot drift
// apart later.
const HTTPError* ErrInvalidData::HTTP() const { return &http_; }

// Lists and tasks.

std::string ErrListDoesNotExist::Text() const { return Sprintf("List does not exist [ID: %d]", {ID}); }
KIND_HTTP(ErrListDoesNotExist, 404, ErrCodeListDoesNotExist, "This list does not exist.")

std::string ErrNeedToHaveListReadAccess::Text() const {
  return Sprintf("User needs to have read access to that list [ListID: %d, UserID: %d]", {ListID, UserID});
}
KIND_HTTP(ErrNeedToHaveListReadAccess, 403, ErrCodeNeedToHaveListReadAccess,
          "You need to have read access to this list.")

std::string ErrListTitleCannotBeEmpty::Text() const { return "List title cannot be empty."; }
KIND_HTTP(ErrListTitleCannotBeEmpty, 400, ErrCodeListTitleCannotBeEmpty, "You must provide at least a list title.")

std::string ErrListTaskCannotBeEmpty::Text() const { return "List task text cannot be empty."; }
KIND_HTTP(ErrListTaskCannotBeEmpty, 400, ErrCodeListTaskCannotBeEmpty, "You must provide at least a list task text.")

std::string ErrListTaskDoesNotExist::Text() const { return Sprintf("List task does not exist. [ID: %d]", {ID}); }
// This message has no final full stop, and clients receive it exactly so; the table in the tests
// compares the whole string.
KIND_HTTP(ErrListTaskDoesNotExist, 404, ErrCodeListTaskDoesNotExist, "This list task does not exist")

// Namespaces and their shares.

std::string ErrNamespaceDoesNotExist::Text() const { return Sprintf("Namespace does not exist [ID: %d]", {ID}); }
KIND_HTTP(ErrNamespaceDoesNotExist, 404, ErrCodeNamespaceDoesNotExist, "Namespace not found.")

std::string ErrUserDoesNotHaveAccessToNamespace::Text() const {
  // In the log this differs from ErrNeedToHaveNamespaceReadAccess by one word, "the namespace"
  // against "that namespace". The codes, 5003 and 5009, tell them apart more reliably.
  return Sprintf("User does not have access to the namespace [NamespaceID: %d, UserID: %d]", {NamespaceID, UserID});
}
KIND_HTTP(ErrUserDoesNotHaveAccessToNamespace, 403, ErrCodeUserDoesNotHaveAccessToNamespace,
          "This user does not have access to the namespace.")

std::string ErrNamespaceNameCannotBeEmpty::Text() const {
  // Both identifiers default to 0, so a namespace that has no id yet can be reported as
  // "NamespaceID: 0".
  return Sprintf("Namespace name cannot be empty [NamespaceID: %d, UserID: %d]", {NamespaceID, UserID});
}
KIND_HTTP(ErrNamespaceNameCannotBeEmpty, 400, ErrCodeNamespaceNameCannotBeEmpty, "The namespace name cannot be empty.")

std::string ErrNeedToHaveNamespaceReadAccess::Text() const {
  return Sprintf("User does not have access to that namespace [NamespaceID: %d, UserID: %d]", {NamespaceID, UserID});
}
KIND_HTTP(ErrNeedToHaveNamespaceReadAccess, 403, ErrCodeNeedToHaveNamespaceReadAccess,
          "You need to have namespace read access to do this.")

std::string ErrTeamDoesNotHaveAccessToNamespace::Text() const {
  return Sprintf("Team does not have access to that namespace [NamespaceID: %d, TeamID: %d]", {NamespaceID, TeamID});
}
KIND_HTTP(ErrTeamDoesNotHaveAccessToNamespace, 403, ErrCodeTeamDoesNotHaveAccessToNamespace,
          "You need to have access to this namespace to do this.")

std::string ErrUserAlreadyHasNamespaceAccess::Text() const {
  // The user comes first here, in the constructor as well as in the text, whereas the other kinds
  // that hold a user and a namespace put the namespace first. Both are int64_t, so the compiler
  // does not notice swapped arguments.
  return Sprintf("User already has access to that namespace. [User ID: %d, Namespace ID: %d]", {UserID, NamespaceID});
}
KIND_HTTP(ErrUserAlreadyHasNamespaceAccess, 409, ErrCodeUserAlreadyHasNamespaceAccess,
          "This user already has access to this namespace.")

// Teams, team members and the shares with teams.

std::string ErrTeamNameCannotBeEmpty::Text() const {
  return Sprintf("Team name cannot be empty [Team ID: %d]", {TeamID});
}
KIND_HTTP(ErrTeamNameCannotBeEmpty, 400, ErrCodeTeamNameCannotBeEmpty, "The team name cannot be empty")

std::string ErrTeamDoesNotExist::Text() const { return Sprintf("Team does not exist [Team ID: %d]", {TeamID}); }
KIND_HTTP(ErrTeamDoesNotExist, 404, ErrCodeTeamDoesNotExist, "This team does not exist.")

std::string ErrInvalidTeamRight::Text() const { return Sprintf("Team right invalid [Right: %d]", {Right}); }
// Right is a plain int64_t, so a value outside the valid rights is logged as received, for example
// "[Right: -1]".
KIND_HTTP(ErrInvalidTeamRight, 400, ErrCodeInvalidTeamRight, "The team right is invalid.")

std::string ErrTeamAlreadyHasAccess::Text() const {
  // One kind serves both lists and namespaces, which is why the text says only "ID". For users the
  // same conflict is split into two kinds, with codes 5011 and 7002.
  return Sprintf("Team already has access. [Team ID: %d, ID: %d]", {TeamID, ID});
}
KIND_HTTP(ErrTeamAlreadyHasAccess, 409, ErrCodeTeamAlreadyHasAccess, "This team already has access.")

std::string ErrUserIsMemberOfTeam::Text() const {
  return Sprintf("User is already a member of that team. [Team ID: %d, User ID: %d]", {TeamID, UserID});
}
KIND_HTTP(ErrUserIsMemberOfTeam, 409, ErrCodeUserIsMemberOfTeam, "This user is already a member of that team.")

std::string ErrCannotDeleteLastTeamMember::Text() const {
  return Sprintf("Cannot delete last team member. [Team ID: %d, User ID: %d]", {TeamID, UserID});
}
// Answers 400, unlike the 409 of the kinds that report an existing membership or share.
KIND_HTTP(ErrCannotDeleteLastTeamMember, 400, ErrCodeCannotDeleteLastTeamMember,
          "You cannot delete the last member of a team.")

std::string ErrTeamDoesNotHaveAccessToList::Text() const {
  return Sprintf("Team does not have access to the list [ListID: %d, TeamID: %d]", {ListID, TeamID});
}
KIND_HTTP(ErrTeamDoesNotHaveAccessToList, 403, ErrCodeTeamDoesNotHaveAccessToList,
          "This team does not have access to the list.")

// User rights and the user shares of lists.

std::string ErrInvalidUserRight::Text() const { return Sprintf("User right is invalid [Right: %d]", {Right}); }
KIND_HTTP(ErrInvalidUserRight, 400, ErrCodeInvalidUserRight, "The user right is invalid.")

std::string ErrUserAlreadyHasAccess::Text() const {
  // User first, then list; ErrUserDoesNotHaveAccessToList takes and prints the same two
  // identifiers the other way round.
  return Sprintf("User already has access to that list. [User ID: %d, List ID: %d]", {UserID, ListID});
}
KIND_HTTP(ErrUserAlreadyHasAccess, 409, ErrCodeUserAlreadyHasAccess, "This user already has access to this list.")

std::string ErrUserDoesNotHaveAccessToList::Text() const {
  return Sprintf("User does not have access to the list [ListID: %d, UserID: %d]", {ListID, UserID});
}
KIND_HTTP(ErrUserDoesNotHaveAccessToList, 403, ErrCodeUserDoesNotHaveAccessToList,
          "This user does not have access to the list.")

#undef KIND_HTTP

// Validation answer.

ValidationHTTPError::ValidationHTTPError(std::vector<std::string> invalid_fields)
    : HTTPError{0, ErrCodeInvalidData, "Invalid Data"}, InvalidFields(std::move(invalid_fields)) {}

// Here message is the member inherited from HTTPError, which the constructor sets to "Invalid
// Data". ErrInvalidData uses the same wording and the same code 2002, so only the type separates
// the two.
std::string ValidationHTTPError::Text() const { return Sprintf("Struct is invalid. %s", {message}); }

// Kind tests.

bool IsErrUserDoesNotExist(const Error& err) { return err.As<ErrUserDoesNotExist>() != nullptr; }
// As() gives nullptr when the error is of another type or there is no error, so callers need not
// check for an error first.
bool IsErrNamespaceDoesNotExist(const Error& err) { return err.As<ErrNamespaceDoesNotExist>() != nullptr; }
bool IsErrUserDoesNotHaveAccessToNamespace(const Error& err) {
  return err.As<ErrUserDoesNotHaveAccessToNamespace>() != nullptr;
}

}  // namespace orbisca::models
