#include "routes/codec/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace orbisca::routes::codec {

namespace {

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// The shortest text that reads back as the same double: plain decimals for magnitudes in
// [1e-6, 1e21), exponent form outside, with the exponent's leading zero dropped (1e-7).
void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no form for these
    return;
  }
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view s(buf, static_cast<size_t>(end - buf));
  const size_t n = s.size();
  if (exp_form && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out += s[n - 1];
    return;
  }
  out.append(s);
}

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void Record(const db::Descriptor& d, const void* rec) {
    out_ += '{';
    bool first = true;
    ++depth_;
    Members(d, rec, first);
    --depth_;
    if (!first) Newline();
    out_ += '}';
  }

  void Array(const db::Descriptor& d, const void* first, size_t count) {
    const auto* p = static_cast<const char*>(first);
    BeginArray(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t before = out_.size();
      Element(i);
      Record(d, p + i * d.size);
      // Room for the rest at the first one's size and a quarter, instead of doubling
      // (and copying) a large answer several times. A large first record says little
      // about the others, so the guess is capped.
      if (i == 0 && count > 1) {
        const size_t one = std::min<size_t>(out_.size() - before, 1024);
        out_.reserve(out_.size() + (count - 1) * (one + one / 4) + 2);
      }
    }
    EndArray(count);
  }

  void List(const db::Descriptor& d, const db::ListOps& ops, const void* list) {
    if (ops.is_null(list)) {
      out_ += "null";
      return;
    }
    const size_t n = ops.size(list);
    void* l = const_cast<void*>(list);  // ListOps::at is not const; nothing is changed
    BeginArray(n);
    for (size_t i = 0; i < n; ++i) {
      Element(i);
      Record(d, ops.at(l, i));
    }
    EndArray(n);
  }

  void Value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case T::number_integer: AppendInt(out_, v.get<int64_t>()); return;
      case T::number_unsigned: AppendInt(out_, v.get<uint64_t>()); return;
      case T::number_float: AppendFloat(out_, v.get<double>()); return;
      case T::string: AppendJSONString(out_, v.get_ref<const std::string&>()); return;
      case T::array: {
        const size_t n = v.size();
        BeginArray(n);
        size_t i = 0;
        for (const auto& e : v) {
          Element(i++);
          Value(e);
        }
        EndArray(n);
        return;
      }
      case T::object: {
        out_ += '{';
        bool first = true;
        ++depth_;
        for (const auto& [key, e] : v.items()) {
          Key(key, first);
          Value(e);
        }
        --depth_;
        if (!first) Newline();
        out_ += '}';
        return;
      }
      default: out_ += "null"; return;  // null, binary, discarded
    }
  }

 private:
  void Newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * static_cast<size_t>(depth_), ' ');
  }

  // quoted: the key comes written out already, quotes included (a descriptor's key).
  void Key(std::string_view key, bool& first, bool quoted = false) {
    if (!first) out_ += ',';
    first = false;
    Newline();
    if (quoted)
      out_ += key;
    else
      AppendJSONString(out_, key);
    out_ += pretty_ ? ": " : ":";
  }

  void BeginArray(size_t n) {
    out_ += '[';
    if (n) ++depth_;
  }
  void Element(size_t i) {
    if (i) out_ += ',';
    Newline();
  }
  void EndArray(size_t n) {
    if (n) {
      --depth_;
      Newline();
    }
    out_ += ']';
  }

  void Members(const db::Descriptor& d, const void* rec, bool& first) {
    for (const auto& f : d.fields) {
      if (f.embedded && f.kind == db::FieldKind::Record) {
        Members(*f.nested(), f.Nested(rec), first);
        continue;
      }
      if (!f.serialised()) continue;
      Key(f.json_quoted, first, true);
      switch (f.kind) {
        case db::FieldKind::Int: AppendInt(out_, f.AsInt(rec)); break;
        case db::FieldKind::Bool: out_ += f.AsBool(rec) ? "true" : "false"; break;
        case db::FieldKind::Text: AppendJSONString(out_, f.AsText(rec)); break;
        case db::FieldKind::Record: Record(*f.nested(), f.Nested(rec)); break;
        case db::FieldKind::RecordList: List(*f.nested(), *f.list, f.Nested(rec)); break;
      }
    }
  }

  std::string& out_;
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
