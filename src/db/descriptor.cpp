/*
 * Turns descriptor tables into what the storage layer works from: column names derived from field
 * names, parsed validation rules and a flat list of stored columns. Flatten walks embedded records
 * depth first and notes the path to each column's holder; StoredFields runs it once per descriptor
 * and publishes the list through an atomic pointer. RunAfterLoad follows the same embedding to
 * call the load hooks.
 */
#include "db/descriptor.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "utils/ascii.h"

namespace orbisca::db {

namespace {

// Only A to Z count as capitals, whatever the locale.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// via is the stack of embedded fields being walked. Each StoredField copies it, so the later
// pop_back leaves finished entries intact.
void Flatten(const Descriptor& d, std::vector<const Field*>& via, std::vector<StoredField>& out) {
  for (const Field& f : d.fields) {
    if (f.kind == FieldKind::Record && f.embedded && f.nested) {
      via.push_back(&f);
      Flatten(*f.nested(), via, out);
      via.pop_back();
    } else if (f.stored()) {
      out.push_back(StoredField{&f, via});
    }
  }
}

}  // namespace

std::string ColumnName(std::string_view field_name) {
  std::string out;
  out.reserve(field_name.size() + 4);
  const size_t n = field_name.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = field_name[i];
    if (IsUpper(c) && i > 0) {
      const char prev = field_name[i - 1];
      // The last capital of a run starts a new word when a lower-case letter follows
      // ("IDName" -> "id_name").
      const bool ends_run = IsUpper(prev) && i + 1 < n && IsLower(field_name[i + 1]);
      // In "HTTPCode2" only the C gets an underscore: it follows a capital but precedes the
      // lower-case o, giving "http_code2".
      if (!IsUpper(prev) || ends_run) out.push_back('_');
    }
    out.push_back(utils::LowerAscii(c));
  }
  return out;
}

Field& Field::Rule(std::string_view r) {
  rule = r;
  auto [parsed, err] = ParseRules(r);
  if (err) throw std::invalid_argument("field \"" + std::string(name) + "\": " + err.Text());
  rules = std::move(parsed);
  return *this;
}

const std::vector<StoredField>& StoredFields(const Descriptor& d) {
  // The acquire pairs with the release store below, so a non-null pointer leads to a fully built
  // vector without taking the mutex.
  if (const auto* cached = d.stored_fields.p.load(std::memory_order_acquire)) return *cached;
  // Descriptors are process-lifetime statics; the vectors live as long.
  static std::mutex mu;
  static std::map<const Descriptor*, std::unique_ptr<std::vector<StoredField>>> owned;
  std::lock_guard lock(mu);
  auto& slot = owned[&d];
  // A thread that lost the race to the mutex finds the slot filled and must not build it again,
  // since references to the first vector are already out.
  if (!slot) {
    slot = std::make_unique<std::vector<StoredField>>();
    std::vector<const Field*> via;
    Flatten(d, via, *slot);
  }
  d.stored_fields.p.store(slot.get(), std::memory_order_release);
  return *slot;
}

void RunAfterLoad(const Descriptor& d, void* record) {
  for (const Field& f : d.fields) {
    if (f.kind == FieldKind::Record && f.embedded && f.nested) RunAfterLoad(*f.nested(), f.Nested(record));
  }
  if (d.after_load) d.after_load(record);
}

}  // namespace orbisca::db
