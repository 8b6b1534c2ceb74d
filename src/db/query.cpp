/*
 * Collects the parts of an SQL statement through chained calls, renders them with "?" placeholders
 * and hands text and arguments to the engine. Conditions are stored in call order and become text
 * only in RenderWhere, which keeps a secret flag beside each argument. The building calls return
 * the query itself, so the first fault is kept in fault_ and the operations return it before
 * reaching the database. Record reads fill their targets through a RecordLoader, which maps
 * columns to fields once per column list. Inserts and updates walk the stored fields and also
 * change the caller's record: its times and, after an insert, its identifier.
 */
#include "db/query.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "utils/ascii.h"
#include "utils/clock.h"

namespace orbisca::db {

namespace {

// Whether the column is a secret field's of the record of d (embedded records included).
bool IsSecretColumn(const Descriptor* d, std::string_view c) {
  if (!d) return false;
  for (const StoredField& sf : StoredFields(*d))
    if (sf.secret() && sf.column() == c) return true;
  return false;
}

bool HasSecret(const Descriptor* d) {
  if (!d) return false;
  for (const StoredField& sf : StoredFields(*d))
    if (sf.secret()) return true;
  return false;
}

// Dots and both quote characters belong to a name here, so that a qualified, quoted column is
// picked up in one piece.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '"' || c == '`';
}

// Whether the "?" at pos compares a secret column of d ("password = ?", "u.password LIKE ?").
bool PlaceholderIsSecret(const Descriptor* d, std::string_view text, size_t pos) {
  // Walks backwards from the placeholder over spaces, operator and name. For "u.password LIKE ?"
  // it drops the space, then LIKE, then the next space, reads "u.password" and keeps "password"
  // after the last dot.
  size_t i = pos;
  auto skip_spaces = [&] {
    while (i > 0 && text[i - 1] == ' ') --i;
  };
  skip_spaces();
  size_t before_op = i;
  while (i > 0 && (text[i - 1] == '=' || text[i - 1] == '<' || text[i - 1] == '>' || text[i - 1] == '!')) --i;
  // Tried only when no symbol operator was found; the length check keeps substr from starting
  // before the text.
  if (i == before_op && i >= 4 && utils::EqualFoldAscii(text.substr(i - 4, 4), "LIKE")) i -= 4;
  skip_spaces();
  const size_t end = i;
  while (i > 0 && IsNameChar(text[i - 1])) --i;
  std::string_view name = text.substr(i, end - i);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  // Quotes are dropped and letters lowered, so `Password` is looked up as password.
  std::string bare;
  for (char c : name) {
    if (c == '"' || c == '`') continue;
    bare.push_back(utils::LowerAscii(c));
  }
  return IsSecretColumn(d, bare);
}

Value FieldValue(const Field& f, const void* holder) {
  switch (f.kind) {
    case FieldKind::Int: return Value(f.AsInt(holder));
    case FieldKind::Bool: return Value(f.AsBool(holder));
    case FieldKind::Text: return Value(f.AsText(holder));
    default: return Value();
  }
}

// Decides which fields count as set when a record serves as an example or is updated without named
// columns. 0 and "" mean unset, so a search for them needs an explicit condition, and a truth
// value is updated only when columns are named.
bool NonEmpty(const Field& f, const void* holder) {
  switch (f.kind) {
    case FieldKind::Int: return f.AsInt(holder) != 0;
    case FieldKind::Text: return !f.AsText(holder).empty();
    default: return false;  // truth values never count
  }
}

bool IsTimeColumn(const StoredField& sf, std::string_view name) {
  return sf.field->kind == FieldKind::Int && sf.column() == name;
}

// The stored field of a member of d's own record, or an error naming the fault.
Result<const StoredField*> StoredFieldOf(const Descriptor& d, MemberRef member) {
  // An empty via limits the match to the record's own fields, leaving out those of embedded
  // records. The returned pointer refers into the StoredFields list, and Chosen later compares
  // such addresses, so it relies on that list staying in place.
  for (const StoredField& sf : StoredFields(d))
    if (sf.via.empty() && sf.field->Is(member)) return {&sf, {}};
  const Field* f = d.Find(member);
  if (!f) return {nullptr, Error("a member of \"" + std::string(d.name) + "\" has no field in its descriptor")};
  return {nullptr, Error("field \"" + std::string(f->name) + "\" of \"" + std::string(d.name) + "\" is not stored")};
}

}  // namespace

