/*
 * Tests the mailed-token flows by their returned errors and by the rows they leave behind. The
 * table holds digests, from which a token cannot be recovered, so tests that redeem one plant a
 * known token through SetTokens first. Many take a copy of the row before the call and compare it
 * afterwards, to show that a flow touches only its own columns. The contents of the mails are not
 * examined.
 */
#include "models/user_flows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/model_test_env.h"
#include "models/user.h"
#include "utils/bcrypt.h"
#include "utils/digest.h"

namespace orbisca::models {
namespace {

using testing::AccountTest;
using testing::KindOf;

// Adds token planting and a namespace listing to the account fixture.
class FlowTest : public AccountTest {
 protected:
  // Stores the digest of a token as the table keeps it.
  void SetTokens(User& u, const std::string& confirm, const std::string& reset) {
    // No token stays an empty text, as the flows leave it, and is not stored as the digest of an
    // empty text.
    u.EmailConfirmToken = confirm.empty() ? "" : utils::Sha256(confirm);
    u.PasswordResetToken = reset.empty() ? "" : utils::Sha256(reset);
    ASSERT_FALSE(db::Query().ID(u.ID).Cols(&User::EmailConfirmToken, &User::PasswordResetToken).Update(u));
  }

  std::vector<Namespace> Namespaces() {
    auto [all, err] = db::Query().Find<Namespace>();
    EXPECT_FALSE(err);
    return all;
  }
};
ORBISCA_MODEL_TEST_BACKENDS(FlowTest);

// Goes through APIFormat, the way CreateUser expects its argument to be made.
User Registration(int64_t id, const std::string& name, const std::string& password, const std::string& email) {
  return APIUserPassword{id, name, password, email}.APIFormat();
}

TEST_P(FlowTest, RegistrationRefusals) {
  // The only stored account; it holds both the name and the address that the refused requests
  // collide with.
  const User holder = AddUser("taken", "taken@example.com");
  struct Case {
    User request;
    int code;
    // Expected identifier in the error, compared only for the two kinds that carry one. A taken
    // name reports the request's identifier, a taken address the holder's.
    int64_t user_id;
    std::string detail;  // the name or address the error carries
  };
  const Case cases[] = {
      {Registration(0, "", "pw", "x@example.com"), ErrCodeNoUsernamePassword, 0, ""},
      {Registration(0, "fresh", "", "x@example.com"), ErrCodeNoUsernamePassword, 0, ""},
      // The identifier is the request's own, not the holder's.
      {Registration(0, "taken", "pw", "other@example.com"), ErrorCodeUsernameExists, 0, "taken"},
      {Registration(42, "taken", "pw", "other@example.com"), ErrorCodeUsernameExists, 42, "taken"},
      {Registration(0, "fresh", "pw", "taken@example.com"), ErrorCodeUserEmailExists, holder.ID, "taken@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.Username + "/" + c.request.Email);
    auto [u, err] = CreateUser(c.request);
    // Fatal, because the next line dereferences the HTTP details.
    ASSERT_NE(err.HTTP(), nullptr) << err.Text();
    EXPECT_EQ(err.HTTP()->code, c.code);
    EXPECT_EQ(u.ID, 0);
    if (const auto k = err.As<ErrUsernameExists>()) {
      EXPECT_EQ(k->UserID, c.user_id);
      EXPECT_EQ(k->Username, c.detail);
    }
    if (const auto k = err.As<ErrUserEmailExists>()) {
      EXPECT_EQ(k->UserID, c.user_id);
      EXPECT_EQ(k->Email, c.detail);
    }
  }
  // Only the holder is left, and no namespace was made: each refusal happens before the first
  // write.
  EXPECT_EQ(Count("users"), 1);
  EXPECT_TRUE(Namespaces().empty());
}

TEST_P(FlowTest, RegistrationStoresAnUnconfirmedAccountWithItsNamespace) {
  AddUser("other", "");  // an account without address does not block another one
  // The address is empty like that of the stored account. Since an empty field is no criterion,
  // the two do not collide.
  auto [u, err] = CreateUser(Registration(0, "a", "typed", ""));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GT(u.ID, 0);
  EXPECT_EQ(u.Username, "a");
  EXPECT_GT(u.Created, 0);
  EXPECT_GT(u.Updated, 0);

  const User row = Row(u.ID);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.Email, "");
  // The prefix shows bcrypt version 2a at cost 14, so the stored text is a hash and not the typed
  // password.
  EXPECT_EQ(row.Password.substr(0, 7), "$2a$14$");
  EXPECT_EQ(utils::BcryptCompare("typed", row.Password), utils::BcryptResult::Match);
  EXPECT_FALSE(row.EmailConfirmToken.empty());
  EXPECT_TRUE(row.PasswordResetToken.empty());

  const auto spaces = Namespaces();
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].Name, "a");
  EXPECT_EQ(spaces[0].Description, "a's namespace.");
  // The namespace belongs to the identifier the database gave, which is known only after the
  // insert.
  EXPECT_EQ(spaces[0].OwnerID, u.ID);

