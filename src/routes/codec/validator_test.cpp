#include "routes/codec/validator.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "routes/codec/test_records.h"

namespace orbisca::routes::codec {
namespace {

namespace db = orbisca::db;
using testing::TList;
using testing::TNamespaceUser;
using testing::TTask;
using testing::TTeamUser;
using testing::TUser;

using Texts = std::vector<std::string>;

Texts Sorted(Texts v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Validate, ListRules) {
  struct Case {
    const char* name;
    std::function<void(TList&)> change;
    Texts want;
  };
  const Case cases[] = {
      {"valid", [](TList&) {}, {}},
      {"no title", [](TList& l) { l.Title.clear(); }, {"title: non zero value required"}},
      {"short title", [](TList& l) { l.Title = "abcd"; }, {"title: abcd does not validate as runelength(5|250)"}},
      {"250 characters", [](TList& l) { l.Title = std::string(250, 'x'); }, {}},
      {"251 characters",
       [](TList& l) { l.Title = std::string(251, 'x'); },
       {"title: " + std::string(251, 'x') + " does not validate as runelength(5|250)"}},
      {"5 multi-byte characters", [](TList& l) { l.Title = "äöüßé"; }, {}},
      {"4 multi-byte characters",
       [](TList& l) { l.Title = "日本語字"; },
       {"title: 日本語字 does not validate as runelength(5|250)"}},
      {"created", [](TList& l) { l.Created = 5; }, {"created: 5 does not validate as range(0|0)"}},
      {"negative updated", [](TList& l) { l.Updated = -1; }, {"updated: -1 does not validate as range(0|0)"}},
      {"owner rules", [](TList& l) { l.Owner.Username = "abc"; }, {"username: abc does not validate as length(5|250)"}},
      {"owner email", [](TList& l) { l.Owner.Email = "no-at-sign"; }, {"email: no-at-sign does not validate as email"}},
      {"task elements are not checked", [](TList& l) { l.Tasks.emplace(1); }, {}},
      {"two fields",
       [](TList& l) { l.Title.clear(), l.Updated = 1; },
       {"title: non zero value required", "updated: 1 does not validate as range(0|0)"}},
      // One key, one text: the list's own "created" comes after the owner's.
      {"same key twice",
       [](TList& l) { l.Owner.Created = 3, l.Created = 5; },
       {"created: 5 does not validate as range(0|0)"}},
  };
  for (const auto& c : cases) {
    TList l;
    l.Title = "Valid title";
    c.change(l);
    EXPECT_EQ(Sorted(CustomValidator().Validate(l)), Sorted(c.want)) << c.name;
  }
}

TEST(Validate, TaskAndShareRules) {
  TTask t;
  // The remaining fields of a default task are empty, and an empty value passes all rules but
  // "required". The empty creator adds no message for the same reason.
  EXPECT_EQ(Sorted(CustomValidator().Validate(t)),
            Sorted({"text: non zero value required", "listID: non zero value required"}));
  t.Text = "Water the plants";
  t.ListID = 3;
  t.CreatedBy.Username = "ok";  // the creator's rules apply too
  // The message carries the creator's own key "username" with no path, because Fail uses only the
  // innermost field's key.
  EXPECT_EQ(CustomValidator().Validate(t), Texts{"username: ok does not validate as length(5|250)"});

  struct Case {
    int64_t right;
    bool ok;
  };
  // The pairs straddle the two-byte limit: "99" and "-9" take two bytes, "100" and "-10" take
  // three. The zero passes as an empty value before its length is looked at.
  for (const Case c : {Case{0, true}, {2, true}, {-1, true}, {99, true}, {-9, true}, {100, false}, {-10, false}}) {
    TNamespaceUser s;
    s.Right = c.right;
    const Texts got = CustomValidator().Validate(s);
    EXPECT_EQ(got.empty(), c.ok) << c.right;
    if (!c.ok) {
      EXPECT_EQ(got, Texts{"right: " + std::to_string(c.right) + " does not validate as length(0|2)"});
    }
  }
}

struct TRules {
  int64_t Count = 0;
  bool Flag = false;
  std::string Mail;
  TUser Skipped;
  TUser Needed;
  static const db::Descriptor& Describe() {
    static const db::Descriptor d =
        db::Describe<TRules>("TRules", "",
                             {
                                 db::F<&TRules::Count>("Count").Json("count").Rule("range(1|5),length(0|1)"),
                                 db::F<&TRules::Flag>("Flag").Json("flag").Rule("required"),
                                 db::F<&TRules::Mail>("Mail").Json("mail").Rule("required,email"),
                                 db::F<&TRules::Skipped>("Skipped").Json("skipped").Rule("-"),
                                 db::F<&TRules::Needed>("Needed").Json("needed").Rule("required"),
                             });
    return d;
  }
};

TEST(Validate, RuleOrderSkippedRecordsAndRequiredRecords) {
  TRules r;
  r.Skipped.Username = "x";  // rule "-": not checked
  EXPECT_EQ(
      Sorted(CustomValidator().Validate(r)),
      Sorted({"flag: non zero value required", "mail: non zero value required", "needed: non zero value required"}));
  r.Flag = true;
  r.Mail = "a@b.example";
  r.Needed.ID = 1;
  r.Count = 6;  // the first failing rule gives the reason
  EXPECT_EQ(CustomValidator().Validate(r), Texts{"count: 6 does not validate as range(1|5)"});
  r.Count = 3;
  EXPECT_TRUE(CustomValidator().Validate(r).empty());

  TTeamUser row;  // an embedded record is checked inline
  row.User.Email = "bad";
  EXPECT_EQ(CustomValidator().Validate(row), Texts{"email: bad does not validate as email"});
}

TEST(Validate, EmailAddresses) {
  for (const char* good :
       {"user@example.com", "first.last+tag@sub.example.org", "x@localhost", "ünï@bücher.de", "o'neil@example.ie"}) {
    EXPECT_TRUE(IsEmail(good)) << good;
  }
  for (const char* bad : {"plain", "@example.com", "user@", "a@@b.c", ".a@b.c", "a.@b.c", "a..b@c.d", "a b@c.d",
                          "a@-b.c", "a@b..c", "a@b.c.", "a@b_c.d"}) {
    EXPECT_FALSE(IsEmail(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbisca::routes::codec