namespace detail {

namespace {
// Whether RunAfterLoad has anything to run for records of d.
bool HasAfterLoad(const Descriptor& d) {
  // Follows embedded records to any depth, since one of them may have a hook when the outer record
  // has none.
  if (d.after_load) return true;
  for (const Field& f : d.fields)
    if (f.kind == FieldKind::Record && f.embedded && f.nested && HasAfterLoad(*f.nested())) return true;
  return false;
}
}  // namespace

namespace {
bool SameName(const std::string& a, const std::string& b) {
  // Size and first character are compared first to reject a mismatch cheaply.
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}
}  // namespace

// Plans which result column fills which field, before any row is read. A field without a matching
// column gets no slot, so loading leaves it as it was. distinct says that no name occurs twice in
// names.
void RecordLoader::Columns(std::span<const std::string> names, bool distinct, size_t rows) {
  const auto& fields = StoredFields(d_);
  count_ = 0;
  slot_at_ = inline_slots_;
  field_at_ = inline_fields_;
  // Records with up to kInline fields use the arrays inside the loader and need no allocation;
  // larger ones switch to the vectors. Later code goes through slot_at_ and field_at_ and need not
  // know which is in use.
  if (fields.size() > kInline) {
    slots_.resize(fields.size());
    fields_.resize(fields.size());
    slot_at_ = slots_.data();
    field_at_ = fields_.data();
  }
  // Stays true while no column fills two fields; Row passes it on to row.Load.
  last_ = true;
  size_t next = 0;
  uint64_t taken = 0;  // the columns below 64 that fill a field already
  for (size_t i = 0; i < fields.size(); ++i) {
    ColumnSlot::Kind kind;
    switch (fields[i].field->kind) {
      case FieldKind::Int: kind = ColumnSlot::Kind::Int; break;
      case FieldKind::Bool: kind = ColumnSlot::Kind::Bool; break;
      case FieldKind::Text: kind = ColumnSlot::Kind::Text; break;
      default: continue;
    }
    // The first of repeated names, e.g. the users' "id" in "users JOIN team_members". When
    // no name repeats, the search starts after the last match, as columns mostly come in
    // field order ("SELECT *" of the record's table).
    const size_t n = names.size();
    // The search wraps around: with 3 names and next at 2 it visits 2, 0, 1. With repeated names
    // it must start at 0, or it could find a later duplicate before the first.
    const size_t from = distinct && next < n ? next : 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t c = from + k < n ? from + k : from + k - n;
      if (!SameName(names[c], fields[i].column())) continue;
      // Column 3 is bit 3 of taken. Shifting a 64-bit value by 64 or more is undefined, so higher
      // columns are looked up among the slots filled so far.
      if (c < 64) {
        last_ = last_ && !(taken >> c & 1);
        taken |= uint64_t{1} << c;
      } else {
        for (size_t k = 0; k < count_; ++k) last_ = last_ && slot_at_[k].column != c;
      }
      // The offset stays 0 until the first row, because it can only be measured on a real record.
      slot_at_[count_] = {c, 0, kind};
      field_at_[count_++] = i;
      next = c + 1;
      break;
    }
  }
  // The slots are new, so Row has to measure their offsets again.
  planned_ = false;
  Restart(rows);
}

void RecordLoader::Row(RowSource& row) {
  // Next supplies the record to fill; null means that the loader wants no more rows, and this one
  // is skipped.
  void* record = Next();
  if (!record) return;
  char* base = static_cast<char*>(record);
  if (!planned_) {
    planned_ = true;
    hooks_ = HasAfterLoad(d_);
    const auto& fields = StoredFields(d_);
    for (size_t k = 0; k < count_; ++k) {
      const StoredField& sf = fields[field_at_[k]];
      // Offsets are distances from the start of the record, so those measured on the first record
      // hold for the later ones of the same type.
      slot_at_[k].offset = static_cast<const char*>(sf.field->ptr(sf.Holder(record))) - base;
    }
  }
  row.Load(base, std::span<const ColumnSlot>(slot_at_, count_), last_);
  // Runs last, as the hooks work on the loaded values.
  if (hooks_) RunAfterLoad(d_, record);
}