  // The password is right, so this refusal comes from the missing confirmation alone.
  EXPECT_TRUE(KindOf<ErrEmailNotConfirmed>(CheckUserCredentials(UserLogin{"a", "typed"}).err).has_value());
}

TEST_P(FlowTest, RegistrationUnderAGivenIdentifier) {
  auto [u, err] = CreateUser(Registration(500, "alice", "pw", "alice@example.com"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.ID, 500);
  EXPECT_EQ(Row(500).Username, "alice");

  // The identifier is taken: the database refuses the insert, nothing more is stored.
  auto [v, verr] = CreateUser(Registration(500, "bob", "pw", "bob@example.com"));
  ASSERT_TRUE(verr);
  // No HTTP details means that the storage error was passed on unchanged. Name and address of the
  // second request are free, so it gets past both lookups and fails only at the insert.
  EXPECT_EQ(verr.HTTP(), nullptr) << verr.Text();
  EXPECT_EQ(v.ID, 0);
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Namespaces().size(), 1u);
}

TEST_P(FlowTest, FailedNamespaceLeavesTheAccountStored) {
  // Breaks the step after the insert, so the test reaches the point where the account already
  // exists.
  ASSERT_FALSE(engine_->Exec("DROP TABLE " + engine_->Quote("namespaces")).err);
  auto [u, err] = CreateUser(Registration(0, "alice", "pw", "alice@example.com"));
  ASSERT_TRUE(err);
  EXPECT_EQ(u.ID, 0);
  User example;
  example.Username = "alice";
  // CreateUser returned an empty User, yet the row is there and unconfirmed: nothing rolls the
  // insert back.
  auto [row, rerr] = GetUser(example);
  ASSERT_FALSE(rerr);
  EXPECT_FALSE(row.IsActive);
}

