/*
 * Checks the descriptor layer on the shared test records: naming of columns, flattening of
 * embedded records, load hooks and lookup by member pointer. The tests rely on Describe()
 * returning the same static each time, because StoredFields caches by descriptor address.
 */
#include "db/descriptor.h"

#include <gtest/gtest.h>

#include "db/test_records.h"

namespace orbisca::db::testing {
namespace {

TEST(ColumnName, UnderscoreRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"OwnerID", "owner_id"},
      {"DueDateUnix", "due_date_unix"},
      {"CreatedByID", "created_by_id"},
      {"IsActive", "is_active"},
      {"ID", "id"},
      {"PasswordResetToken", "password_reset_token"},
      {"EmailConfirmToken", "email_confirm_token"},
      {"Right", "right"},
      {"IDName", "id_name"},  // the run's last capital starts the next word
      {"HTTPCode2", "http_code2"},
      {"Md5Hash", "md5_hash"},  // a digit is a non-capital
      {"listID", "list_id"},
      {"x", "x"},
      {"", ""},
  };
  for (auto [field, column] : cases) EXPECT_EQ(ColumnName(field), column) << field;
}

TEST(StoredFields, EmbeddedRecordsStandInline) {
  const auto& fields = StoredFields(PersonWithRight::Describe());
  std::vector<std::string> cols;
  for (const auto& f : fields) cols.push_back(f.column());
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "name", "email", "active", "team_id", "password", "created",
                                            "updated", "right"}));
  // The same vector every time.
  EXPECT_EQ(&fields, &StoredFields(PersonWithRight::Describe()));

  // Column 1 is reached through the embedded person, while the last column belongs to the row
  // itself, so its via is empty and Holder returns the row unchanged.
  PersonWithRight row;
  fields[1].field->AsText(fields[1].Holder(&row)) = "alice";
  fields.back().field->AsInt(fields.back().Holder(&row)) = 2;
  EXPECT_EQ(row.person.Name, "alice");
  EXPECT_EQ(row.Right, 2);
}

TEST(StoredFields, AfterLoadOfEmbeddedAndOwnRecord) {
  // Describe sets the hook only for types that have AfterLoad(), so a plain record keeps a null
  // pointer that RunAfterLoad skips.
  EXPECT_EQ(Person::Describe().after_load, nullptr);
  ASSERT_NE(Team::Describe().after_load, nullptr);
  TeamWithRight row;
  RunAfterLoad(TeamWithRight::Describe(), &row);
  EXPECT_EQ(row.team.Loaded, 1);
}

// Two members of one type, only the first described.
struct Partial {
  // A and B share one member-pointer type and therefore one tag; only the value comparison in
  // is_member can tell them apart.
  int64_t A = 0;
  int64_t B = 0;
  static const Descriptor& Describe() {
    static const Descriptor d = db::Describe<Partial>("Partial", "", {F<&Partial::A>("A")});
    return d;
  }
};

TEST(Descriptor, FieldsAreFoundByMember) {
  // The temporary member pointer lives until the end of the full expression, long enough for Find.
  // A MemberRef kept beyond that would dangle.
  EXPECT_EQ(Person::Describe().Find(MemberRef::Of(&Person::Email))->name, "Email");
  EXPECT_EQ(Person::Describe().Find(MemberRef::Of(&Person::Note))->name, "Note");
  EXPECT_EQ(Partial::Describe().Find(MemberRef::Of(&Partial::A))->name, "A");
  EXPECT_EQ(Partial::Describe().Find(MemberRef::Of(&Partial::B)), nullptr);
  // The embedded record and a member at the same place, of another type.
  const Descriptor& row = PersonWithRight::Describe();
  EXPECT_EQ(row.Find(MemberRef::Of(&PersonWithRight::person))->name, "Person");
  // The holder's class is part of the pointer type, so the tags differ and Is() stops before
  // is_member would read the pointer as the wrong type.
  EXPECT_EQ(row.Find(MemberRef::Of(&Person::ID)), nullptr);
  EXPECT_EQ(row.Find(MemberRef::Of(&PersonWithRight::Right))->name, "Right");
}

}  // namespace
}  // namespace orbisca::db::testing
