/*
 * Exercises the account operations against a real database: lookup, login check, password change
 * and user search, plus the parts that need no database (claims to user, request to user,
 * hashing). The database suites derive from AccountTest, whose AddUser stores rows directly, so a
 * test controls the starting state without going through registration. Differences of Statements()
 * show whether an operation touched the database, which is why a test takes its snapshot after the
 * setup and right before the call. Refusals are checked by error kind and by the identifier that
 * the kind carries.
 */
#include "models/user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/model_test_env.h"
#include "models/user_flows.h"
#include "utils/bcrypt.h"
#include "utils/digest.h"

namespace orbisca::models {
namespace {

using testing::AccountTest;
using testing::KindOf;

class UserLookupTest : public AccountTest {};
ORBISCA_MODEL_TEST_BACKENDS(UserLookupTest);

TEST_P(UserLookupTest, GetUserByIDRefusesLowIdentifiersWithoutReadingAndNamesMissingOnes) {
  const User alice = AddUser("alice", "alice@example.com");
  struct Case {
    int64_t id;
    int64_t reported;
    bool reads;
  };
  // Identifiers below 1 are reported as 0, so -3 comes back as 0, while an identifier past alice's
  // is looked up and reported as given.
  for (const Case& c : {Case{0, 0, false}, Case{-3, 0, false}, Case{alice.ID + 100, alice.ID + 100, true}}) {
    const uint64_t before = Statements();
    auto [u, err] = GetUserByID(c.id);
    const auto kind = KindOf<ErrUserDoesNotExist>(err);
    ASSERT_TRUE(kind.has_value()) << "id " << c.id << ": " << err.Text();
    EXPECT_EQ(kind->UserID, c.reported);
    EXPECT_EQ(u.ID, 0);
    EXPECT_TRUE(u.Username.empty());
    // An exact count: a lookup that grew a second query would fail here, not just one that reads
    // for id 0.
    EXPECT_EQ(Statements() - before, c.reads ? 1u : 0u) << "id " << c.id;
  }
}

TEST_P(UserLookupTest, GetUserReturnsTheWholeRow) {
  User stored = AddUser("alice", "alice@example.com", "secret", false);
  stored.PasswordResetToken = "reset";
  stored.EmailConfirmToken = "confirm";
  // AddUser takes no tokens, so they are written by a second statement. The account is inactive on
  // purpose: a lookup by identifier must return it all the same.
  ASSERT_FALSE(db::Query().ID(stored.ID).Update(stored));

  auto [by_id, err] = GetUserByID(stored.ID);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(by_id.Username, "alice");
  EXPECT_EQ(by_id.Password, stored.Password);
  EXPECT_EQ(by_id.Email, "alice@example.com");
  EXPECT_FALSE(by_id.IsActive);
  EXPECT_EQ(by_id.PasswordResetToken, "reset");
  EXPECT_EQ(by_id.EmailConfirmToken, "confirm");
  EXPECT_GT(by_id.Created, 0);
  EXPECT_GT(by_id.Updated, 0);

  User example;
  // The other fields keep their defaults. If an empty name counted as a criterion, this search
  // would look for a user named "" and miss alice.
  example.EmailConfirmToken = "confirm";
  auto [by_token, terr] = GetUser(example);
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(by_token.ID, stored.ID);

  // Every criterion must hold.
  example.Username = "bob";
  // The token still matches alice's row but the name does not, so joining the criteria with OR
  // would find her and fail here.
  EXPECT_TRUE(IsErrUserDoesNotExist(GetUser(example).err));
}

TEST_P(UserLookupTest, GetUserWithoutCriterionMatchesNothingAndReadsNothing) {
  // Stored as active, so that a lookup which did use IsActive would find this row.
  AddUser("alice", "", "secret", true);
  User example;
  example.IsActive = true;  // never a criterion
  const uint64_t before = Statements();
  auto [u, err] = GetUser(example);
  EXPECT_TRUE(IsErrUserDoesNotExist(err));
  EXPECT_EQ(u.ID, 0);
  EXPECT_EQ(Statements(), before);
}

TEST_P(UserLookupTest, StorageFailureReadsAsMissingAccount) {
  BreakUsersTable();
  User example;
  example.ID = 4;
  example.Username = "alice";
  auto [u, err] = GetUser(example);
  const auto kind = KindOf<ErrUserDoesNotExist>(err);
  ASSERT_TRUE(kind.has_value()) << err.Text();
  // No row could be read, so the identifier in the error is the one from the example.
  EXPECT_EQ(kind->UserID, 4);
}

class CredentialsTest : public AccountTest {};
ORBISCA_MODEL_TEST_BACKENDS(CredentialsTest);

TEST_P(CredentialsTest, RefusalsInTheirOrder) {
  AddUser("alice", "alice@example.com", "right");
  const User pending = AddUser("pending", "", "right", /*active=*/false);
  User broken = AddUser("broken", "", "right");
  broken.Password = "not-a-bcrypt-hash";
  // Limited to the password column, the update leaves the rest of the row alone. The account stays
  // active and so gets as far as the hash comparison.
  ASSERT_FALSE(db::Query().ID(broken.ID).Cols(&User::Password).Update(broken));

  struct Case {
    const char* name;
    const char* password;
    int code;  // 0: an error that is no kind
    bool reads;
  };
  // The rows follow the order of the checks: empty fields before any read, then the missing
  // account, the unconfirmed one, the wrong password and last a stored hash that cannot be
  // compared.
  const Case cases[] = {
      {"alice", "", ErrCodeNoUsernamePassword, false},
      {"", "right", ErrCodeNoUsernamePassword, false},
      {"nobody", "right", ErrCodeUserDoesNotExist, true},
      {"pending", "wrong", ErrCodeEmailNotConfirmed, true},  // before the password test
      {"alice", "wrong", ErrCodeWrongUsernameOrPassword, true},
      {"broken", "right", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    const uint64_t before = Statements();
    auto [u, err] = CheckUserCredentials(UserLogin{c.name, c.password});
    ASSERT_TRUE(err);
    EXPECT_EQ(u.ID, 0);
    // An unreadable hash is a plain error without an HTTP form. Reporting it as a wrong password
    // would hide a damaged row.
    if (c.code == 0) {
      EXPECT_EQ(err.HTTP(), nullptr) << err.Text();
      EXPECT_NE(err.Text().find("bcrypt"), std::string::npos) << err.Text();
    } else {
      ASSERT_NE(err.HTTP(), nullptr) << err.Text();
      EXPECT_EQ(err.HTTP()->code, c.code) << err.Text();
    }
    EXPECT_EQ(Statements() > before, c.reads);
  }
  // Even the right password does not get past a missing confirmation, and the error names the
  // account.
  const auto unconfirmed = KindOf<ErrEmailNotConfirmed>(CheckUserCredentials(UserLogin{"pending", "right"}).err);
  ASSERT_TRUE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed->UserID, pending.ID);
  const auto missing = KindOf<ErrUserDoesNotExist>(CheckUserCredentials(UserLogin{"nobody", "x"}).err);
  ASSERT_TRUE(missing.has_value());
  // The lookup went by name, so there is no identifier to report.
  EXPECT_EQ(missing->UserID, 0);
}

TEST_P(CredentialsTest, RightPasswordGivesTheStoredAccount) {
  const User alice = AddUser("alice", "alice@example.com", "right");
  auto [u, err] = CheckUserCredentials(UserLogin{"alice", "right"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.ID, alice.ID);
  EXPECT_EQ(u.Email, "alice@example.com");
  EXPECT_EQ(u.Password, alice.Password);
  EXPECT_TRUE(u.IsActive);
}

// bcrypt ignores what follows byte 72. The stored password has 80 bytes, of which the first 72 are
// hashed, so another tail or none at all still matches. With 71 bytes the key differs inside the
// limit and is refused.
TEST_P(CredentialsTest, OnlyTheFirst72BytesCount) {
  const std::string first72(72, 'p');
  AddUser("alice", "", first72 + "tail-one");
  EXPECT_FALSE(CheckUserCredentials(UserLogin{"alice", first72 + "tail-two"}).err);
  EXPECT_FALSE(CheckUserCredentials(UserLogin{"alice", first72}).err);
  EXPECT_TRUE(CheckUserCredentials(UserLogin{"alice", std::string(71, 'p')}).err);
}

TEST(GetCurrentUserTest, ClaimsToActingUser) {
  // An expiry of 1 lies far in the past and is still accepted: this step does not look at it. The
  // user is built from id, username and email, so the remaining fields keep their defaults.
  const nlohmann::json good = {
      {"id", 7}, {"username", "alice"}, {"email", "a@example.com"}, {"avatar", "x"}, {"exp", 1}};
  auto [u, err] = GetCurrentUser(good);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.ID, 7);
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.Email, "a@example.com");
  EXPECT_TRUE(u.Password.empty());
  EXPECT_FALSE(u.IsActive);
  EXPECT_EQ(u.Created, 0);

