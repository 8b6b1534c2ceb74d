/*
 * Pins down the wording, status and code of the error kinds, which clients and logs depend on. A
 * table holds one row per kind, and the first test runs each row through Error, as callers do,
 * comparing the results with literal values. The other tests cover what the table cannot show:
 * extreme and empty field values, the validation answer that is deliberately no kind, and the
 * three kind tests against near misses.
 */
#include "models/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orbisca::models {
namespace {

// One row of the table: an error already wrapped in Error, then the log text, status, code and
// client message expected from it.
struct KindCase {
  Error err;
  std::string text;
  int status;
  // Rows give the code as a bare number, not by its constant, so that renumbering a constant in
  // the header makes the test fail.
  int code;
  std::string message;
};

// Distinct field values show that each field lands in its own place.
const std::vector<KindCase>& Kinds() {
  // Built on the first call and then shared, so the rows are not constructed during static
  // initialisation, when objects of other source files might not be ready.
  static const std::vector<KindCase> kinds = {
      {Error::Of(ErrUsernameExists(11, "alice")),
       "User with that username already exists [user id: 11, username: alice]", 400, 1001,
       "A user with this username already exists."},
      {Error::Of(ErrUserEmailExists(12, "a@b.c")), "User with that email already exists [user id: 12, email: a@b.c]",
       400, 1002, "A user with this email address already exists."},
      {Error::Of(ErrNoUsernamePassword()), "No username and password provided", 400, 1004,
       "Please specify a username and a password."},
      {Error::Of(ErrUserDoesNotExist(13)), "User does not exist [user id: 13]", 404, 1005, "The user does not exist."},
      {Error::Of(ErrCouldNotGetUserID()), "Could not get user ID", 400, 1006, "Could not get user id."},
      {Error::Of(ErrInvalidPasswordResetToken("tok%d")), "Invalid token to reset a password [Token: tok%d]", 412, 1009,
       "Invalid token to reset a user's password."},
      {Error::Of(ErrInvalidEmailConfirmToken("abc")), "Invalid email confirm token [Token: abc]", 412, 1010,
       "Invalid email confirm token."},
      {Error::Of(ErrWrongUsernameOrPassword()), "Wrong username or password", 412, 1011, "Wrong username or password."},
      {Error::Of(ErrEmailNotConfirmed(14)), "Email is not confirmed [UserID: 14]", 412, 1012,
       "Please confirm your email address."},
      {Error::Of(ErrInvalidData("bad body")), "Struct is invalid. bad body", 400, 2002, "bad body"},
      {Error::Of(ErrListDoesNotExist(21)), "List does not exist [ID: 21]", 404, 3001, "This list does not exist."},
      {Error::Of(ErrNeedToHaveListReadAccess(22, 23)),
       "User needs to have read access to that list [ListID: 22, UserID: 23]", 403, 3004,
       "You need to have read access to this list."},
      {Error::Of(ErrListTitleCannotBeEmpty()), "List title cannot be empty.", 400, 3005,
       "You must provide at least a list title."},
      {Error::Of(ErrListTaskCannotBeEmpty()), "List task text cannot be empty.", 400, 4001,
       "You must provide at least a list task text."},
      {Error::Of(ErrListTaskDoesNotExist(24)), "List task does not exist. [ID: 24]", 404, 4002,
       "This list task does not exist"},
      {Error::Of(ErrNamespaceDoesNotExist(31)), "Namespace does not exist [ID: 31]", 404, 5001, "Namespace not found."},
      {Error::Of(ErrUserDoesNotHaveAccessToNamespace(32, 33)),
       "User does not have access to the namespace [NamespaceID: 32, UserID: 33]", 403, 5003,
       "This user does not have access to the namespace."},
      {Error::Of(ErrNamespaceNameCannotBeEmpty(34, 35)), "Namespace name cannot be empty [NamespaceID: 34, UserID: 35]",
       400, 5006, "The namespace name cannot be empty."},
      {Error::Of(ErrNeedToHaveNamespaceReadAccess(36, 37)),
       "User does not have access to that namespace [NamespaceID: 36, UserID: 37]", 403, 5009,
       "You need to have namespace read access to do this."},
      {Error::Of(ErrTeamDoesNotHaveAccessToNamespace(38, 39)),
       "Team does not have access to that namespace [NamespaceID: 38, TeamID: 39]", 403, 5010,
       "You need to have access to this namespace to do this."},
      {Error::Of(ErrUserAlreadyHasNamespaceAccess(40, 41)),
       "User already has access to that namespace. [User ID: 40, Namespace ID: 41]", 409, 5011,
       "This user already has access to this namespace."},
      {Error::Of(ErrTeamNameCannotBeEmpty(51)), "Team name cannot be empty [Team ID: 51]", 400, 6001,
       "The team name cannot be empty"},
      {Error::Of(ErrTeamDoesNotExist(52)), "Team does not exist [Team ID: 52]", 404, 6002, "This team does not exist."},
      {Error::Of(ErrInvalidTeamRight(3)), "Team right invalid [Right: 3]", 400, 6003, "The team right is invalid."},
      {Error::Of(ErrTeamAlreadyHasAccess(53, 54)), "Team already has access. [Team ID: 53, ID: 54]", 409, 6004,
       "This team already has access."},
      {Error::Of(ErrUserIsMemberOfTeam(55, 56)), "User is already a member of that team. [Team ID: 55, User ID: 56]",
       409, 6005, "This user is already a member of that team."},
      {Error::Of(ErrCannotDeleteLastTeamMember(57, 58)), "Cannot delete last team member. [Team ID: 57, User ID: 58]",
       400, 6006, "You cannot delete the last member of a team."},
      {Error::Of(ErrTeamDoesNotHaveAccessToList(59, 60)),
       "Team does not have access to the list [ListID: 59, TeamID: 60]", 403, 6007,
       "This team does not have access to the list."},
      {Error::Of(ErrInvalidUserRight(-1)), "User right is invalid [Right: -1]", 400, 7001,
       "The user right is invalid."},
      {Error::Of(ErrUserAlreadyHasAccess(71, 72)), "User already has access to that list. [User ID: 71, List ID: 72]",
       409, 7002, "This user already has access to this list."},
      {Error::Of(ErrUserDoesNotHaveAccessToList(73, 74)),
       "User does not have access to the list [ListID: 73, UserID: 74]", 403, 7003,
       "This user does not have access to the list."},
  };
  return kinds;
}

TEST(ErrorsTest, EveryKindGivesItsTextAndAnswer) {
  // The header defines 33 codes, two of them reserved, which leaves 31 kinds. A new kind needs a
  // row here and a higher count; the count alone cannot notice a kind that was never added.
  ASSERT_EQ(Kinds().size(), 31u);
  // Starting with the two reserved codes makes the insert at the end of the loop fail for a kind
  // that takes one of them, just as it does for a duplicate.
  std::set<int> codes{ErrCodeNoPasswordResetToken, ErrCodeIDCannotBeZero};
  for (const auto& k : Kinds()) {
    // Names the row in failure output, since the checks below are the same lines for all rows.
    SCOPED_TRACE(k.text);
    EXPECT_TRUE(k.err);
    EXPECT_EQ(k.err.Text(), k.text);
    // ASSERT rather than EXPECT, because the checks below dereference this pointer. A null ends
    // the whole test, so later rows are then not examined.
    ASSERT_NE(k.err.HTTP(), nullptr);
    // The lookup asks for the base class, so it must succeed for a row of whatever concrete kind.
    EXPECT_NE(k.err.As<HTTPErrorProcessor>(), nullptr);
    EXPECT_EQ(k.err.HTTP()->http_code, k.status);
    EXPECT_EQ(k.err.HTTP()->code, k.code);
    EXPECT_EQ(k.err.HTTP()->message, k.message);
    // No two kinds share a code, nor take a reserved one.
    EXPECT_TRUE(codes.insert(k.code).second) << k.code;
  }
}

TEST(ErrorsTest, FieldEdges) {
  // Kept in a named variable because HTTP() of ErrInvalidData points into the error object itself,
  // and the pointer must not outlive it.
  const Error empty = Error::Of(ErrInvalidData());
  EXPECT_EQ(empty.Text(), "Struct is invalid. ");
  EXPECT_EQ(empty.HTTP()->http_code, 400);
  EXPECT_EQ(empty.HTTP()->code, 2002);
  EXPECT_EQ(empty.HTTP()->message, "");

  // Rights are signed, so a negative one must keep its sign in the text.
  EXPECT_EQ(Error::Of(ErrInvalidTeamRight(-1)).Text(), "Team right invalid [Right: -1]");
  // The identifier defaults to 0 and is still printed, not left out.
  EXPECT_EQ(Error::Of(ErrListDoesNotExist()).Text(), "List does not exist [ID: 0]");
  // The lowest int64_t, -2^63, shows that identifiers are formatted at full width: narrowing to 32
  // bits would print 0.
  EXPECT_EQ(Error::Of(ErrUserDoesNotExist(INT64_MIN)).Text(), "User does not exist [user id: -9223372036854775808]");
  // A text field is printed, never read as a format.
  EXPECT_EQ(Error::Of(ErrUsernameExists(1, "%s%d%v")).Text(),
            "User with that username already exists [user id: 1, username: %s%d%v]");
}

TEST(ErrorsTest, ValidationAnswerIsNoKind) {
  // Sample texts of two failed fields; the constructor stores them without interpreting them, so
  // their wording does not matter here.
  const ValidationHTTPError v({"title: non zero value required", "created: 5 does not validate as range(0|0)"});
  EXPECT_EQ(v.http_code, 0);
  EXPECT_EQ(v.code, ErrCodeInvalidData);
  EXPECT_EQ(v.message, "Invalid Data");
  EXPECT_EQ(v.InvalidFields.size(), 2u);

  // Wraps a copy, since v is const and is compared with the wrapped error further down.
  const Error err = Error::Of(v);
  EXPECT_EQ(err.Text(), "Struct is invalid. Invalid Data");
  // The class derives from HTTPError, yet the wrapped error offers no HTTP answer. Code that looks
  // only at HTTP() would therefore miss it and has to ask for the type, as the lines below do.
  EXPECT_EQ(err.HTTP(), nullptr);
  EXPECT_EQ(err.As<HTTPErrorProcessor>(), nullptr);
  // Guards the dereference on the next line.
  ASSERT_NE(err.As<ValidationHTTPError>(), nullptr);
  EXPECT_EQ(err.As<ValidationHTTPError>()->InvalidFields, v.InvalidFields);
}

// Runs each of the three functions against its own kind, a different kind, an error of no kind and
// no error at all.
TEST(ErrorsTest, KindTests) {
  const Error plain("database is locked");
  const Error none;
  struct Case {
    bool (*test)(const Error&);
    Error yes;
    Error other_kind;
  };
  // The wrong kinds are close relatives. In the last row both errors carry the fields (1, 2) and
  // nearly the same log text, so a test that compared texts loosely or looked at the fields would
  // be caught.
  const Case cases[] = {
      {&IsErrUserDoesNotExist, Error::Of(ErrUserDoesNotExist(99)), Error::Of(ErrUserEmailExists(1, "x"))},
      {&IsErrNamespaceDoesNotExist, Error::Of(ErrNamespaceDoesNotExist(0)), Error::Of(ErrListDoesNotExist(1))},
      {&IsErrUserDoesNotHaveAccessToNamespace, Error::Of(ErrUserDoesNotHaveAccessToNamespace(1, 2)),
       Error::Of(ErrNeedToHaveNamespaceReadAccess(1, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yes.Text());
    EXPECT_TRUE(c.test(c.yes));
    EXPECT_FALSE(c.test(c.other_kind));
    EXPECT_FALSE(c.test(plain));
    // An empty Error must give a plain false, so callers may test a result without first asking
    // whether it failed.
    EXPECT_FALSE(c.test(none));
  }
  // The identifier plays no part in the match: a default-made error with user id 0 is still
  // recognised.
  EXPECT_TRUE(IsErrUserDoesNotExist(Error::Of(ErrUserDoesNotExist())));
}

}  // namespace
}  // namespace orbisca::models
