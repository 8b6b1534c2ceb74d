#include "routes/codec/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace orbisca::routes::codec {

namespace {

// The shortest text that reads back as the same double: plain decimals for magnitudes in
// [1e-6, 1e21), exponent form outside, with the exponent's leading zero dropped (1e-7).
void AppendFloat(utils::JSONOut& out, double v) {
  if (!std::isfinite(v)) {
    out.Text("null");  // JSON has no form for these
    return;
  }
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out.Text("null");
    return;
  }
  std::string_view s(buf, static_cast<size_t>(end - buf));
  const size_t n = s.size();
  if (exp_form && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.Text(s.substr(0, n - 2));
    out.Text(s.substr(n - 1));
    return;
  }
  out.Text(s);
}

// The serialised fields of a descriptor's records in order, embedded records flattened in
// place, each with its place in the record: one walk of the descriptor per process instead
// of one per record written.
struct Member {
  std::string text;  // ,"key": as the compact form writes it after another member
  std::string_view quoted;
  db::FieldKind kind;
  ptrdiff_t offset;
  const db::Descriptor* nested;  // Record, RecordList
  const db::ListOps* list;       // RecordList
};
using Plan = std::vector<Member>;

void AddMembers(const db::Descriptor& d, const void* rec, const char* base, Plan& plan) {
  for (const auto& f : d.fields) {
    if (f.embedded && f.kind == db::FieldKind::Record) {
      AddMembers(*f.nested(), f.Nested(rec), base, plan);
      continue;
    }
    if (!f.serialised()) continue;
    const auto* at = static_cast<const char*>(f.Nested(rec));
    const bool nested = f.kind == db::FieldKind::Record || f.kind == db::FieldKind::RecordList;
    plan.push_back(
        {"," + f.json_quoted + ":", f.json_quoted, f.kind, at - base, nested ? f.nested() : nullptr, f.list});
  }
}

// nullptr for a descriptor that cannot make a record to measure.
const Plan* PlanOf(const db::Descriptor& d) {
  if (const void* p = d.json_plan.p.load(std::memory_order_acquire)) return static_cast<const Plan*>(p);
  if (!d.make || !d.destroy) return nullptr;
  // Descriptors are process-lifetime statics; the plans live as long.
  static std::mutex mu;
  static std::map<const db::Descriptor*, std::unique_ptr<Plan>> owned;
  std::lock_guard lock(mu);
  auto& slot = owned[&d];
  if (!slot) {
    auto plan = std::make_unique<Plan>();
    void* rec = d.make();
    AddMembers(d, rec, static_cast<const char*>(rec), *plan);
    d.destroy(rec);
    for (Member& m : *plan) m.quoted = std::string_view(m.text).substr(1, m.text.size() - 2);
    slot = std::move(plan);
  }
  d.json_plan.p.store(slot.get(), std::memory_order_release);
  return slot.get();
}

