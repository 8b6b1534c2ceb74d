// Queries on records: a chain that shapes the statement, ended by one operation.
//
//   User u; u.Username = "alice";
//   auto [found, err] = db::Query().Get(u);                 // lookup by example
//   auto [lists, err] = db::Query().Select("l.*").Table("list", "l")
//             .Join("INNER", "namespaces", "n", "l.namespace_id = n.id")
//             .Where("n.owner_id = ?", uid).Or("l.owner_id = ?", uid)
//             .And("l.title LIKE ?", db::SearchPattern(s))
//             .GroupBy("l.id").Page(page).Find<List>();
//   err = db::Query().ID(t.ID).Cols(&ListTask::Text, &ListTask::Done).Update(t);
//   err = db::Query().In(&ListTask::ListID, ids).Delete<ListTask>();
//
// Conditions combine in the order added: And/Or join the whole condition so far with
// the new one, and every condition text is put in parentheses. Values are always bound
// to "?" placeholders. Condition texts, column lists, ON texts and GROUP BY are used as
// written; every name the layer writes itself is quoted. Columns to write are named by
// member, so a renamed or added field cannot slip out of them. A value is masked in the
// SQL log when it fills or is compared with a secret field of the query's record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "db/engine.h"
#include "db/paging.h"
#include "db/value.h"
#include "utils/error.h"

namespace orbisca::db {

template <class T>
concept Record = detail::Described<T>;

namespace detail {

// Loads the rows of a read into records of d, each as it comes from the driver: the
// first result column of a stored field's name fills the field, NULL reads as the zero
// value; the record's AfterLoad hooks run after its row.
class RecordLoader : public RowSink {
 public:
  explicit RecordLoader(const Descriptor& d) : d_(d) {}
  RecordLoader(const RecordLoader&) = delete;  // it points into itself
  RecordLoader& operator=(const RecordLoader&) = delete;
  void Columns(std::span<const std::string> names, bool distinct, size_t rows) override;
  void Row(RowSource& row) override;

 protected:
  ~RecordLoader() = default;
  // The record the next row goes into; nullptr when no more are wanted.
  virtual void* Next() = 0;
  // The rows come again from the first; `rows` of them, or kRowsUnknown.
  virtual void Restart(size_t rows) = 0;

 private:
  const Descriptor& d_;
  // The columns that fill stored fields, with the fields (of StoredFields) they fill; the
  // offsets are found in the first record, as all records of a loader are of one type.
  // Held inline up to kInline, the common case, so that a read allocates none.
  static constexpr size_t kInline = 16;
  ColumnSlot inline_slots_[kInline];
  size_t inline_fields_[kInline];
  std::vector<ColumnSlot> slots_;
  std::vector<size_t> fields_;
  size_t count_ = 0;
  ColumnSlot* slot_at_ = inline_slots_;
  size_t* field_at_ = inline_fields_;
  bool planned_ = false;  // the offsets and hooks_ are set
  bool hooks_ = false;    // the record or one embedded in it has an AfterLoad
  bool last_ = true;      // no column fills two fields, so texts may move
};

// Into a vector, with room for `guess` rows when their number is not known beforehand:
// growing a vector of records moves each of them every time.
template <class T>
class VectorLoader final : public RecordLoader {
 public:
  VectorLoader(const Descriptor& d, std::vector<T>& rows, size_t guess) : RecordLoader(d), rows_(rows), guess_(guess) {}

 private:
  void* Next() override { return &rows_.emplace_back(); }
  void Restart(size_t rows) override {
    rows_.clear();
    rows_.reserve(rows == kRowsUnknown ? guess_ : rows);
  }
  std::vector<T>& rows_;
  size_t guess_;
};

}  // namespace detail

class Query {
 public:
  Query();  // on the process engine x
  // On another engine, which must outlive the query.
  explicit Query(Engine& engine) : engine_(&engine) {}
  explicit Query(const std::shared_ptr<Engine>& engine) : engine_(engine.get()) {}