  struct Case {
    nlohmann::json id;
    int64_t want;
  };
  // JSON numbers may arrive as floating point. The fraction is cut toward zero: -7.9 gives -7,
  // where rounding down would give -8. 1e18 has an exact double, so it converts without loss.
  for (const Case& c : {Case{7.9, 7}, Case{-7.9, -7}, Case{1e18, 1000000000000000000}}) {
    nlohmann::json claims = good;
    claims["id"] = c.id;
    auto [v, verr] = GetCurrentUser(claims);
    ASSERT_FALSE(verr) << c.id.dump();
    EXPECT_EQ(v.ID, c.want) << c.id.dump();
  }
}

TEST(GetCurrentUserTest, UnusableClaims) {
  const nlohmann::json good = {{"id", 7}, {"username", "alice"}, {"email", "a@example.com"}};
  std::vector<nlohmann::json> bad;
  // Both helpers start from a fresh copy of the good claims, so each of their entries has exactly
  // one defect and a refusal can be traced to it.
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json c = good;
    c[key] = std::move(v);
    bad.push_back(c);
  };
  auto without = [&](const char* key) {
    nlohmann::json c = good;
    c.erase(key);
    bad.push_back(c);
  };
  with("id", "7");
  with("id", nullptr);
  with("id", 1e300);  // does not fit into 64 bits
  // The largest unsigned 64-bit value; a plain cast to int64_t would turn it into -1 instead of
  // refusing it.
  with("id", 18446744073709551615u);
  with("username", 5);
  with("email", false);
  without("id");
  without("username");
  without("email");
  // Claims that are no object at all must give the same error instead of an exception from the key
  // lookup.
  bad.push_back(nlohmann::json::array());
  for (const auto& claims : bad) {
    auto [u, err] = GetCurrentUser(claims);
    // A bad username or email is reported with the same kind as a bad id.
    EXPECT_TRUE(KindOf<ErrCouldNotGetUserID>(err).has_value()) << claims.dump();
    EXPECT_EQ(u.ID, 0);
  }
}

