#include "config/formats.h"

#include "utils/ascii.h"
#include "utils/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "config/scalars.h"

namespace orbisca::config::detail {
namespace {

using nlohmann::json;

// Deeper trees are refused; this also stops a YAML alias that refers to itself.
constexpr int kMaxDepth = 64;

Error CheckDepth(int depth) {
  if (depth > kMaxDepth) return Error("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  return {};
}

std::string_view WithoutBom(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal float, independent of the locale; nullopt when out of range.
std::optional<double> ParseDouble(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- JSON

Error FoldJson(const json& in, int depth, json& out) {
  if (Error err = CheckDepth(depth)) return err;
  if (in.is_object()) {
    out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it) {
      json v;
      if (Error err = FoldJson(it.value(), depth + 1, v)) return err;
      InsertFolded(out, it.key(), std::move(v));
    }
  } else if (in.is_array()) {
    out = json::array();
    for (const json& item : in) {
      json v;
      if (Error err = FoldJson(item, depth + 1, v)) return err;
      out.push_back(std::move(v));
    }
  } else if (in.is_number_unsigned() && in.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
    // Integers beyond int64 are kept as floats, as the getters know only signed integers.
    out = static_cast<double>(in.get<uint64_t>());
  } else if (in.is_number_unsigned()) {
    out = static_cast<int64_t>(in.get<uint64_t>());
  } else {
    out = in;
  }
  return {};
}

Error ParseJson(const std::string& text, json& out) {
  json doc;
  try {  // the library reports syntax errors only by throwing
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return Error("the top level is not an object");
  return FoldJson(doc, 0, out);
}

// ---- TOML

Error FromToml(const toml::node& n, int depth, json& out) {
  if (Error err = CheckDepth(depth)) return err;
  if (const auto* t = n.as_table()) {
    out = json::object();
    for (const auto& [k, item] : *t) {
      json v;
      if (Error err = FromToml(item, depth + 1, v)) return err;
      InsertFolded(out, std::string(k.str()), std::move(v));
    }
    return {};
  }
  if (const auto* a = n.as_array()) {
    out = json::array();
    for (const auto& item : *a) {
      json v;
      if (Error err = FromToml(item, depth + 1, v)) return err;
      out.push_back(std::move(v));
    }
    return {};
  }
  if (const auto* v = n.as_string()) {
    out = v->get();
  } else if (const auto* v = n.as_integer()) {
    out = v->get();
  } else if (const auto* v = n.as_floating_point()) {
    out = v->get();
  } else if (const auto* v = n.as_boolean()) {
    out = v->get();
  } else {
    // Dates and times: their TOML text.
    std::ostringstream os;
    if (const auto* v = n.as_date()) os << v->get();
    if (const auto* v = n.as_time()) os << v->get();
    if (const auto* v = n.as_date_time()) os << v->get();
    out = os.str();
  }
  return {};
}

Error ParseToml(const std::string& text, json& out) {
  toml::table doc;
  try {  // the library reports syntax errors only by throwing
    doc = toml::parse(std::string_view(text), std::string_view("config.toml"));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column) + ")");
  }
  return FromToml(doc, 0, out);
}

// ---- YAML

// yaml-cpp leaves plain scalars untyped. They are typed here by the plain core forms
// only: true/false in three spellings, decimal integers without leading zeros, and
// decimal floats. Every other plain scalar ("yes", "0755", "0x1F") stays text, which the
// getters then read by their own rules; quoted scalars are always text.
json YamlScalar(const std::string& s, const std::string& tag) {
  if (tag != "?") return s;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+ (. [0-9]*)? or . [0-9]+, then an optional exponent.
  size_t i = 0;
  while (i < body.size() && IsDigit(body[i])) ++i;
  const size_t whole = i;
  size_t fraction = 0;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return s;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const size_t digits = j;
    while (j < body.size() && IsDigit(body[j])) ++j;
    if (j == digits) return s;
    exponent = true;
    i = j;
  }
  if (i != body.size()) return s;
  if (!dot && !exponent) {
    if (whole > 1 && body[0] == '0') return s;  // leading zeros: left to the getters
    int64_t v = 0;
    const auto res = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return s;  // beyond int64
    return v;
  }
  const std::optional<double> v = ParseDouble(s);
  if (!v) return s;  // beyond the range of a double
  return *v;
}

// Aliases let a few lines stand for a tree of any size; a file that expands beyond this
// many values is refused rather than expanded.
constexpr size_t kMaxYamlValues = 100000;

Error FromYaml(const YAML::Node& n, int depth, size_t& budget, json& out) {
  if (Error err = CheckDepth(depth)) return err;
  if (budget == 0) return Error("more than " + std::to_string(kMaxYamlValues) + " values with aliases expanded");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Scalar: out = YamlScalar(n.Scalar(), n.Tag()); return {};
    case YAML::NodeType::Sequence:
      out = json::array();
      for (const auto& item : n) {
        json v;
        if (Error err = FromYaml(item, depth + 1, budget, v)) return err;
        out.push_back(std::move(v));
      }
      return {};
    case YAML::NodeType::Map:
      out = json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) {
          return Error("a key that is not a scalar at line " + std::to_string(kv.first.Mark().line + 1));
        }
        json v;
        if (Error err = FromYaml(kv.second, depth + 1, budget, v)) return err;
        InsertFolded(out, kv.first.Scalar(), std::move(v));
      }
      return {};
    default: out = nullptr; return {};
  }
}