  // --- shape
  Query& Select(std::string columns);                       // default "*"
  Query& Table(std::string table, std::string alias = {});  // default: the record's table
  Query& Join(std::string_view kind, std::string table, std::string on);
  Query& Join(std::string_view kind, std::string table, std::string alias, std::string on);
  Query& GroupBy(std::string column);
  // LIMIT/OFFSET: offset > 0 gives both, else limit > 0 gives LIMIT alone, else none.
  Query& Limit(int64_t limit, int64_t offset = 0);
  Query& Page(int64_t page);  // Limit of getLimitFromPageIndex(page)
  // Insert and Update write exactly the columns of these members of the record, which
  // must be stored fields of its descriptor (Update adds "updated"):
  //   Cols(&User::IsActive, &User::EmailConfirmToken)
  template <Record C, class M, class... More>
  Query& Cols(M C::*first, More C::*... more) {
    return NameColumns(C::Describe(), false, {MemberRef::Of(first), MemberRef::Of(more)...});
  }
  // Insert and Update write every stored column but those of these members, empty values
  // included; Update never writes "id" nor "created". A field added later is written too.
  template <Record C, class M, class... More>
  Query& Omit(M C::*first, More C::*... more) {
    return NameColumns(C::Describe(), true, {MemberRef::Of(first), MemberRef::Of(more)...});
  }

  // --- conditions
  Query& ID(int64_t id);  // the "id" column equals id, joined with AND
  template <class... A>
  Query& Where(std::string_view text, A&&... args) {
    return AddCondition("AND", text, {Value(std::forward<A>(args))...});
  }
  template <class... A>
  Query& And(std::string_view text, A&&... args) {
    return AddCondition("AND", text, {Value(std::forward<A>(args))...});
  }
  template <class... A>
  Query& Or(std::string_view text, A&&... args) {
    return AddCondition("OR", text, {Value(std::forward<A>(args))...});
  }
  // column IN (values), joined with AND; an empty list matches no row ("0=1").
  template <class Range>
  Query& In(std::string_view column, const Range& values) {
    std::vector<Value> v;
    for (const auto& e : values) v.emplace_back(e);
    return AddIn(column, std::move(v));
  }
  Query& In(std::string_view column, std::initializer_list<Value> values) {
    return AddIn(column, std::vector<Value>(values));
  }
  // The column of a member, a stored field of its record: In(&ListTask::ListID, ids).
  template <Record C, class M, class Range>
  Query& In(M C::*member, const Range& values) {
    std::vector<Value> v;
    for (const auto& e : values) v.emplace_back(e);
    return AddIn(C::Describe(), MemberRef::Of(member), std::move(v));
  }

  // --- operations
  // Lookup by example: the record's non-empty stored fields (texts not empty, numbers
  // not 0; never truth values) AND the conditions; loads the first row into the record.
  // Not found: the record stays as it was.
  template <Record T>
  Result<bool> Get(T& record) {
    return GetImpl(T::Describe(), &record);
  }
  // Every matching row, in the database's order: db::Query().Find<List>().
  template <Record T>
  Result<std::vector<T>> Find() {
    const Descriptor& d = T::Describe();
    std::vector<T> rows;
    detail::VectorLoader<T> loader(d, rows, RowsGuess());
    if (Error err = SelectInto(d, loader)) return {{}, err};
    return {std::move(rows), {}};
  }
  // At least one row matches the conditions and the example's non-empty fields.
  template <Record T>
  Result<bool> Exist(const T& example = T{}) {
    return ExistImpl(&T::Describe(), &example);
  }
  Result<bool> Exist() { return ExistImpl(nullptr, nullptr); }  // needs Table()
  // Rows matching the conditions and the example's non-empty fields.
  template <Record T>
  Result<int64_t> Count(const T& example = T{}) {
    return CountImpl(T::Describe(), &example);
  }
  // A new row of every stored column (or of Cols); "id" left to the database when ID is
  // 0 and written back; "created" and "updated" set to now in the row and the record.
  template <Record T>
  Error Insert(T& record) {
    return InsertImpl(T::Describe(), &record);
  }
  // Writes the non-empty stored fields (or exactly Cols, or all but Omit), never truth values, "id" or
  // "created" unless named; sets "updated" to now; rows chosen by the conditions.
  template <Record T>
  Error Update(T& record) {
    return UpdateImpl(T::Describe(), &record);
  }
  // Removes the rows chosen by the conditions.
  template <Record T>
  Error Delete() {
    return DeleteImpl(&T::Describe(), std::string(T::Describe().table));
  }
  Error Delete(std::string_view table) { return DeleteImpl(nullptr, std::string(table)); }

