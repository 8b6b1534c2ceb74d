/*
 * Tests sharing a list or a namespace with single users, above all who may grant, change and
 * remove which level. SetUp stores one holder per level on each object, so a level serves both as
 * an index into the holders and as the right in their row. CheckManagementMatrix crosses five
 * actors with eight operations and compares each answer with one rule, the actor's level against
 * the level needed. Other tests call Create, ReadAll, Update and Delete directly, where only
 * ReadAll looks at the actor, and then check codes, error contents and rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "models/errors.h"
#include "models/model_test_env.h"

namespace orbisca::models::testing {
namespace {

// A namespace N owned by "owner" holding a list L of his; on each of them a user share of
// every level, plus two users shared at write and admin whose shares the others try to
// change, and users holding nothing.
class UserShareTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    // Without this return the rows below would be stored even after the base was skipped or
    // failed, since its return does not end this function.
    if (IsSkipped() || HasFatalFailure()) return;
    target_ = AddUser("target");
    const char* names[] = {"read", "write", "admin"};
    for (int64_t level = 0; level <= 2; ++level) {
      // List and namespace get different users: a list holder has no row in users_namespace, which
      // the delete test uses.
      list_holder_[level] = AddUser(std::string("list ") + names[level]);
      Store(Share<ListUser>(list_, list_holder_[level], level));
      ns_holder_[level] = AddUser(std::string("namespace ") + names[level]);
      Store(Share<NamespaceUser>(ns_, ns_holder_[level], level));
    }
  }

  template <class S>
  int64_t Holder(int64_t level) const {
    // S alone picks the array. level is used as an index without a test, so it has to be 0, 1 or
    // 2.
    return kListShare<S> ? list_holder_[level] : ns_holder_[level];
  }

  // Who may create, change and remove which shares: write right for read and write shares,
  // admin right wherever an admin share is granted, changed or removed.
  template <class S>
  void CheckManagementMatrix() {
    // level is what the actor holds on the object, the owner counting as 2. The stranger's -1 lies
    // below each need in the table.
    struct Actor_ {
      const char* who;
      int64_t id;
      int64_t level;  // -1: nothing
    } actors[] = {
        {"owner", owner_, 2},
        {"admin share", Holder<S>(2), 2},
        {"write share", Holder<S>(1), 1},
        {"read share", Holder<S>(0), 0},
        {"stranger", stranger_, -1},
    };
    const int64_t obj = Object<S>();
    // needs is 1 where MayManage ends in CanWrite and 2 where it ends in IsAdmin.
    struct Op {
      const char* what;
      int64_t needs;
      std::function<bool(const User&)> check;
    } ops[] = {
        {"grant read", 1,
         [&](const User& u) {
           auto s = Share<S>(obj, target_, 0);
           return s.CanCreate(u);
         }},
        {"grant write", 1,
         [&](const User& u) {
           auto s = Share<S>(obj, target_, 1);
           return s.CanCreate(u);
         }},
        {"grant admin", 2,
         [&](const User& u) {
           auto s = Share<S>(obj, target_, 2);
           return s.CanCreate(u);
         }},
        {"write share to read", 1,
         [&](const User& u) {
           auto s = Share<S>(obj, Holder<S>(1), 0);
           return s.CanUpdate(u);
         }},
        {"write share to admin", 2,
         [&](const User& u) {
           // The requested admin level settles it, and the stored row is not queried.
           auto s = Share<S>(obj, Holder<S>(1), 2);
           return s.CanUpdate(u);
         }},
        {"admin share to read", 2,
         [&](const User& u) {
           // The request is for read, yet the row is stored at 2: StoredAtAdmin finds it, so a
           // write holder cannot lower an admin.
           auto s = Share<S>(obj, Holder<S>(2), 0);
           return s.CanUpdate(u);
         }},
        {"remove write share", 1,
         [&](const User& u) {
           auto s = Share<S>(obj, Holder<S>(1), 0);
           return s.CanDelete(u);
         }},
        {"remove admin share", 2,
         [&](const User& u) {
           // The level 0 in a delete request is ignored; the stored level 2 decides.
           auto s = Share<S>(obj, Holder<S>(2), 0);
           return s.CanDelete(u);
         }},
    };
    for (const auto& a : actors) {
      for (const auto& op : ops) {
        // A write share (1) passes the operations that need 1 and fails those that need 2; the
        // read share (0) and the stranger (-1) fail them all.
        EXPECT_EQ(op.check(Actor(a.id)), a.level >= op.needs) << TableOf<S>() << ": " << a.who << ", " << op.what;
      }
    }
    // The escalation: a write holder raising his own share.
    auto own = Share<S>(obj, Holder<S>(1), UserRightAdmin);
    EXPECT_FALSE(own.CanUpdate(Actor(Holder<S>(1))));
  }

  // owner_code serves two cases: the owner, who has access without a row, and a user who already
  // has one. A list answers both with 7002, a namespace with 5011.
  template <class S>
  void CheckCreateFailures(int owner_code, int missing_code) {
    const int64_t obj = Object<S>();
    const int64_t rows = Count(TableOf<S>());
    struct Case {
      const char* what;
      S share;
      int code;
    } cases[] = {
        {"level 3", Share<S>(obj, target_, 3), 7001},
        {"level -1", Share<S>(obj, target_, -1), 7001},
        {"no user named", Share<S>(obj, 0, 0), 1005},
        {"no such user", Share<S>(obj, target_ + 1000, 0), 1005},
        {"the owner", Share<S>(obj, owner_, 0), owner_code},
        {"already shared, other level", Share<S>(obj, Holder<S>(0), 2), owner_code},
        {"no such object", Share<S>(obj + 1000, target_, 0), missing_code},
    };
    for (auto& c : cases) {
      Error err = c.share.Create(Actor(owner_));
      EXPECT_EQ(Code(err), c.code) << c.what << ": " << err.Text();
    }
    EXPECT_EQ(Count(TableOf<S>()), rows) << "nothing stored";
  }

  int64_t target_ = 0;
  int64_t list_holder_[3] = {}, ns_holder_[3] = {};
};

TEST_P(UserShareTest, CreateFailures) {
  CheckCreateFailures<ListUser>(7002, 3001);
  CheckCreateFailures<NamespaceUser>(5011, 5001);
  // Stored at 1 and asked for at 0: a lower level is refused too, and the error names the user and
  // the list.
  auto dup = Share<ListUser>(list_, Holder<ListUser>(1), 0);
  const Error kind_err = dup.Create(Actor(owner_));
  const auto* kind = kind_err.As<ErrUserAlreadyHasAccess>();
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->UserID, Holder<ListUser>(1));
  EXPECT_EQ(kind->ListID, list_);
  auto bad = Share<NamespaceUser>(ns_, target_, 9);
  const Error level_err = bad.Create(Actor(owner_));
  const auto* level = level_err.As<ErrInvalidUserRight>();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->Right, 9);
}

TEST_P(UserShareTest, CreateStoresTheRow) {
  // A list share keeps an id from the body.
  auto lu = Share<ListUser>(list_, target_, UserRightWrite);
  lu.ID = 777;
  ASSERT_NO_ERR(lu.Create(Actor(owner_)));
  EXPECT_EQ(lu.ID, 777);
  EXPECT_GT(lu.Created, 0);
  EXPECT_EQ(Count("users_list", "id = 777 AND " + db::Quote("right") + " = 1 AND user_id = " + std::to_string(target_)),
            1);
  // A namespace share never does: the path's namespace id lands in ID and is dropped.
  auto nu = Share<NamespaceUser>(ns_, target_, UserRightRead);
  // Create resets ID to 0 before the insert; without that the row would be stored under the
  // namespace's id.
  nu.ID = ns_;
  ASSERT_NO_ERR(nu.Create(Actor(owner_)));
  EXPECT_NE(nu.ID, ns_);
  EXPECT_EQ(Count("users_namespace", "id = " + std::to_string(nu.ID) + " AND user_id = " + std::to_string(target_)), 1);
}

TEST_P(UserShareTest, ReadAllListsTheUsersWithTheirLevels) {
  // A user returned with created 5 would carry the share's time stamp in place of the account's.
  Exec("UPDATE users_list SET created = 5 WHERE list_id = " + std::to_string(list_));
  auto probe = Share<ListUser>(list_, 0, 0);
  auto [listing, err] = probe.ReadAll("", Actor(Holder<ListUser>(0)), 1);
  ASSERT_NO_ERR(err);
  const auto& rows = **listing.As<UserWithRight>();
  ASSERT_EQ(rows.size(), 3u);
  for (const UserWithRight& r : rows) {
    // The position in list_holder_ is the expected level: a hit at index 2 must come with right 2.
    // A user not found gives the end pointer, which the next line stops on.
    const auto* at = std::find(std::begin(list_holder_), std::end(list_holder_), r.User.ID);
    ASSERT_NE(at, std::end(list_holder_)) << r.User.ID;
    EXPECT_EQ(r.Right, at - std::begin(list_holder_));
    EXPECT_FALSE(r.User.Username.empty());
    EXPECT_NE(r.User.Created, 5) << "the account's time stamps";
  }

  // "list admin" is the one match; "namespace admin" fits the search as well but has no row for
  // this list.
  auto [one, err1] = probe.ReadAll("admin", Actor(owner_), 1);
  ASSERT_NO_ERR(err1);
  ASSERT_EQ((*one.As<UserWithRight>())->size(), 1u);
  auto [none, err2] = probe.ReadAll("nobody", Actor(owner_), 1);
  ASSERT_NO_ERR(err2);
  EXPECT_FALSE(none.is_null());
  EXPECT_EQ(none.size(), 0u);

  // A namespace's listing sees its own shares only, and its read holders may list it.
  auto ns_probe = Share<NamespaceUser>(ns_, 0, 0);
  auto [ns_rows, err3] = ns_probe.ReadAll("", Actor(Holder<NamespaceUser>(0)), 1);
  ASSERT_NO_ERR(err3);
  EXPECT_EQ(ns_rows.size(), 3u);
}

TEST_P(UserShareTest, ReadAllRefusals) {
  // Lambdas put the calls off until the loop, so one table holds both kinds although their types
  // differ.
  struct Case {
    const char* what;
    std::function<Error()> read;
    int code;
  } cases[] = {
      {"list, stranger", [&] { return Share<ListUser>(list_, 0, 0).ReadAll("", Actor(stranger_), 1).err; }, 3004},
      {"list, missing", [&] { return Share<ListUser>(list_ + 99, 0, 0).ReadAll("", Actor(owner_), 1).err; }, 3001},
      {"namespace, stranger", [&] { return Share<NamespaceUser>(ns_, 0, 0).ReadAll("", Actor(stranger_), 1).err; },
       5009},
      {"namespace, missing", [&] { return Share<NamespaceUser>(ns_ + 99, 0, 0).ReadAll("", Actor(owner_), 1).err; },
       5001},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.read()), c.code) << c.what;
  auto [rows, err] = Share<ListUser>(list_, 0, 0).ReadAll("", Actor(stranger_), 1);
  EXPECT_TRUE(rows.is_null());
  const auto* kind = err.As<ErrNeedToHaveListReadAccess>();
  ASSERT_TRUE(kind);
  // NoReadAccess builds the error for user shares with zeros, so it names neither the list nor the
  // actor.
  EXPECT_EQ(kind->ListID, 0);
  EXPECT_EQ(kind->UserID, 0);
}

TEST_P(UserShareTest, UpdateChangesTheLevelOfThatPairOnly) {
  // The same user shared on another namespace keeps that share.
  const int64_t other_ns = AddNamespace(owner_, "Other namespace");
  Store(Share<NamespaceUser>(other_ns, Holder<NamespaceUser>(0), UserRightRead));
  // Old stamps on every row: an updated above 5 then marks the row that was changed, and created
  // must remain 5.
  Exec("UPDATE users_namespace SET created = 5, updated = 5");

  auto nu = Share<NamespaceUser>(ns_, Holder<NamespaceUser>(0), UserRightAdmin);
  // The row is found by user and namespace, not by ID, so this value neither selects the row nor
  // is changed.
  nu.ID = ns_;  // as the path binds it
  ASSERT_NO_ERR(nu.Update());
  EXPECT_EQ(nu.ID, ns_) << "the answer shows the path's namespace id";
  EXPECT_GT(nu.Updated, 5);
  const std::string who = "user_id = " + std::to_string(Holder<NamespaceUser>(0));
  const std::string right = db::Quote("right");
  EXPECT_EQ(Count("users_namespace", who + " AND namespace_id = " + std::to_string(ns_) + " AND " + right +
                                         " = 2 AND created = 5 AND updated > 5"),
            1);
  EXPECT_EQ(Count("users_namespace",
                  who + " AND namespace_id = " + std::to_string(other_ns) + " AND " + right + " = 0 AND updated = 5"),
            1);

  // A pair without a share: success, nothing stored.
  const int64_t rows = Count("users_list");
  auto none = Share<ListUser>(list_, target_, UserRightWrite);
  ASSERT_NO_ERR(none.Update());
  EXPECT_EQ(Count("users_list"), rows);

  for (int64_t bad : {3, -1}) {
    auto lu = Share<ListUser>(list_, Holder<ListUser>(0), bad);
    EXPECT_EQ(Code(lu.Update()), 7001) << bad;
  }
  EXPECT_EQ(Count("users_list", right + " = 0"), 1);
}

TEST_P(UserShareTest, DeleteFailuresAndRemoval) {
  // The list holder has a share on the list inside the namespace but none on the namespace itself,
  // and Delete counts only the latter. An unknown account fails earlier, at the user lookup.
  struct Case {
    const char* what;
    std::function<Error()> remove;
    int code;
  } cases[] = {
      {"list, no share", [&] { return Share<ListUser>(list_, target_, 0).Delete(); }, 7003},
      {"list, no account", [&] { return Share<ListUser>(list_, target_ + 500, 0).Delete(); }, 1005},
      {"namespace, no share", [&] { return Share<NamespaceUser>(ns_, target_, 0).Delete(); }, 5003},
      {"namespace, list holder", [&] { return Share<NamespaceUser>(ns_, Holder<ListUser>(1), 0).Delete(); }, 5003},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.remove()), c.code) << c.what;
  const Error kind_err = Share<ListUser>(list_, target_, 0).Delete();
  const auto* kind = kind_err.As<ErrUserDoesNotHaveAccessToList>();
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->ListID, list_);
  EXPECT_EQ(kind->UserID, target_);

  ASSERT_NO_ERR(Share<ListUser>(list_, Holder<ListUser>(1), 0).Delete());
  ASSERT_NO_ERR(Share<NamespaceUser>(ns_, Holder<NamespaceUser>(2), 0).Delete());
  EXPECT_EQ(Count("users_list"), 2);
  EXPECT_EQ(Count("users_namespace"), 2);
  EXPECT_EQ(Count("users_list", "user_id = " + std::to_string(Holder<ListUser>(1))), 0);
}

TEST_P(UserShareTest, NobodyGrantsMoreThanHeHolds) {
  CheckManagementMatrix<ListUser>();
  CheckManagementMatrix<NamespaceUser>();
  // Write right through the namespace reaches the list's user shares as well.
  auto on_list = Share<ListUser>(list_, target_, UserRightWrite);
  EXPECT_TRUE(on_list.CanCreate(Actor(Holder<NamespaceUser>(1))));
  on_list.Right = UserRightAdmin;
  EXPECT_FALSE(on_list.CanCreate(Actor(Holder<NamespaceUser>(1))));
  EXPECT_TRUE(on_list.CanCreate(Actor(Holder<NamespaceUser>(2))));
}

TEST_P(UserShareTest, ChecksOnAMissingObjectAreLoggedAndRefused) {
  struct Case {
    const char* text;
    std::function<bool()> check;
  } cases[] = {
      {"Error occurred during CanCreate for ListUser: ",
       [&] { return Share<ListUser>(list_ + 50, target_, 0).CanCreate(Actor(owner_)); }},
      {"Error occurred during CanUpdate for ListUser: ",
       [&] { return Share<ListUser>(list_ + 50, target_, 0).CanUpdate(Actor(owner_)); }},
      {"Error occurred during CanDelete for ListUser: ",
       [&] { return Share<ListUser>(list_ + 50, target_, 0).CanDelete(Actor(owner_)); }},
      {"Error occurred during CanCreate for NamespaceUser: ",
       [&] { return Share<NamespaceUser>(ns_ + 50, target_, 0).CanCreate(Actor(owner_)); }},
      {"Error occurred during CanUpdate for NamespaceUser: ",
       [&] { return Share<NamespaceUser>(ns_ + 50, target_, 0).CanUpdate(Actor(owner_)); }},
      {"Error occurred during CanDelete for NamespaceUser: ",
       [&] { return Share<NamespaceUser>(0, target_, 0).CanDelete(Actor(owner_)); }},
  };
  // MayManage stops at the failed load, before it looks at s.Right or the stored row, and answers
  // false; the log entry tells this apart from a missing right.
  for (const auto& c : cases) {
    EXPECT_FALSE(c.check()) << c.text;
    EXPECT_TRUE(Logged(c.text)) << c.text;
  }
}

// Without an instantiation of the suite the TEST_P bodies above do not run.
ORBISCA_MODEL_TEST_BACKENDS(UserShareTest);

}  // namespace
}  // namespace orbisca::models::testing
