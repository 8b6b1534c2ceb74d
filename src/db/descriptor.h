// Record descriptors: one table of fields per record kind.
//
// A record is a plain struct with a static Describe() that returns its Descriptor.
// The table drives everything generic: SQL columns and schema (db), JSON in and out,
// validation, the body and parameter binders (routes) and the API document (docs).
// A kind's own code holds behaviour only, never column or key lists.
//
//   struct Namespace {
//     int64_t ID = 0; std::string Name; ...
//     static const db::Descriptor& Describe();
//   };
//   const db::Descriptor& Namespace::Describe() {
//     static const db::Descriptor d = db::Describe<Namespace>("Namespace", "namespaces", {
//         db::F<&Namespace::ID>("ID").Json("id").Col("INT(11)").PrimaryKey().Param("namespace"),
//         db::F<&Namespace::Name>("Name").Json("name").Col("VARCHAR(250)").Rule("required,runelength(5|250)"),
//     });   // a column whose values stay out of the SQL log adds .Secret()
//     return d;
//   }
//
// Descriptors are built once (function-local statics) and read-only afterwards, so they
// may be read from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/rule.h"

namespace orbisca::db {

enum class FieldKind {
  Int,         // int64_t
  Bool,        // bool
  Text,        // std::string
  Record,      // a nested record (has Describe())
  RecordList,  // std::optional<std::vector<R>>: nullopt is "not filled" (JSON null)
};

struct Descriptor;
struct StoredField;

namespace detail {
// One address per member-pointer type: tells apart members of the same offset.
template <class P>
inline constexpr char kMemberTag = 0;

// A lazily filled pointer that copies as empty, so Descriptor stays copyable.
struct StoredFieldsSlot {
  mutable std::atomic<const std::vector<StoredField>*> p{nullptr};
  StoredFieldsSlot() = default;
  StoredFieldsSlot(const StoredFieldsSlot&) {}
  StoredFieldsSlot& operator=(const StoredFieldsSlot&) { return *this; }
};

// The same for a table another layer keeps per descriptor (the JSON writer's).
struct OpaqueSlot {
  mutable std::atomic<const void*> p{nullptr};
  OpaqueSlot() = default;
  OpaqueSlot(const OpaqueSlot&) {}
  OpaqueSlot& operator=(const OpaqueSlot&) { return *this; }
};
}  // namespace detail

// Column name of a field name: "_" before every capital that follows a non-capital and
// before the last capital of a capital run followed by a lower-case letter; then lower case.
// Only A to Z count as capitals. OwnerID -> owner_id, DueDateUnix -> due_date_unix, ID -> id.
std::string ColumnName(std::string_view field_name);

// Type-erased operations on a RecordList member.
struct ListOps {
  bool (*is_null)(const void* list);
  void (*set_null)(void* list);   // back to "not filled"
  void (*set_empty)(void* list);  // filled, no elements
  size_t (*size)(const void* list);
  void* (*at)(void* list, size_t i);  // element i (a record of `nested`)
  void* (*append)(void* list);        // appends a zero-valued element, fills the list
};

// A member of a record named at run time (Cols(&User::Email)), matched against the fields
// of a descriptor. It refers to the caller's member pointer and lives no longer than it.
struct MemberRef {
  const void* tag = nullptr;
  const void* member = nullptr;

  template <class C, class M>
  static MemberRef Of(M C::*const& m) {
    return {&detail::kMemberTag<M C::*>, &m};
  }
};

struct Field {
  std::string_view name;  // the field's own name, e.g. "OwnerID"
  FieldKind kind = FieldKind::Int;

  // JSON key; empty = never serialised nor read from a body.
  std::string_view json;
  std::string json_quoted;  // the key as written out, between quotes (keys need no escapes)

  // Column; empty name = not stored. type is the MySQL form ("INT(11)", "VARCHAR(250)").
  std::string column;
  std::string_view sql_type;
  bool primary_key = false;  // also auto-increment and a unique index of its own
  bool not_null = false;
  bool unique = false;
  bool index = false;
  bool secret = false;  // its values never appear in the SQL log