  // The statement a Find of records of d would run.
  Statement SelectStatement(const Descriptor& d) const { return Read(&d, columns_, nullptr, limit_, offset_); }

 private:
  struct JoinPart {
    std::string kind, table, alias, on;
  };
  struct Condition {
    enum class Kind { Text, ID, In } kind;
    const char* op;    // "AND" or "OR"
    std::string text;  // Text: the caller's text; In: the column
    std::vector<Value> args;
    bool secret = false;  // In: the column is a secret field's
  };
  // The rendered WHERE condition with its arguments.
  struct Rendered {
    std::string text;
    std::string last_op;
    std::vector<Value> args;
    std::vector<bool> secret;
    void Add(std::string_view op, const std::string& piece);
  };

  Query& AddCondition(const char* op, std::string_view text, std::vector<Value> args);
  Query& AddIn(std::string_view column, std::vector<Value> values);
  Query& AddIn(const Descriptor& d, MemberRef member, std::vector<Value> values);
  Query& NameColumns(const Descriptor& d, bool omit, std::initializer_list<MemberRef> members);
  // Whether Insert or Update of d writes the column, as far as Cols or Omit decide.
  bool Chosen(const StoredField& sf) const;
  // qualifier: the table or alias that qualifies the columns the layer names ("" none).
  // d: the record whose secret fields mask the values compared with them; example: its
  // non-empty stored fields are criteria too.
  Rendered RenderWhere(std::string_view qualifier, const Descriptor* d, const void* example) const;
  void AppendQuotedColumn(std::string& out, std::string_view column) const;  // "t.c" -> "t"."c"
  std::string_view TableOf(const Descriptor* d) const;
  std::string TableName(const Descriptor* d) const;
  std::string_view Qualifier(const Descriptor* d) const;  // alias, else table
  void AppendFrom(std::string& s, const Descriptor* d) const;
  void AppendLimit(std::string& s, int64_t limit, int64_t offset) const;
  std::vector<std::string> ReadTables(const Descriptor* d) const;
  // SELECT columns FROM ... WHERE ... GROUP BY ... LIMIT ...
  // tables: fill Statement::tables, which only the row cache reads.
  Statement Read(const Descriptor* d, const std::string& columns, const void* example, int64_t limit, int64_t offset,
                 bool tables = true) const;
  Error NoEngine() const;
  Error CheckColumns(const Descriptor& d) const;  // fault_, or Cols/Omit of another record

  Error SelectInto(const Descriptor& d, detail::RecordLoader& loader);
  // Rows a Find makes room for before it knows their number: the limit, else a page's worth.
  size_t RowsGuess() const { return limit_ > 0 && limit_ < 64 ? static_cast<size_t>(limit_) : 64; }
  Result<bool> GetImpl(const Descriptor& d, void* record);
  Result<bool> ExistImpl(const Descriptor* d, const void* example);
  Result<int64_t> CountImpl(const Descriptor& d, const void* example);
  Error InsertImpl(const Descriptor& d, void* record);
  Error UpdateImpl(const Descriptor& d, void* record);
  Error DeleteImpl(const Descriptor* d, std::string table);

  Engine* engine_;
  std::string columns_ = "*";
  std::string table_, alias_;
  std::vector<JoinPart> joins_;
  std::string group_by_;
  int64_t limit_ = 0, offset_ = 0;
  std::vector<const StoredField*> cols_;  // of cols_of_
  const Descriptor* cols_of_ = nullptr;   // set by Cols or Omit
  bool omit_ = false;
  Error fault_;  // a member named wrongly; every operation answers it
  std::vector<Condition> conditions_;
};

}  // namespace orbisca::db