Error ParseYaml(const std::string& text, json& out) {
  YAML::Node doc;
  try {  // the library reports syntax errors only by throwing
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (doc.IsNull()) {  // an empty file
    out = json::object();
    return {};
  }
  if (!doc.IsMap()) return Error("the top level is not a mapping");
  size_t budget = kMaxYamlValues;
  return FromYaml(doc, 0, budget, out);
}

// ---- Properties

// No Debian library reads this format, so here is a small strict reader of the forms the
// configuration needs: "key=value" and "key: value" lines (spaces around the separator and
// at both ends of the value are dropped), blank lines, and comment lines starting with
// "#" or "!". Each dotted part of a key becomes one level. Backslashes are taken
// literally; a line ending in one (a continuation elsewhere) is refused rather than misread.
Error ParseProperties(std::string_view text, json& out) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; };
  const auto trim = [&](std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
  };
  json root = json::object();
  text = WithoutBom(text);
  int line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    const std::string at = "line " + std::to_string(line_no) + ": ";
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    if (line.back() == '\\') return Error(at + "continuation lines are not supported");
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return Error(at + "expected \"=\" or \":\" after the key");
    const std::string key = utils::ToLowerAscii(trim(line.substr(0, sep)));
    const std::string value(trim(line.substr(sep + 1)));
    if (key.empty()) return Error(at + "empty key");
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      const size_t dot = key.find('.', from);
      parts.push_back(key.substr(from, dot - from));
      if (parts.back().empty()) return Error(at + "empty part in key " + Quote(key));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    json* node = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      json& child = (*node)[parts[i]];
      if (!child.is_object()) child = json::object();
      node = &child;
    }
    (*node)[parts.back()] = value;
  }
  out = std::move(root);
  return {};
}

// ---- HCL

// No Debian library reads HCL, so here is a small strict reader of the forms the
// configuration needs: `key = value` items, blocks `key { ... }` and object values
// `key = { ... }`, optional commas between items, keys as names (letters, digits, "_",
// "-", ".") or quoted texts, values as quoted texts, numbers, true and false, and
// comments "#", "//" and "/* */". Anything else (lists, labelled blocks, heredocs) is
// refused with its position.
class HclReader {
 public:
  explicit HclReader(std::string_view text) : s_(WithoutBom(text)) {}

  Error Read(json& out) {
    json root = json::object();
    if (Error err = Body(root, 0)) return err;
    out = std::move(root);
    return {};
  }