  std::string_view rule;         // validation rule text, e.g. "required,runelength(5|250)"
  std::vector<FieldRule> rules;  // the rule text, parsed when the table is built
  std::string_view param;        // path parameter bound into the field
  std::string_view form;         // form field name (only account records use it)
  bool embedded = false;         // a Record whose fields stand inline (row types)

  const Descriptor* (*nested)() = nullptr;  // Record / RecordList element descriptor
  const ListOps* list = nullptr;            // RecordList only

  // Pointer to the member inside a record of the holder's type.
  void* (*ptr)(void* record) = nullptr;
  // The member itself: a tag of its pointer type and a test of a pointer of that type.
  const void* member_tag = nullptr;
  bool (*is_member)(const void* member_ptr) = nullptr;

  bool stored() const { return !column.empty(); }
  bool serialised() const { return !json.empty(); }
  bool Is(MemberRef m) const { return m.tag == member_tag && is_member(m.member); }

  // Typed access; the caller must match `kind`.
  int64_t& AsInt(void* r) const { return *static_cast<int64_t*>(ptr(r)); }
  bool& AsBool(void* r) const { return *static_cast<bool*>(ptr(r)); }
  std::string& AsText(void* r) const { return *static_cast<std::string*>(ptr(r)); }
  int64_t AsInt(const void* r) const { return AsInt(const_cast<void*>(r)); }
  bool AsBool(const void* r) const { return AsBool(const_cast<void*>(r)); }
  const std::string& AsText(const void* r) const { return AsText(const_cast<void*>(r)); }
  void* Nested(void* r) const { return ptr(r); }
  const void* Nested(const void* r) const { return ptr(const_cast<void*>(r)); }

  // Builder steps, used in the descriptor tables.
  Field& Json(std::string_view key) {
    json = key;
    json_quoted.assign(1, '"').append(key).push_back('"');
    return *this;
  }
  // A stored column; its name follows from the field name by ColumnName.
  Field& Col(std::string_view type) {
    sql_type = type;
    column = ColumnName(name);
    return *this;
  }
  Field& PrimaryKey() {
    primary_key = true;
    not_null = true;
    unique = true;
    return *this;
  }
  Field& NotNull() {
    not_null = true;
    return *this;
  }
  Field& Unique() {
    unique = true;
    return *this;
  }
  Field& Index() {
    index = true;
    return *this;
  }
  Field& Secret() {
    secret = true;
    return *this;
  }
  // A rule text this build cannot parse is a fault of the table: it throws
  // std::invalid_argument while the table is built, so no request ever meets it.
  Field& Rule(std::string_view r);
  Field& Param(std::string_view p) {
    param = p;
    return *this;
  }
  Field& Form(std::string_view f) {
    form = f;
    return *this;
  }
  Field& Embed() {
    embedded = true;
    return *this;
  }
};

struct Descriptor {
  std::string_view name;   // record name, e.g. "ListTask"
  std::string_view table;  // table name; for row types the embedded record's table
  std::vector<Field> fields;
  size_t size = 0;            // sizeof the record
  void* (*make)() = nullptr;  // new zero-valued record (delete with destroy)
  void (*destroy)(void*) = nullptr;
  void (*copy)(void* dst, const void* src) = nullptr;
  // The record's AfterLoad(), when it has one: the storage layer runs it once per loaded
  // row, after the hooks of the records embedded in it (so a row type need not forward).
  void (*after_load)(void*) = nullptr;
  detail::StoredFieldsSlot stored_fields;  // filled by StoredFields()
  detail::OpaqueSlot json_plan;            // filled by the JSON writer (routes/codec)

