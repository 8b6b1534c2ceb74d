#include "config/formats.h"

#include "utils/ascii.h"
#include "utils/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "config/scalars.h"

namespace orbisca::config::detail {
namespace {

using nlohmann::json;

// Deeper trees are refused; this also stops a YAML alias that refers to itself.
constexpr int kMaxDepth = 64;

struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void CheckDepth(int depth) {
  if (depth > kMaxDepth) throw SyntaxError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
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

json FoldJson(const json& in, int depth) {
  CheckDepth(depth);
  if (in.is_object()) {
    json out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it) InsertFolded(out, it.key(), FoldJson(it.value(), depth + 1));
    return out;
  }
  if (in.is_array()) {
    json out = json::array();
    for (const json& v : in) out.push_back(FoldJson(v, depth + 1));
    return out;
  }
  // Integers beyond int64 are kept as floats, as the getters know only signed integers.
  if (in.is_number_unsigned() && in.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})
    return static_cast<double>(in.get<uint64_t>());
  if (in.is_number_unsigned()) return static_cast<int64_t>(in.get<uint64_t>());
  return in;
}

json ParseJson(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw SyntaxError(e.what());
  }
  if (!doc.is_object()) throw SyntaxError("the top level is not an object");
  return FoldJson(doc, 0);
}

// ---- TOML

json FromToml(const toml::node& n, int depth) {
  CheckDepth(depth);
  if (const auto* t = n.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) InsertFolded(out, std::string(k.str()), FromToml(v, depth + 1));
    return out;
  }
  if (const auto* a = n.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(FromToml(v, depth + 1));
    return out;
  }
  if (const auto* v = n.as_string()) return v->get();
  if (const auto* v = n.as_integer()) return v->get();
  if (const auto* v = n.as_floating_point()) return v->get();
  if (const auto* v = n.as_boolean()) return v->get();
  // Dates and times: their TOML text.
  std::ostringstream os;
  if (const auto* v = n.as_date()) os << v->get();
  if (const auto* v = n.as_time()) os << v->get();
  if (const auto* v = n.as_date_time()) os << v->get();
  return os.str();
}

json ParseToml(const std::string& text) {
  try {
    const toml::table doc = toml::parse(std::string_view(text), std::string_view("config.toml"));
    return FromToml(doc, 0);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw SyntaxError(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column) + ")");
  }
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

json FromYaml(const YAML::Node& n, int depth, size_t& budget) {
  CheckDepth(depth);
  if (budget == 0) throw SyntaxError("more than " + std::to_string(kMaxYamlValues) + " values with aliases expanded");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalar(n.Scalar(), n.Tag());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& v : n) out.push_back(FromYaml(v, depth + 1, budget));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) {
          throw SyntaxError("a key that is not a scalar at line " + std::to_string(kv.first.Mark().line + 1));
        }
        InsertFolded(out, kv.first.Scalar(), FromYaml(kv.second, depth + 1, budget));
      }
      return out;
    }
    default:
      return nullptr;
  }
}

json ParseYaml(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw SyntaxError(e.what());
  }
  if (doc.IsNull()) return json::object();  // an empty file
  if (!doc.IsMap()) throw SyntaxError("the top level is not a mapping");
  size_t budget = kMaxYamlValues;
  return FromYaml(doc, 0, budget);
}

// ---- Properties