 private:
  // The error at the current position.
  Error Fail(const std::string& what) const {
    int line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  static bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.'; }

  // Spaces, line ends and comments.
  Error Skip() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        const size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Items up to the end of the text (depth 0) or up to the closing brace, not consumed.
  Error Body(json& object, int depth) {
    if (Error err = CheckDepth(depth)) return err;
    for (;;) {
      if (Error err = Skip()) return err;
      if (AtEnd()) return depth > 0 ? Fail("expected \"}\"") : Error();
      if (Peek() == '}') return depth == 0 ? Fail("unexpected \"}\"") : Error();
      std::string key;
      if (Error err = Key(key)) return err;
      if (Error err = Skip()) return err;
      json value;
      if (Peek() == '{') {
        if (Error err = Block(depth, value)) return err;
      } else if (Peek() == '=') {
        ++pos_;
        if (Error err = Skip()) return err;
        if (Error err = Value(depth, value)) return err;
      } else {
        return Fail("expected \"=\" or \"{\" after the key " + Quote(key));
      }
      InsertFolded(object, key, std::move(value));
      if (Error err = Skip()) return err;
      if (Peek() == ',') ++pos_;
    }
  }

  Error Block(int depth, json& out) {
    ++pos_;  // "{"
    json inner = json::object();
    if (Error err = Body(inner, depth + 1)) return err;
    ++pos_;  // "}"
    out = std::move(inner);
    return {};
  }

  Error Key(std::string& out) {
    if (Peek() == '"') return Text(out);
    if (!IsNameStart(Peek())) return Fail("expected a key");
    const size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    out = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  Error Value(int depth, json& out) {
    const char c = Peek();
    if (c == '"') {
      std::string text;
      if (Error err = Text(text)) return err;
      out = std::move(text);
      return {};
    }
    if (c == '{') return Block(depth, out);
    if (c == '-' || IsDigit(c)) return Number(out);
    if (IsNameStart(c)) {
      const size_t start = pos_;
      std::string word;
      if (Error err = Key(word)) return err;
      if (word == "true" || word == "false") {
        out = word == "true";
        return {};
      }
      pos_ = start;
      return Fail("unexpected " + Quote(word));
    }
    if (AtEnd()) return Fail("expected a value");
    return Fail("unexpected " + Quote(std::string(1, c)));
  }

  Error Number(json& out) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (IsDigit(Peek())) ++pos_;
      return pos_ > from;
    };
    bool ok = digits();
    bool is_float = false;
    if (ok && Peek() == '.') {
      ++pos_;
      ok = digits();
      is_float = true;
    }
    if (ok && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      ok = digits();
      is_float = true;
    }
    const char next = Peek();
    if (!ok || !(AtEnd() || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' || next == '}' ||
                 next == '#' || next == '/')) {
      pos_ = start;
      return Fail("malformed number");
    }
    const std::string text(s_.substr(start, pos_ - start));
    if (is_float) {
      const std::optional<double> d = ParseDouble(text);
      if (!d) {
        pos_ = start;
        return Fail("number out of range");
      }
      out = *d;
      return {};
    }
    int64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc()) {
      pos_ = start;
      return Fail("number out of range");
    }
    out = v;
    return {};
  }

  // A quoted text with the escapes \" \\ \n \r \t \uXXXX \UXXXXXXXX, on one line.
  Error Text(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (AtEnd()) return Fail("unterminated text");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\n') return Fail("line end inside a text");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      const char e = Peek(1);
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
        case 'U': {
          const size_t n = e == 'u' ? 4 : 8;
          uint32_t r = 0;
          const auto res = std::from_chars(s_.data() + pos_, s_.data() + std::min(s_.size(), pos_ + n), r, 16);
          if (res.ec != std::errc() || res.ptr != s_.data() + pos_ + n || r > 0x10FFFF ||
              (r >= 0xD800 && r <= 0xDFFF)) {
            pos_ -= 2;
            return Fail("malformed \\" + std::string(1, e) + " escape");
          }
          pos_ += n;
          utils::AppendRune(out, static_cast<int32_t>(r));
          break;
        }
        default: pos_ -= 2; return Fail("unknown escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void InsertFolded(json& object, std::string key, json value) {
  key = utils::ToLowerAscii(key);
  auto it = object.find(key);
  if (it != object.end() && it->is_object() && value.is_object()) {
    for (auto v = value.begin(); v != value.end(); ++v) InsertFolded(*it, v.key(), std::move(v.value()));
    return;
  }
  object[key] = std::move(value);
}

Result<json> ParseConfigText(std::string_view ext, const std::string& text) {
  json tree;
  Error err;
  if (ext == "json") {
    err = ParseJson(text, tree);
  } else if (ext == "toml") {
    err = ParseToml(text, tree);
  } else if (ext == "yaml" || ext == "yml") {
    err = ParseYaml(text, tree);
  } else if (ext == "properties" || ext == "props" || ext == "prop") {
    err = ParseProperties(text, tree);
  } else if (ext == "hcl") {
    err = HclReader(text).Read(tree);
  } else {
    err = Error("unsupported file type " + Quote(std::string(ext)));
  }
  if (err) return {json::object(), err};
  return {std::move(tree), Error()};
}

}  // namespace orbisca::config::detail