TEST(APIFormatTest, CopiesTheFourFieldsOnly) {
  const APIUserPassword request{500, "alice", "typed", "a@example.com"};
  const User u = request.APIFormat();
  EXPECT_EQ(u.ID, 500);
  EXPECT_EQ(u.Username, "alice");
  // The password is passed on as typed; hashing is not part of this conversion.
  EXPECT_EQ(u.Password, "typed");
  EXPECT_EQ(u.Email, "a@example.com");
  EXPECT_FALSE(u.IsActive);
  EXPECT_TRUE(u.PasswordResetToken.empty());
  EXPECT_TRUE(u.EmailConfirmToken.empty());
  EXPECT_EQ(u.Created, 0);
  EXPECT_EQ(u.Updated, 0);
}

TEST(HashPasswordTest, SaltedVersion2aAtCost14) {
  auto [one, err] = hashPassword("secret");
  ASSERT_FALSE(err) << err.Text();
  // 7 characters of version and cost, 22 of salt and 31 of checksum make 60. Cost 14 means 2^14 =
  // 16384 rounds, and the comparisons below pay for them again, as the cost is read from the hash.
  EXPECT_EQ(one.size(), 60u);
  EXPECT_EQ(one.substr(0, 7), "$2a$14$");
  EXPECT_EQ(utils::BcryptCompare("secret", one), utils::BcryptResult::Match);
  EXPECT_EQ(utils::BcryptCompare("Secret", one), utils::BcryptResult::Mismatch);
}

class UpdatePasswordTest : public AccountTest {};
ORBISCA_MODEL_TEST_BACKENDS(UpdatePasswordTest);

