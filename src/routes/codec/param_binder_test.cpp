/*
 * Checks the binder from the bottom up: building the parameter map, parsing single integers and
 * booleans, then binding whole records through BindParams, BindData and BindValues. The record
 * tests preset some fields to non-default values, so that a field left alone can be told from one
 * that was overwritten. Results depend on the tags and the field order in the descriptors of
 * test_records.h, so a change there can alter what is expected here.
 */
#include "routes/codec/param_binder.h"

#include <gtest/gtest.h>

#include "routes/codec/test_records.h"

namespace orbisca::routes::codec {
namespace {

using testing::TList;
using testing::TNamespaceUser;
using testing::TTask;

using Names = std::vector<std::string>;

// The row "x,,y" shows that an empty segment is kept as the key "". The row with no names gives an
// empty map.
TEST(ParamMap, NamesCollectValuesAndCommasSplit) {
  struct Case {
    Names names, values;
    ParamMap want;
  };
  const Case cases[] = {
      {{"list", "team"}, {"5", "7"}, {{"list", {"5"}}, {"team", {"7"}}}},
      {{"a", "a"}, {"1", "2"}, {{"a", {"1", "2"}}}},
      // Each segment of a name with commas gets the value alone, replacing what it had.
      {{"a", "a,b"}, {"1", "2"}, {{"a", {"2"}}, {"b", {"2"}}}},
      {{"x,,y"}, {"9"}, {{"x", {"9"}}, {"", {"9"}}, {"y", {"9"}}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildParamMap(c.names, c.values), c.want);
}

// The 8-bit rows sit on both sides of each limit: 127 and -128 fit, 128 and -129 do not. Width 0
// is treated as 64. Spaces, underscores and a "0x" prefix are refused because only decimal digits
// may follow the sign.
TEST(SetField, Integers) {
  struct Case {
    std::string text;
    int bits;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"", 64, true, 0},
      {"0", 64, true, 0},
      {"+2", 64, true, 2},
      {"-1", 64, true, -1},
      {"007", 64, true, 7},
      {"9223372036854775807", 64, true, INT64_MAX},
      {"-9223372036854775808", 64, true, INT64_MIN},
      {"9223372036854775808", 64, false, 0},
      {"-9223372036854775809", 64, false, 0},
      {"99999999999999999999999", 0, false, 0},
      {"127", 8, true, 127},
      {"128", 8, false, 0},
      {"-128", 8, true, -128},
      {"-129", 8, false, 0},
      {"2147483648", 32, false, 0},
      {"5a", 64, false, 0},
      {" 5", 64, false, 0},
      {"+", 64, false, 0},
      {"-", 64, false, 0},
      {"1_000", 64, false, 0},
      {"0x10", 64, false, 0},
  };
  for (const auto& c : cases) {
    // 42 is not the wanted result of any row, so it exposes a write made on failure as well as a
    // missing write on success.
    int64_t field = 42;
    Error err = SetIntField(c.text, c.bits, field);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.Text();
    EXPECT_EQ(field, c.ok ? c.want : 42) << c.text;  // a failure keeps the old value
  }
  int64_t f = 0;
  EXPECT_EQ(SetIntField("12a", 64, f).Text(), "parsing \"12a\": invalid syntax");
  EXPECT_EQ(SetIntField("9223372036854775808", 64, f).Text(), "parsing \"9223372036854775808\": value out of range");
}

// Each accepted text starts from the opposite value, so the check fails if the setter reports
// success without writing.
TEST(SetField, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_TRUE(SetBoolField(t, b).ok() && b) << t;
  }
  for (const char* t : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(SetBoolField(t, b).ok() && !b) << t;
  }
  // Matching is by exact spelling: "tRUE" is not among the listed forms, and the leading space of
  // " true" is not trimmed.
  for (const char* t : {"yes", "tRUE", "2", " true"}) {
    bool b = true;
    EXPECT_FALSE(SetBoolField(t, b).ok()) << t;
    EXPECT_TRUE(b);
  }
}

TEST(BindParams, TaggedFieldsGetTheirParameter) {
  // "namespace" lands in both tagged fields.
  TNamespaceUser s;
  // Right has no param tag and its name is not among the parameters, so the preset 2 must survive.
  s.Right = 2;
  ASSERT_TRUE(BindParams(TNamespaceUser::Describe(), &s, Names{"namespace", "user"}, Names{"3", "9"}).ok());
  EXPECT_EQ(s.ID, 3);
  EXPECT_EQ(s.NamespaceID, 3);
  EXPECT_EQ(s.UserID, 9);
  EXPECT_EQ(s.Right, 2);

  // A parameter the route lacks leaves the field alone; names match letter case exactly.
  TNamespaceUser t;
  t.ID = 11;
  // BindParams does not fold case, so "Namespace" misses the tag "namespace" and the preset 11
  // stays, while "user" still binds 4.
  ASSERT_TRUE(BindParams(TNamespaceUser::Describe(), &t, Names{"Namespace", "user"}, Names{"3", "4"}).ok());
  EXPECT_EQ(t.ID, 11);
  EXPECT_EQ(t.UserID, 4);

  // An empty value binds 0; the route's value overrides what the body set.
  TList l;
  // Both presets stand for values bound earlier; each must be replaced, the second by the 0 that
  // an empty text gives.
  l.ID = 7;
  l.NamespaceID = 8;
  ASSERT_TRUE(BindParams(TList::Describe(), &l, Names{"list", "namespace"}, Names{"5", ""}).ok());
  EXPECT_EQ(l.ID, 5);
  EXPECT_EQ(l.NamespaceID, 0);
}

// Each row names one parameter that reaches a single TTask field, "list" for ListID and "listtask"
// for ID. Both presets must survive, since the failing field is not written and the other has no
// parameter.
TEST(BindParams, Failures) {
  struct Case {
    Names names, values;
    std::string text;
  };
  const Case cases[] = {
      {{"list"}, {"5x"}, "parsing \"5x\": invalid syntax"},
      {{"list"}, {"99999999999999999999"}, "parsing \"99999999999999999999\": value out of range"},
      {{"listtask"}, {"-"}, "parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    TTask t;
    t.ID = 1;
    t.ListID = 2;
    Error err = BindParams(TTask::Describe(), &t, c.names, c.values);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(t.ID, 1);
    EXPECT_EQ(t.ListID, 2);
  }
  // No rollback: fields before the failing one keep their new values.
  TNamespaceUser s;
  // The walk follows the descriptor: ID takes 3, UserID fails on "x", and NamespaceID comes after
  // it and is never reached, although its parameter was valid.
  EXPECT_FALSE(BindParams(TNamespaceUser::Describe(), &s, Names{"namespace", "user"}, Names{"3", "x"}).ok());
  EXPECT_EQ(s.ID, 3);
  EXPECT_EQ(s.NamespaceID, 0);
}

TEST(BindData, WalksUntaggedRecordsUnderFieldNames) {
  // The owner is walked; its fields are sought under their own names.
  TList l;
  l.Owner.Username = "body";
  // The list's own ID is tagged "list" and takes 6, so the key "ID" is left for the untagged
  // owner, whose ID takes 4.
  ParamMap m{{"ID", {"4"}}, {"list", {"6"}}, {"Email", {"a@b.c", "second"}}};
  ASSERT_TRUE(BindData(TList::Describe(), &l, m, "param").ok());
  EXPECT_EQ(l.ID, 6);
  EXPECT_EQ(l.Owner.ID, 4);
  EXPECT_EQ(l.Owner.Email, "a@b.c");  // the first value
  EXPECT_EQ(l.Owner.Username, "body");

  // A list of records cannot be set from text.
  TList t;
  // Tasks has no param tag, so its own name is the key. The error comes before the optional is
  // touched, so it stays without a value.
  EXPECT_EQ(BindData(TList::Describe(), &t, ParamMap{{"Tasks", {"1"}}}, "param").Text(), "unknown type");
  EXPECT_FALSE(t.Tasks.has_value());

  EXPECT_EQ(BindData(TList::Describe(), nullptr, {}, "param").Text(), "Binding element must be a struct");
}

TEST(BindValues, FoldedKeysAndBodyFieldsOnly) {
  TList l;
  // None of these keys matches a field name exactly, so whatever is bound from them comes from
  // case folding.
  ParamMap m{{"TITLE", {"Shopping"}}, {"ownerid", {"3"}}, {"username", {"carol"}}};
  ASSERT_TRUE(BindValues(TList::Describe(), &l, m, BindOptions{"form", true, true}).ok());
  EXPECT_EQ(l.Title, "Shopping");
  // OwnerID has no JSON key, so serialised_only skips it although "ownerid" would match once
  // folded.
  EXPECT_EQ(l.OwnerID, 0);  // never read from a body
  EXPECT_EQ(l.Owner.Username, "carol");

  TList q;  // query parameters reach every field
  ASSERT_TRUE(BindValues(TList::Describe(), &q, m, BindOptions{"query", true, false}).ok());
  EXPECT_EQ(q.OwnerID, 3);
  TList exact;
  ASSERT_TRUE(BindValues(TList::Describe(), &exact, m, BindOptions{"query", false, false}).ok());
  // Without folding, "TITLE" and "Title" are different keys, so the title keeps its default.
  EXPECT_EQ(exact.Title, "");
}

}  // namespace
}  // namespace orbisca::routes::codec