namespace {

// The first row alone, into one record.
class OneLoader final : public RecordLoader {
 public:
  OneLoader(const Descriptor& d, void* record) : RecordLoader(d), record_(record) {}
  bool found() const { return found_; }

 private:
  void* Next() override {
    if (found_) return nullptr;
    found_ = true;
    return record_;
  }
  // Columns ends with Restart, so a repeated run of the statement can fill the record again
  // instead of skipping its row.
  void Restart(size_t) override { found_ = false; }
  void* record_;
  bool found_ = false;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- building

Query::Query() : engine_(X()) {}

// The text goes into the statement unquoted, which permits expressions but means it must not carry
// outside input.
Query& Query::Select(std::string columns) {
  columns_ = std::move(columns);
  return *this;
}
Query& Query::Table(std::string table, std::string alias) {
  table_ = std::move(table);
  alias_ = std::move(alias);
  return *this;
}
Query& Query::Join(std::string_view kind, std::string table, std::string on) {
  return Join(kind, std::move(table), {}, std::move(on));
}
Query& Query::Join(std::string_view kind, std::string table, std::string alias, std::string on) {
  // AppendFrom quotes table and alias but copies the ON text as it is. The upper-cased kind is
  // also copied, so "left" becomes LEFT JOIN.
  joins_.push_back({utils::ToUpperAscii(kind), std::move(table), std::move(alias), std::move(on)});
  return *this;
}
Query& Query::GroupBy(std::string column) {
  group_by_ = std::move(column);
  return *this;
}
Query& Query::Limit(int64_t limit, int64_t offset) {
  limit_ = limit;
  offset_ = offset;
  return *this;
}
// Sets the same two values as Limit, so the later of the two calls wins.
Query& Query::Page(int64_t page) {
  LimitOffset lo = getLimitFromPageIndex(page);
  return Limit(lo.limit, lo.offset);
}
// Records the columns to write, either as the only ones or, with omit, as the ones to leave out.
// One call per query is allowed; a second one leaves the first list alone and sets the fault.
Query& Query::NameColumns(const Descriptor& d, bool omit, std::initializer_list<MemberRef> members) {
  if (cols_of_) {
    if (!fault_) fault_ = Error("the columns to write are named twice");
    return *this;
  }
  cols_of_ = &d;
  omit_ = omit;
  for (MemberRef m : members) {
    auto [sf, err] = StoredFieldOf(d, m);
    if (err && !fault_) fault_ = err;
    if (sf) cols_.push_back(sf);
  }
  return *this;
}

// Without a list every field is chosen. With one, a named field is chosen unless omit_ is set, and
// an unnamed one only if it is; an empty list thus means no field, or all of them under omit_.
bool Query::Chosen(const StoredField& sf) const {
  if (!cols_of_) return true;
  bool named = false;
  for (const StoredField* c : cols_) named = named || c == &sf;
  return named != omit_;
}

Query& Query::ID(int64_t id) {
  conditions_.push_back({Condition::Kind::ID, "AND", {}, {Value(id)}});
  return *this;
}
Query& Query::AddCondition(const char* op, std::string_view text, std::vector<Value> args) {
  conditions_.push_back({Condition::Kind::Text, op, std::string(text), std::move(args)});
  return *this;
}
Query& Query::AddIn(std::string_view column, std::vector<Value> values) {
  conditions_.push_back({Condition::Kind::In, "AND", std::string(column), std::move(values)});
  return *this;
}
// Naming the member instead of the column checks that it is stored and takes the secret flag
// straight from the field.
Query& Query::AddIn(const Descriptor& d, MemberRef member, std::vector<Value> values) {
  auto [sf, err] = StoredFieldOf(d, member);
  if (err) {
    if (!fault_) fault_ = err;
    return *this;
  }
  conditions_.push_back({Condition::Kind::In, "AND", sf->column(), std::move(values), sf->secret()});
  return *this;
}

// Joins conditions strictly from left to right, whatever the precedence of AND and OR. a, AND b,
// OR c gives "((a) AND (b)) OR (c)". The operator of the first condition is dropped, having
// nothing on its left.
void Query::Rendered::Add(std::string_view op, const std::string& piece) {
  if (text.empty()) {
    text.reserve(piece.size() + 32);
    text += '(';
    text += piece;
    text += ')';
    return;
  }
  if (!last_op.empty() && last_op != op) {
    // A different operator takes the whole condition so far as its left side.
    text.insert(text.begin(), '(');
    text += ')';
  }
  text += ' ';
  text += op;
  text += " (";
  text += piece;
  text += ')';
  last_op = op;
}

// Quotes the parts around each dot separately; quoting "u.id" as a whole would name a single
// column with a dot in it.
void Query::AppendQuotedColumn(std::string& out, std::string_view column) const {
  size_t start = 0;
  for (;;) {
    size_t dot = column.find('.', start);
    std::string_view part = column.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    engine_->AppendQuotedName(out, part);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
}

// Builds the condition text with its arguments and secret flags, where secret[i] must describe
// args[i]. The qualifier goes before the ID and example columns, which could be ambiguous in a
// join; Text and In conditions carry their own.
Query::Rendered Query::RenderWhere(std::string_view qualifier, const Descriptor* d, const void* example) const {
  Rendered w;
  std::string q;
  if (!qualifier.empty()) {
    engine_->AppendQuotedName(q, qualifier);
    q += '.';
  }
  const bool has_secret = HasSecret(d);
  std::string piece;
  for (const Condition& c : conditions_) {
    switch (c.kind) {
      case Condition::Kind::Text: {
        w.Add(c.op, c.text);
        for (size_t pos = c.text.find('?'); pos != std::string::npos; pos = c.text.find('?', pos + 1)) {
          w.secret.push_back(has_secret && PlaceholderIsSecret(d, c.text, pos));
        }
        // Arguments without a placeholder still count, so that the database reports the mismatch.
        w.secret.resize(w.args.size() + c.args.size(), false);
        // Must follow the resize, which adds the new arguments to the old count. With 2 arguments
        // before, one "?" and 2 new arguments, secret grows to 3, is padded to 4, and args reaches
        // 4 here.
        w.args.insert(w.args.end(), c.args.begin(), c.args.end());
        break;
      }
      case Condition::Kind::ID: {
        piece = q;
        engine_->AppendQuotedName(piece, "id");
        piece += " = ?";
        w.Add(c.op, piece);
        w.args.push_back(c.args[0]);
        w.secret.push_back(false);
        break;
      }
      case Condition::Kind::In: {
        // An empty list matches no row. Leaving the condition out would match all rows, which in
        // an update or delete would touch the whole table.
        if (c.args.empty()) {
          w.Add(c.op, "0=1");
          break;
        }
        piece.clear();
        AppendQuotedColumn(piece, c.text);
        piece += " IN (";
        for (size_t i = 0; i < c.args.size(); ++i) piece += i ? ",?" : "?";
        piece += ")";
        w.Add(c.op, piece);
        std::string_view col = c.text;
        if (size_t dot = col.rfind('.'); dot != std::string_view::npos) col = col.substr(dot + 1);
        w.args.insert(w.args.end(), c.args.begin(), c.args.end());
        // The arguments are already in, so the resize gives exactly the new ones the flag of this
        // column.
        w.secret.resize(w.args.size(), c.secret || (has_secret && IsSecretColumn(d, col)));
        break;
      }
    }
  }
  // Each set field of the example adds an equality, joined by AND to everything before it.
  if (d && example) {
    for (const StoredField& sf : StoredFields(*d)) {
      const void* holder = sf.Holder(example);
      if (!NonEmpty(*sf.field, holder)) continue;
      piece = q;
      engine_->AppendQuotedName(piece, sf.column());
      piece += " = ?";
      w.Add("AND", piece);
      w.args.push_back(FieldValue(*sf.field, holder));
      w.secret.push_back(sf.secret());
    }
  }
  return w;
}

// A table set on the query wins over the descriptor's. The view points into one of the two, so it
// must not outlive them.
std::string_view Query::TableOf(const Descriptor* d) const {
  if (!table_.empty() || !d) return table_;
  return d->table;
}

std::string Query::TableName(const Descriptor* d) const { return std::string(TableOf(d)); }

// Once a table has an alias, the database accepts only the alias as a qualifier.
std::string_view Query::Qualifier(const Descriptor* d) const {
  if (alias_.empty()) return TableOf(d);
  return alias_;
}

void Query::AppendFrom(std::string& s, const Descriptor* d) const {
  s += " FROM ";
  engine_->AppendQuotedName(s, TableOf(d));
  if (!alias_.empty()) {
    s += " AS ";
    engine_->AppendQuotedName(s, alias_);
  }
  for (const JoinPart& j : joins_) {
    s += ' ';
    s += j.kind;
    s += " JOIN ";
    engine_->AppendQuotedName(s, j.table);
    if (!j.alias.empty()) {
      s += " AS ";
      engine_->AppendQuotedName(s, j.alias);
    }
    s += " ON ";
    s += j.on;
  }
}

namespace {
void AppendNumber(std::string& s, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  s.append(buf, end);
}
}  // namespace

void Query::AppendLimit(std::string& s, int64_t limit, int64_t offset) const {
  // (0, 0) adds nothing, (20, 0) gives " LIMIT 20" and (20, 40) gives " LIMIT 20 OFFSET 40".
  if (offset <= 0 && limit <= 0) return;
  s += " LIMIT ";
  AppendNumber(s, limit);
  if (offset > 0) {
    s += " OFFSET ";
    AppendNumber(s, offset);
  }
}

std::vector<std::string> Query::ReadTables(const Descriptor* d) const {
  std::vector<std::string> t;
  t.reserve(1 + joins_.size());
  t.emplace_back(TableOf(d));
  for (const JoinPart& j : joins_) t.push_back(j.table);
  return t;
}

// Assembles the SELECT shared by the read operations. Only the conditions bring arguments, so a
// "?" in the columns, a join or the grouping would have no value of its own.
Statement Query::Read(const Descriptor* d, const std::string& columns, const void* example, int64_t limit,
                      int64_t offset, bool tables) const {
  Rendered w = RenderWhere(Qualifier(d), d, example);
  Statement st;
  st.sql.reserve(64 + columns.size() + w.text.size() + group_by_.size());
  st.sql += "SELECT ";
  st.sql += columns;
  AppendFrom(st.sql, d);
  if (!w.text.empty()) {
    st.sql += " WHERE ";
    st.sql += w.text;
  }
  if (!group_by_.empty()) {
    st.sql += " GROUP BY ";
    st.sql += group_by_;
  }
  AppendLimit(st.sql, limit, offset);
  st.args = std::move(w.args);
  st.secret = std::move(w.secret);
  // The list of tables is collected only on request; record reads ask for it when the engine has a
  // cache.
  if (tables) st.tables = ReadTables(d);
  return st;
}

Error Query::NoEngine() const { return Error("database engine is not set up"); }

Error Query::CheckColumns(const Descriptor& d) const {
  if (fault_) return fault_;
  // Chosen compares field addresses, so a list taken from another descriptor would match nothing;
  // it is refused instead.
  if (cols_of_ && cols_of_ != &d) {
    return Error("columns of \"" + std::string(cols_of_->name) + "\" named to write a \"" + std::string(d.name) + "\"");
  }
  return {};
}

// ---------------------------------------------------------------- operations

Error Query::SelectInto(const Descriptor& d, detail::RecordLoader& loader) {
  if (!engine_) return NoEngine();
  if (fault_) return fault_;
  return engine_->SelectRows(Read(&d, columns_, nullptr, limit_, offset_, engine_->HasCache()), loader);
}

// Uses record as input and output: its set fields become conditions, then the row overwrites it.
// With no match the result is false and the record keeps its values. The query's own limit is
// replaced by 1, its offset stays.
Result<bool> Query::GetImpl(const Descriptor& d, void* record) {
  if (!engine_) return {false, NoEngine()};
  if (fault_) return {false, fault_};
  // The statement is built from the record (its non-empty fields) before the row fills it.
  detail::OneLoader loader(d, record);
  Statement st = Read(&d, columns_, record, 1, offset_, engine_->HasCache());
  if (Error err = engine_->SelectRows(st, loader)) return {false, err};
  return {loader.found(), {}};
}

Result<bool> Query::ExistImpl(const Descriptor* d, const void* example) {
  if (!engine_) return {false, NoEngine()};
  if (fault_) return {false, fault_};
  // d may be null here, in which case only Table can supply the name.
  if (TableName(d).empty()) return {false, Error("no table given for the existence test")};
  // A constant column and a limit of 1 let the database stop at the first match.
  auto [rs, err] = engine_->Select(Read(d, "1", example, 1, 0));
  if (err) return {false, err};
  return {!rs.rows.empty(), {}};
}

// Ignores the query's limit and offset, so a paged listing can get its total from the same
// conditions.
Result<int64_t> Query::CountImpl(const Descriptor& d, const void* example) {
  if (!engine_) return {0, NoEngine()};
  if (fault_) return {0, fault_};
  // With grouping, COUNT(*) would return one number per group. Selecting 1 instead gives one row
  // per group, and the outer statement counts them: three groups yield 3.
  Statement st = Read(&d, group_by_.empty() ? "COUNT(*)" : "1", example, 0, 0);
  // Grouped rows are counted as rows of their own.
  if (!group_by_.empty()) st.sql = "SELECT COUNT(*) FROM (" + st.sql + ") AS " + engine_->Quote("grouped");
  auto [rs, err] = engine_->Select(st);
  if (err) return {0, err};
  if (rs.rows.empty() || rs.rows[0].empty()) return {0, {}};
  return {rs.rows[0][0].AsInt(), {}};
}

// Writes the chosen fields of the record, zero and empty values included. The record gets its
// times before the statement runs and a database-assigned identifier only after it succeeded.
Error Query::InsertImpl(const Descriptor& d, void* record) {
  if (!engine_) return NoEngine();
  if (Error err = CheckColumns(d)) return err;
  const int64_t now = utils::UnixNow();
  const auto& fields = StoredFields(d);
  const StoredField* id_field = nullptr;
  bool id_written = false;
  Statement st;
  std::string names, marks;
  for (const StoredField& sf : fields) {
    void* holder = sf.Holder(record);
    const bool is_id = sf.field->primary_key || sf.column() == "id";
    if (is_id) id_field = &sf;
    if (!Chosen(sf)) continue;
    // An identifier of 0 means not assigned yet, so the column is left out and the database
    // generates the value.
    if (is_id && sf.field->kind == FieldKind::Int && sf.field->AsInt(holder) == 0) continue;  // the database's
    if (IsTimeColumn(sf, "created") || IsTimeColumn(sf, "updated")) sf.field->AsInt(holder) = now;
    if (is_id) id_written = true;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += engine_->Quote(sf.column());
    marks += "?";
    st.args.push_back(FieldValue(*sf.field, holder));
    st.secret.push_back(sf.secret());
  }
  // An identifier given by the caller (a request body may carry one) must leave the
  // database room to assign its own above it: at the top of the column's range every
  // later insert of the table would fail for good.
  if (id_written && id_field->field->kind == FieldKind::Int) {
    const int64_t id = id_field->field->AsInt(id_field->Holder(record));
    // The prefix test finds a 32-bit INT column, while "BIGINT" does not start with INT. The limit
    // is then 2147483647 / 2 = 1073741823, and 1073741824 is refused.
    const bool narrow = engine_->dialect() == Dialect::MySQL && id_field->field->sql_type.rfind("INT", 0) == 0;
    const int64_t ceiling = narrow ? INT32_MAX : INT64_MAX;
    if (id > ceiling / 2) return Error("identifier " + std::to_string(id) + " is too large for table " + TableName(&d));
  }
  const std::string table = TableName(&d);
  st.sql = "INSERT INTO " + engine_->Quote(table);
  // No column is left, for example when the record has only an unassigned identifier. MySQL has
  // its own syntax for a row made of defaults.
  if (names.empty()) {
    st.sql += engine_->dialect() == Dialect::MySQL ? " () VALUES ()" : " DEFAULT VALUES";
  } else {
    st.sql += " (" + names + ") VALUES (" + marks + ")";
  }
  st.tables = {table};
  auto [res, err] = engine_->Exec(st);
  if (err) return err;
  // Only an identifier that was not sent is read back; one given by the caller stays as it is.
  if (id_field && !id_written && id_field->field->kind == FieldKind::Int) {
    id_field->field->AsInt(id_field->Holder(record)) = res.last_insert_id;
  }
  return {};
}

// Updates the rows matched by the query's conditions, not by the record: its identifier is not
// used to find the row. Without conditions every row of the table is updated. Joins, alias and
// limit play no part.
Error Query::UpdateImpl(const Descriptor& d, void* record) {
  if (!engine_) return NoEngine();
  if (Error err = CheckColumns(d)) return err;
  const int64_t now = utils::UnixNow();
  Statement st;
  std::string sets;
  // Adds column, argument and flag together, so that the three lists stay in step.
  auto add = [&](const StoredField& sf, const void* holder) {
    if (!sets.empty()) sets += ", ";
    sets += engine_->Quote(sf.column()) + " = ?";
    st.args.push_back(FieldValue(*sf.field, holder));
    st.secret.push_back(sf.secret());
  };
  for (const StoredField& sf : StoredFields(d)) {
    void* holder = sf.Holder(record);
    // Written whichever columns are named or omitted, so a changed row always gets a new time.
    if (IsTimeColumn(sf, "updated")) {
      sf.field->AsInt(holder) = now;
      add(sf, holder);
      continue;
    }
    // Identifier and creation time are protected by default and under Omit, and are written only
    // if Cols names them. Named columns are written even when zero or empty, which is the way to
    // clear a value; otherwise such fields are skipped.
    const bool never = sf.field->primary_key || sf.column() == "id" || sf.column() == "created";
    if (!cols_of_) {
      if (!never && NonEmpty(*sf.field, holder)) add(sf, holder);
    } else if (Chosen(sf) && !(omit_ && never)) {
      add(sf, holder);  // named by Cols, or not by Omit
    }
  }
  // Nothing to write counts as success, without a call to the database.
  if (sets.empty()) return {};
  const std::string table = TableName(&d);
  Rendered w = RenderWhere("", &d, nullptr);
  st.sql = "UPDATE " + engine_->Quote(table) + " SET " + sets;
  if (!w.text.empty()) st.sql += " WHERE " + w.text;
  // The SET placeholders come before those of WHERE in the text, so their arguments must come
  // first too.
  st.args.insert(st.args.end(), w.args.begin(), w.args.end());
  st.secret.insert(st.secret.end(), w.secret.begin(), w.secret.end());
  st.tables = {table};
  return engine_->Exec(st).err;
}

// Deletes the rows matched by the conditions, or every row when there are none. A table set on the
// query replaces the one passed in. d may be null; it serves only to recognise secret arguments.
Error Query::DeleteImpl(const Descriptor* d, std::string table) {
  if (!engine_) return NoEngine();
  if (fault_) return fault_;
  if (!table_.empty()) table = table_;
  Rendered w = RenderWhere("", d, nullptr);
  Statement st;
  st.sql = "DELETE FROM " + engine_->Quote(table);
  if (!w.text.empty()) st.sql += " WHERE " + w.text;
  st.args = std::move(w.args);
  st.secret = std::move(w.secret);
  st.tables = {table};
  return engine_->Exec(st).err;
}

}  // namespace orbisca::db