TEST_P(UpdatePasswordTest, NewPasswordReplacesTheOldAndEndsAPendingReset) {
  User alice = AddUser("alice", "alice@example.com", "old");
  // The column gets the digest, while the reset attempt further down presents the plain token.
  alice.PasswordResetToken = utils::Sha256("pending-reset");
  alice.EmailConfirmToken = "confirm-digest";
  ASSERT_FALSE(db::Query().ID(alice.ID).Update(alice));
  const User before = Row(alice.ID);

  User acting;  // only the identifier counts
  acting.ID = alice.ID;
  ASSERT_FALSE(UpdateUserPassword(acting, "new"));

  const User after = Row(alice.ID);
  EXPECT_NE(after.Password, before.Password);
  // The acting user carried an empty name and e-mail, so writing that record back whole would have
  // blanked these columns.
  EXPECT_EQ(after.Username, before.Username);
  EXPECT_EQ(after.Email, before.Email);
  EXPECT_EQ(after.EmailConfirmToken, "confirm-digest");
  EXPECT_EQ(after.PasswordResetToken, "");
  EXPECT_TRUE(
      KindOf<ErrInvalidPasswordResetToken>(UserPasswordReset(PasswordReset{"pending-reset", "stolen"})).has_value());
  EXPECT_TRUE(after.IsActive);
  EXPECT_EQ(after.Created, before.Created);
  // Not strictly greater, since both writes can fall within the same clock tick.
  EXPECT_GE(after.Updated, before.Updated);
  EXPECT_TRUE(KindOf<ErrWrongUsernameOrPassword>(CheckUserCredentials(UserLogin{"alice", "old"}).err).has_value());
  // This runs after the refused reset, so it also shows that "stolen" did not replace the new
  // password.
  EXPECT_FALSE(CheckUserCredentials(UserLogin{"alice", "new"}).err);
}

TEST_P(UpdatePasswordTest, EmptyPasswordIsStoredAndThenRefusedAtLogin) {
  const User alice = AddUser("alice", "", "old");
  ASSERT_FALSE(UpdateUserPassword(alice, ""));
  EXPECT_EQ(utils::BcryptCompare("", Row(alice.ID).Password), utils::BcryptResult::Match);
  // The empty password matches the stored hash, but login refuses empty fields before it compares
  // anything.
  EXPECT_TRUE(KindOf<ErrNoUsernamePassword>(CheckUserCredentials(UserLogin{"alice", ""}).err).has_value());
  EXPECT_TRUE(KindOf<ErrWrongUsernameOrPassword>(CheckUserCredentials(UserLogin{"alice", "old"}).err).has_value());
}

TEST_P(UpdatePasswordTest, MissingAccountWritesNothing) {
  User ghost;
  ghost.ID = 42;
  const auto kind = KindOf<ErrUserDoesNotExist>(UpdateUserPassword(ghost, "new"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->UserID, 42);
  ghost.ID = 0;
  EXPECT_TRUE(KindOf<ErrUserDoesNotExist>(UpdateUserPassword(ghost, "new")).has_value());
  // Neither attempt may insert a row in place of the missing one.
  EXPECT_EQ(Count("users"), 0);
}

class ListUsersTest : public AccountTest {};
ORBISCA_MODEL_TEST_BACKENDS(ListUsersTest);

TEST_P(ListUsersTest, SearchByNameWithWildcards) {
  AddUser("alice", "alice@example.com");
  AddUser("malik");
  AddUser("bob");
  // A stored empty name: "_" needs at least one character.
  ASSERT_FALSE(engine_
                   ->Exec("INSERT INTO " + engine_->Quote("users") +
                          " (username, password, email, is_active) VALUES ('', 'x', '', 1)")
                   .err);

  // Sorted because the order of the result is not under test; the empty name comes first.
  auto names = [](const std::string& search) {
    auto [users, err] = ListUsers(search);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const User& u : users) out.push_back(u.Username);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""), (V{"", "alice", "bob", "malik"}));
  EXPECT_EQ(names("%"), (V{"", "alice", "bob", "malik"}));
  // The search text may stand anywhere in the name, as in "%_%". That is why "_" finds five-letter
  // alice, and "li" finds both alice and malik.
  EXPECT_EQ(names("_"), (V{"alice", "bob", "malik"}));
  EXPECT_EQ(names("li"), (V{"alice", "malik"}));
  EXPECT_EQ(names("zzz"), V{});

  // Rows come whole; the endpoint decides what to answer.
  auto [users, err] = ListUsers("alice");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Email, "alice@example.com");
  EXPECT_FALSE(users[0].Password.empty());
}

TEST_P(ListUsersTest, StorageFailureGivesEmptyListAndTheError) {
  AddUser("alice");
  BreakUsersTable();
  auto [users, err] = ListUsers("");
  EXPECT_TRUE(err);
  // Unlike GetUser, which turns a storage failure into a missing account, the list passes on the
  // plain error.
  EXPECT_EQ(err.HTTP(), nullptr);
  EXPECT_TRUE(users.empty());
}

}  // namespace
}  // namespace orbisca::models