  const Field* Find(std::string_view field_name) const {
    for (const auto& f : fields)
      if (f.name == field_name) return &f;
    return nullptr;
  }
  // The field of a member of the record, or nullptr.
  const Field* Find(MemberRef m) const {
    for (const auto& f : fields)
      if (f.Is(m)) return &f;
    return nullptr;
  }
  // The field of the "id" column (after embedding), or nullptr.
  const Field* PrimaryKeyField() const {
    for (const auto& f : fields)
      if (f.primary_key) return &f;
    return nullptr;
  }
};

namespace detail {

template <class T>
concept Described = requires {
  { T::Describe() } -> std::same_as<const Descriptor&>;
};

template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::optional<std::vector<R>>> : std::true_type {
  using Element = R;
};

template <class R>
const ListOps* ListOpsOf() {
  using L = std::optional<std::vector<R>>;
  static const ListOps ops = {
      [](const void* l) { return !static_cast<const L*>(l)->has_value(); },
      [](void* l) { static_cast<L*>(l)->reset(); },
      [](void* l) { static_cast<L*>(l)->emplace(); },
      [](const void* l) -> size_t {
        auto* p = static_cast<const L*>(l);
        return p->has_value() ? (*p)->size() : 0;
      },
      [](void* l, size_t i) -> void* { return &(**static_cast<L*>(l))[i]; },
      [](void* l) -> void* {
        auto* p = static_cast<L*>(l);
        if (!p->has_value()) p->emplace();
        return &(*p)->emplace_back();
      },
  };
  return &ops;
}

template <class T>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Member = M;
};

}  // namespace detail

// A stored column of a record after embedding: the field and the embedded-record fields
// that lead from the outer record to the field's holder (empty for a field of its own).
struct StoredField {
  const Field* field = nullptr;
  std::vector<const Field*> via;

  void* Holder(void* record) const {
    for (const Field* e : via) record = e->Nested(record);
    return record;
  }
  const void* Holder(const void* record) const { return Holder(const_cast<void*>(record)); }
  const std::string& column() const { return field->column; }
  bool secret() const { return field->secret; }
};

// The stored fields of a record in declaration order, embedded records flattened in place.
// Computed once per descriptor; the reference stays valid for the life of the process.
const std::vector<StoredField>& StoredFields(const Descriptor& d);

// Runs the AfterLoad hooks of a loaded record: those of its embedded records, then its own.
void RunAfterLoad(const Descriptor& d, void* record);

// A field of record type C for member M. The kind follows from M's type.
template <auto MemberPtr>
Field F(std::string_view name) {
  using Traits = detail::MemberTraits<decltype(MemberPtr)>;
  using C = typename Traits::Class;
  using M = typename Traits::Member;
  Field f;
  f.name = name;
  f.ptr = [](void* r) -> void* { return &(static_cast<C*>(r)->*MemberPtr); };
  f.member_tag = &detail::kMemberTag<decltype(MemberPtr)>;
  f.is_member = [](const void* m) { return *static_cast<const decltype(MemberPtr)*>(m) == MemberPtr; };
  if constexpr (std::is_same_v<M, int64_t>) {
    f.kind = FieldKind::Int;
  } else if constexpr (std::is_same_v<M, bool>) {
    f.kind = FieldKind::Bool;
  } else if constexpr (std::is_same_v<M, std::string>) {
    f.kind = FieldKind::Text;
  } else if constexpr (detail::IsRecordList<M>::value) {
    using R = typename detail::IsRecordList<M>::Element;
    f.kind = FieldKind::RecordList;
    f.nested = [] { return &R::Describe(); };
    f.list = detail::ListOpsOf<R>();
  } else {
    static_assert(detail::Described<M>, "field type has no descriptor");
    f.kind = FieldKind::Record;
    f.nested = [] { return &M::Describe(); };
  }
  return f;
}

template <class T>
Descriptor Describe(std::string_view name, std::string_view table, std::vector<Field> fields) {
  Descriptor d;
  d.name = name;
  d.table = table;
  d.fields = std::move(fields);
  d.size = sizeof(T);
  d.make = []() -> void* { return new T(); };
  d.destroy = [](void* p) { delete static_cast<T*>(p); };
  d.copy = [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); };
  if constexpr (requires(T & t) { t.AfterLoad(); }) {
    d.after_load = [](void* p) { static_cast<T*>(p)->AfterLoad(); };
  }
  return d;
}

}  // namespace orbisca::db