// No Debian library reads this format, so here is a small strict reader of the forms the
// configuration needs: "key=value" and "key: value" lines (spaces around the separator and
// at both ends of the value are dropped), blank lines, and comment lines starting with
// "#" or "!". Each dotted part of a key becomes one level. Backslashes are taken
// literally; a line ending in one (a continuation elsewhere) is refused rather than misread.
json ParseProperties(std::string_view text) {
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
    if (line.back() == '\\') throw SyntaxError(at + "continuation lines are not supported");
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) throw SyntaxError(at + "expected \"=\" or \":\" after the key");
    const std::string key = utils::ToLowerAscii(trim(line.substr(0, sep)));
    const std::string value(trim(line.substr(sep + 1)));
    if (key.empty()) throw SyntaxError(at + "empty key");
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      const size_t dot = key.find('.', from);
      parts.push_back(key.substr(from, dot - from));
      if (parts.back().empty()) throw SyntaxError(at + "empty part in key " + Quote(key));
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
  return root;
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

  json Read() {
    json root = json::object();
    Body(root, 0);
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    int line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw SyntaxError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  static bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.'; }

  // Spaces, line ends and comments.
  void Skip() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        const size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) Fail("unterminated comment");
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  // Items up to the end of the text (depth 0) or up to the closing brace, not consumed.
  void Body(json& object, int depth) {
    CheckDepth(depth);
    for (;;) {
      Skip();
      if (AtEnd()) {
        if (depth > 0) Fail("expected \"}\"");
        return;
      }
      if (Peek() == '}') {
        if (depth == 0) Fail("unexpected \"}\"");
        return;
      }
      const std::string key = Key();
      Skip();
      if (Peek() == '{') {
        InsertFolded(object, key, Block(depth));
      } else if (Peek() == '=') {
        ++pos_;
        Skip();
        InsertFolded(object, key, Value(depth));
      } else {
        Fail("expected \"=\" or \"{\" after the key " + Quote(key));
      }
      Skip();
      if (Peek() == ',') ++pos_;
    }
  }

  json Block(int depth) {
    ++pos_;  // "{"
    json inner = json::object();
    Body(inner, depth + 1);
    ++pos_;  // "}"
    return inner;
  }

  std::string Key() {
    if (Peek() == '"') return Text();
    if (!IsNameStart(Peek())) Fail("expected a key");
    const size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  json Value(int depth) {
    const char c = Peek();
    if (c == '"') return Text();
    if (c == '{') return Block(depth);
    if (c == '-' || IsDigit(c)) return Number();
    if (IsNameStart(c)) {
      const size_t start = pos_;
      const std::string word = Key();
      if (word == "true") return true;
      if (word == "false") return false;
      pos_ = start;
      Fail("unexpected " + Quote(word));
    }
    if (AtEnd()) Fail("expected a value");
    Fail("unexpected " + Quote(std::string(1, c)));
  }

  json Number() {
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
    if (!ok || !(AtEnd() || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' ||
                 next == '}' || next == '#' || next == '/')) {
      pos_ = start;
      Fail("malformed number");
    }
    const std::string text(s_.substr(start, pos_ - start));
    if (is_float) {
      if (const std::optional<double> d = ParseDouble(text)) return *d;
      pos_ = start;
      Fail("number out of range");
    }
    int64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc()) {
      pos_ = start;
      Fail("number out of range");
    }
    return v;
  }

  // A quoted text with the escapes \" \\ \n \r \t \uXXXX \UXXXXXXXX, on one line.
  std::string Text() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (AtEnd()) Fail("unterminated text");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\n') Fail("line end inside a text");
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
            Fail("malformed \\" + std::string(1, e) + " escape");
          }
          pos_ += n;
          utils::AppendRune(out, static_cast<int32_t>(r));
          break;
        }
        default:
          pos_ -= 2;
          Fail("unknown escape");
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

Parsed ParseConfigText(std::string_view ext, const std::string& text) {
  Parsed out;
  try {
    if (ext == "json") {
      out.tree = ParseJson(text);
    } else if (ext == "toml") {
      out.tree = ParseToml(text);
    } else if (ext == "yaml" || ext == "yml") {
      out.tree = ParseYaml(text);
    } else if (ext == "properties" || ext == "props" || ext == "prop") {
      out.tree = ParseProperties(text);
    } else if (ext == "hcl") {
      out.tree = HclReader(text).Read();
    } else {
      out.error = "unsupported file type " + Quote(std::string(ext));
    }
  } catch (const SyntaxError& e) {
    out.error = e.what();
    out.tree = json::object();
  }
  return out;
}

}  // namespace orbisca::config::detail