TEST_P(FlowTest, EmailConfirmation) {
  User alice = AddUser("alice", "alice@example.com", "pw", /*active=*/false);
  // Both tokens are set so that confirming can be seen to clear one and leave the other.
  SetTokens(alice, "confirm-token", "reset-token");
  const User before = Row(alice.ID);

  // The counter must not move during the next call, which proves that an empty token is refused
  // before any query.
  const uint64_t statements = Statements();
  const auto empty = KindOf<ErrInvalidEmailConfirmToken>(UserEmailConfirm(EmailConfirm{""}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Token, "");
  EXPECT_EQ(Statements(), statements);  // nothing read

  const auto wrong = KindOf<ErrInvalidEmailConfirmToken>(UserEmailConfirm(EmailConfirm{"other-token"}));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->Token, "other-token");
  EXPECT_FALSE(Row(alice.ID).IsActive);

  ASSERT_FALSE(UserEmailConfirm(EmailConfirm{"confirm-token"}));
  const User after = Row(alice.ID);
  EXPECT_TRUE(after.IsActive);
  EXPECT_TRUE(after.EmailConfirmToken.empty());
  EXPECT_EQ(after.PasswordResetToken, before.PasswordResetToken);  // a pending reset stays
  EXPECT_EQ(after.Password, before.Password);
  // The login that needs a confirmed account now works with the unchanged password.
  EXPECT_FALSE(CheckUserCredentials(UserLogin{"alice", "pw"}).err);

  // The same token is refused the second time, because confirming emptied the column it was
  // matched against.
  const auto again = KindOf<ErrInvalidEmailConfirmToken>(UserEmailConfirm(EmailConfirm{"confirm-token"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Token, "confirm-token");
}

TEST_P(FlowTest, TokensAreKeptOnlyAsDigests) {
  User alice = AddUser("alice", "alice@example.com", "pw", /*active=*/false);
  // A row holding the token itself does not confirm: the table is read by digest.
  alice.EmailConfirmToken = "plain-token";
  ASSERT_FALSE(db::Query().ID(alice.ID).Cols(&User::EmailConfirmToken).Update(alice));
  // The flow searches for the digest of "plain-token", which differs from the text in the row.
  // Someone who can read the column therefore cannot hand its content in as a token.
  EXPECT_TRUE(KindOf<ErrInvalidEmailConfirmToken>(UserEmailConfirm(EmailConfirm{"plain-token"})).has_value());

  ASSERT_FALSE(RequestUserPasswordResetToken(PasswordTokenRequest{"alice"}));
  const std::string stored = Row(alice.ID).PasswordResetToken;
  EXPECT_EQ(stored.size(), 45u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_P(FlowTest, ResetTokenRequest) {
  const User pending = AddUser("pending", "p@example.com", "pw", /*active=*/false);
  const User before = Row(pending.ID);

  // An empty name gives the lookup no criterion and "nobody" matches no row. Both end in the same
  // error with identifier 0, since the request names none.
  for (const char* name : {"", "nobody"}) {
    const auto kind = KindOf<ErrUserDoesNotExist>(RequestUserPasswordResetToken(PasswordTokenRequest{name}));
    ASSERT_TRUE(kind.has_value()) << name;
    EXPECT_EQ(kind->UserID, 0);
  }
  EXPECT_TRUE(Row(pending.ID).PasswordResetToken.empty());

  // An unconfirmed account gets a token as well; a second request replaces it.
  ASSERT_FALSE(RequestUserPasswordResetToken(PasswordTokenRequest{"pending"}));
  const User first = Row(pending.ID);
  ASSERT_FALSE(first.PasswordResetToken.empty());
  ASSERT_FALSE(RequestUserPasswordResetToken(PasswordTokenRequest{"pending"}));
  const User second = Row(pending.ID);
  // Comparing digests is enough: they differ because each request makes a new random token.
  EXPECT_NE(second.PasswordResetToken, first.PasswordResetToken);

  // The request's update names no columns, so these checks guard the rest of the row against being
  // changed along with the token.
  EXPECT_FALSE(second.IsActive);
  EXPECT_EQ(second.Password, before.Password);
  EXPECT_EQ(second.Email, before.Email);
  EXPECT_EQ(second.Created, before.Created);
}

TEST_P(FlowTest, PasswordResetRefusals) {
  User alice = AddUser("alice", "alice@example.com", "old");
  AddUser("bob");  // no pending reset: an empty token must not find him
  // Only a reset token is pending; the empty confirmation text is stored empty.
  SetTokens(alice, "", "reset-token");
  const User before = Row(alice.ID);

  const uint64_t statements = Statements();
  // The token is valid here, so the refusal is due to the empty password, and the token must not
  // be used up by it.
  EXPECT_TRUE(KindOf<ErrNoUsernamePassword>(UserPasswordReset(PasswordReset{"reset-token", ""})).has_value());
  const auto empty = KindOf<ErrInvalidPasswordResetToken>(UserPasswordReset(PasswordReset{"", "new"}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Token, "");
  EXPECT_EQ(Statements(), statements);  // neither read anything

  const auto wrong = KindOf<ErrInvalidPasswordResetToken>(UserPasswordReset(PasswordReset{"other-token", "new"}));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->Token, "other-token");

  // Neither the early refusals nor the wrong token may change the password or consume the pending
  // token.
  const User after = Row(alice.ID);
  EXPECT_EQ(after.Password, before.Password);
  EXPECT_EQ(after.PasswordResetToken, before.PasswordResetToken);
}

TEST_P(FlowTest, PasswordResetServesOnceAndKeepsTheConfirmationState) {
  User pending = AddUser("pending", "p@example.com", "old", /*active=*/false);
  // An unconfirmed account with both tokens pending shows whether a reset also confirms, which it
  // must not.
  SetTokens(pending, "confirm-token", "reset-token");

  ASSERT_FALSE(UserPasswordReset(PasswordReset{"reset-token", "new"}));
  const User after = Row(pending.ID);
  // Compared with the hash directly, because a login would be refused for the missing confirmation
  // whatever the password is.
  EXPECT_EQ(utils::BcryptCompare("new", after.Password), utils::BcryptResult::Match);
  EXPECT_TRUE(after.PasswordResetToken.empty());
  EXPECT_FALSE(after.IsActive);
  // The confirmation token survives the reset, so the mail sent at registration can still be used.
  EXPECT_EQ(after.EmailConfirmToken, utils::Sha256("confirm-token"));
  EXPECT_TRUE(KindOf<ErrEmailNotConfirmed>(CheckUserCredentials(UserLogin{"pending", "new"}).err).has_value());

  // The first reset emptied the column, so the token no longer finds the account and "newer" is
  // not stored.
  const Error reused = UserPasswordReset(PasswordReset{"reset-token", "newer"});
  EXPECT_TRUE(KindOf<ErrInvalidPasswordResetToken>(reused).has_value()) << reused.Text();
}

}  // namespace
}  // namespace orbisca::models