// Writes through a JSONOut: one room check per key and scalar value, strings check their own.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void Record(const db::Descriptor& d, const void* rec) {
    out_.Room(1);
    out_.Put('{');
    bool first = true;
    ++depth_;
    Members(d, rec, first);
    --depth_;
    if (!first) Newline();
    out_.Room(1);
    out_.Put('}');
  }

  void Array(const db::Descriptor& d, const void* first, size_t count) {
    const auto* p = static_cast<const char*>(first);
    BeginArray(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t before = out_.Size();
      Separator(i);
      Record(d, p + i * d.size);
      if (i == 0) RoomForOthers(out_.Size() - before, count);
    }
    EndArray(count);
  }

  void List(const db::Descriptor& d, const db::ListOps& ops, const void* list) {
    if (ops.is_null(list)) {
      out_.Text("null");
      return;
    }
    const size_t n = ops.size(list);
    void* l = const_cast<void*>(list);  // ListOps::at is not const; nothing is changed
    BeginArray(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t before = out_.Size();
      Separator(i);
      Record(d, ops.at(l, i));
      if (i == 0) RoomForOthers(out_.Size() - before, n);
    }
    EndArray(n);
  }

  void Value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::boolean: out_.Text(v.get<bool>() ? "true" : "false"); return;
      case T::number_integer: out_.Int(v.get<int64_t>()); return;
      case T::number_unsigned:
        out_.Room(20);
        out_.PutUint(v.get<uint64_t>());
        return;
      case T::number_float: AppendFloat(out_, v.get<double>()); return;
      case T::string: out_.String(v.get_ref<const std::string&>()); return;
      case T::array: {
        const size_t n = v.size();
        BeginArray(n);
        size_t i = 0;
        for (const auto& e : v) {
          Separator(i++);
          Value(e);
        }
        EndArray(n);
        return;
      }
      case T::object: {
        out_.Room(1);
        out_.Put('{');
        bool first = true;
        ++depth_;
        for (const auto& [key, e] : v.items()) {
          if (!first) {
            out_.Room(1);
            out_.Put(',');
          }
          first = false;
          Newline();
          out_.String(key);
          Colon(0);
          Value(e);
        }
        --depth_;
        if (!first) Newline();
        out_.Room(1);
        out_.Put('}');
        return;
      }
      default: out_.Text("null"); return;  // null, binary, discarded
    }
  }

 private:
  void Newline() {
    if (!pretty_) return;
    const size_t blanks = 2 * static_cast<size_t>(depth_);
    out_.Room(1 + blanks);
    out_.Put('\n');
    for (size_t i = 0; i < blanks; ++i) out_.Put(' ');
  }

  // The ":" after a key, with room for `more` bytes after it.
  void Colon(size_t more) {
    if (pretty_) {
      out_.Room(2 + more);
      out_.Put(": ");
    } else {
      out_.Room(1 + more);
      out_.Put(':');
    }
  }

  // A descriptor's key, written out already with its quotes, and room for a scalar value.
  void Key(std::string_view quoted, bool& first) {
    if (pretty_) {
      if (!first) {
        out_.Room(1);
        out_.Put(',');
      }
      first = false;
      Newline();
      out_.Text(quoted);
      Colon(24);
      return;
    }
    out_.Room(quoted.size() + 2 + 24);
    if (!first) out_.Put(',');
    first = false;
    out_.Put(quoted);
    out_.Put(':');
  }

  void BeginArray(size_t n) {
    out_.Room(1);
    out_.Put('[');
    if (n) ++depth_;
  }
  void Separator(size_t i) {
    if (i) {
      out_.Room(1);
      out_.Put(',');
    }
    Newline();
  }
  // After the first of `count` records, room for the others at its size and a quarter,
  // instead of growing (and copying) a large answer several times. A large first record
  // says little about the others, so the guess is capped.
  void RoomForOthers(size_t first_size, size_t count) {
    if (count < 2) return;
    const size_t one = std::min<size_t>(first_size, 1024);
    out_.Reserve((count - 1) * (one + one / 4) + 2);
  }
  void EndArray(size_t n) {
    if (n) {
      --depth_;
      Newline();
    }
    out_.Room(1);
    out_.Put(']');
  }

  void Members(const db::Descriptor& d, const void* rec, bool& first) {
    const Plan* plan = PlanOf(d);
    if (!plan) return MembersByFields(d, rec, first);
    const auto* base = static_cast<const char*>(rec);
    for (const Member& m : *plan) {
      if (pretty_) {
        Key(m.quoted, first);
      } else {
        // Room for the key and a scalar value.
        out_.Room(m.text.size() + 24);
        out_.Put(first ? std::string_view(m.text).substr(1) : std::string_view(m.text));
        first = false;
      }
      const char* at = base + m.offset;
      switch (m.kind) {
        case db::FieldKind::Int: out_.PutInt(*reinterpret_cast<const int64_t*>(at)); break;
        case db::FieldKind::Bool:
          out_.Put(*reinterpret_cast<const bool*>(at) ? std::string_view("true") : std::string_view("false"));
          break;
        case db::FieldKind::Text: out_.String(*reinterpret_cast<const std::string*>(at)); break;
        case db::FieldKind::Record: Record(*m.nested, at); break;
        case db::FieldKind::RecordList: List(*m.nested, *m.list, at); break;
      }
    }
  }

  void MembersByFields(const db::Descriptor& d, const void* rec, bool& first) {
    for (const auto& f : d.fields) {
      if (f.embedded && f.kind == db::FieldKind::Record) {
        MembersByFields(*f.nested(), f.Nested(rec), first);
        continue;
      }
      if (!f.serialised()) continue;
      Key(f.json_quoted, first);
      switch (f.kind) {
        case db::FieldKind::Int: out_.PutInt(f.AsInt(rec)); break;
        case db::FieldKind::Bool: out_.Put(f.AsBool(rec) ? std::string_view("true") : std::string_view("false")); break;
        case db::FieldKind::Text: out_.String(f.AsText(rec)); break;
        case db::FieldKind::Record: Record(*f.nested(), f.Nested(rec)); break;
        case db::FieldKind::RecordList: List(*f.nested(), *f.list, f.Nested(rec)); break;
      }
    }
  }

  utils::JSONOut out_;
  const bool pretty_;
  int depth_ = 0;
};

}  // namespace

bool PrettyRequested(std::span<const std::pair<std::string, std::string>> query) {
  for (const auto& [name, value] : query)
    if (name == "pretty") return true;
  return false;
}

void AppendRecordJSON(std::string& out, const db::Descriptor& d, const void* record, bool pretty) {
  Writer(out, pretty).Record(d, record);
}

void AppendRecordArrayJSON(std::string& out, const db::Descriptor& d, const void* first, size_t count, bool pretty) {
  Writer(out, pretty).Array(d, first, count);
}

void AppendRecordListJSON(std::string& out, const db::Descriptor& element, const db::ListOps& ops, const void* list,
                          bool pretty) {
  Writer(out, pretty).List(element, ops, list);
}

void AppendJSON(std::string& out, const nlohmann::json& value, bool pretty) { Writer(out, pretty).Value(value); }

std::string ToJSON(const nlohmann::json& value, bool pretty) {
  std::string out;
  AppendJSON(out, value, pretty);
  return out;
}

}  // namespace orbisca::routes::codec
