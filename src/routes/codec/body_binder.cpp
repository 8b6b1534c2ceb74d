#include "routes/codec/body_binder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "routes/codec/bind_error.h"
#include "routes/codec/param_binder.h"
#include "routes/codec/text.h"
#include "utils/percent.h"

namespace orbisca::routes::codec {

namespace {

constexpr int kBadRequest = 400;
constexpr int kUnsupportedMediaType = 415;

// What one body may build, so that it costs a small multiple of its size. Real records
// nest four levels at most (a list, its tasks, a task's creator). A body within the size
// cap holds about 55,000 tasks as the server writes them, 18 MiB of records; a list of
// empty elements would hold over ten times as many.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxListMemory = size_t{20} << 20;  // bytes of records appended to lists
constexpr size_t kMaxXMLNodes = size_t{1} << 18;     // nodes and attributes of the tree

constexpr const char* kTooLong = "too many list elements";

// The memory that the list elements of one body have taken: Append gives no element once
// it would go over the bound.
class ListBudget {
 public:
  void* Append(const db::ListOps& ops, const db::Descriptor& element, void* list) {
    used_ += element.size;
    if (used_ > kMaxListMemory) return nullptr;
    return ops.append(list);
  }

 private:
  size_t used_ = 0;
};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Used in TypeError's texts, as in "cannot read a JSON string into field id of type integer".
const char* KindName(db::FieldKind k) {
  switch (k) {
    case db::FieldKind::Int: return "integer";
    case db::FieldKind::Bool: return "boolean";
    case db::FieldKind::Text: return "string";
    case db::FieldKind::Record: return "object";
    case db::FieldKind::RecordList: return "array";
  }
  return "value";
}

// A field found by key, with the record that holds it (an embedded record's fields are
// held by the embedded record).
struct Slot {
  const db::Field* field = nullptr;
  void* holder = nullptr;
};

// Searches depth first in field order and returns the first match. An embedded record is entered
// at its own position and cannot be matched by its own name; fields that are not serialised are
// passed over. An empty Slot means that no field matched.
template <class Match>
Slot FindField(const db::Descriptor& d, void* rec, const Match& match) {
  for (const auto& f : d.fields) {
    if (f.embedded && f.kind == db::FieldKind::Record) {
      if (Slot s = FindField(*f.nested(), f.Nested(rec), match); s.field) return s;
      continue;
    }
    if (f.serialised() && match(f)) return {&f, rec};
  }
  return {};
}

// ---- JSON ----------------------------------------------------------------------------

// Decodes the first JSON value straight into the record while the parser reads it.
class JSONDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JSONDecoder(const db::Descriptor& d, void* record) : root_{&d, record} {}

  const std::string& error() const { return error_; }

  bool null() override {
    Target t = Next();
    if (t.kind == Target::List)  // an element written as null stays a zero record
      return budget_.Append(*t.ops, *t.element, t.ptr) != nullptr || Fail(kTooLong);
    if (t.kind == Target::Field && t.field->kind == db::FieldKind::RecordList) t.field->list->set_null(t.ptr);
    return true;  // anything else keeps its value
  }

  bool boolean(bool v) override {
    Target t = Next();
    if (t.kind == Target::Skip) return true;
    if (t.kind == Target::Field && t.field->kind == db::FieldKind::Bool) {
      t.field->AsBool(t.holder) = v;
      return true;
    }
    return TypeError(t, "boolean");
  }

  bool number_integer(number_integer_t v) override { return Integer(v, false); }

  bool number_unsigned(number_unsigned_t v) override {
    // Above the signed maximum the cast wraps: 9223372036854775808 turns into
    // -9223372036854775808. The flag lets Integer refuse such a value once it knows that a field
    // is waiting for it.
    return Integer(static_cast<int64_t>(v), v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  }

  // The parser reports numbers with a fraction or an exponent here, and integers too large for 64
  // bits. No field kind accepts them, so even 1.0 is refused for an integer field.
  bool number_float(number_float_t, const string_t& text) override {
    Target t = Next();
    if (t.kind == Target::Skip) return true;
    return TypeError(t, "number " + text);
  }

  bool string(string_t& v) override {
    Target t = Next();
    if (t.kind == Target::Skip) return true;
    if (t.kind == Target::Field && t.field->kind == db::FieldKind::Text) {
      // The SAX interface allows the parser's string to be moved from, which saves a copy.
      t.field->AsText(t.holder) = std::move(v);
      return true;
    }
    return TypeError(t, "string");
  }

  bool binary(binary_t&) override { return TypeError(Next(), "binary"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return TooDeep();
    Target t = Next();
    switch (t.kind) {
      case Target::Skip: stack_.push_back(Frame::Skip()); return true;
      case Target::Root: stack_.push_back(Frame::Record(*root_.d, root_.rec)); return true;
      case Target::List: {
        void* element = budget_.Append(*t.ops, *t.element, t.ptr);
        if (element == nullptr) return Fail(kTooLong);
        stack_.push_back(Frame::Record(*t.element, element));
        return true;
      }
      case Target::Field:
        if (t.field->kind == db::FieldKind::Record) {
          stack_.push_back(Frame::Record(*t.field->nested(), t.field->Nested(t.holder)));
          return true;
        }
        return TypeError(t, "object");
    }
    return false;
  }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.kind != Frame::kRecord) return true;  // keys inside skipped values
    Slot s = FindField(*top.d, top.rec, [&](const db::Field& f) { return f.json == k; });
    if (!s.field) s = FindField(*top.d, top.rec, [&](const db::Field& f) { return text::EqualFoldAscii(f.json, k); });
    top.pending = s;
    top.key = k;
    return true;
  }

  bool end_object() override {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return TooDeep();
    Target t = Next();
    if (t.kind == Target::Skip) {
      stack_.push_back(Frame::Skip());
      return true;
    }
    if (t.kind == Target::Field && t.field->kind == db::FieldKind::RecordList) {
      // An array replaces the list: it is filled even when the array is empty.
      void* list = t.field->Nested(t.holder);
      t.field->list->set_empty(list);
      stack_.push_back(Frame::List(*t.field->nested(), *t.field->list, list));
      return true;
    }
    return TypeError(t, "array");
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Reached for syntax errors only. When a callback returns false the parser just stops, so a
    // text set by Fail is not overwritten here.
    error_ = std::string("malformed JSON: ") + ex.what();
    return false;
  }

 private:
  // One open object or array. For a list, d describes its elements and ops works on the list
  // itself; a skip frame carries no pointers.
  struct Frame {
    enum Kind { kRecord, kList, kSkip } kind;
    const db::Descriptor* d = nullptr;
    void* rec = nullptr;  // the record, or the list
    const db::ListOps* ops = nullptr;
    Slot pending;     // where the value after the last key goes (none: skip it)
    std::string key;  // the last key, for error texts

    static Frame Record(const db::Descriptor& d, void* rec) { return {kRecord, &d, rec, nullptr, {}, {}}; }
    static Frame List(const db::Descriptor& d, const db::ListOps& ops, void* list) {
      return {kList, &d, list, &ops, {}, {}};
    }
    static Frame Skip() { return {kSkip, nullptr, nullptr, nullptr, {}, {}}; }
  };

  // Where the value that the parser reports next belongs.
  struct Target {
    // Skip is the default, so Next can return an untouched Target whenever the value has no place
    // to go.
    enum Kind { Root, Field, List, Skip } kind = Skip;
    const db::Field* field = nullptr;
    void* holder = nullptr;  // Field: the record holding the field
    void* ptr = nullptr;     // Field: the member; List: the list
    const db::Descriptor* element = nullptr;
    const db::ListOps* ops = nullptr;
    // A view into the top frame's key. Read it before pushing onto stack_, since a push may move
    // the frames.
    std::string_view key;
  };

  // Classifies the coming value from the top frame without changing anything. Each value callback
  // calls it once, before it pushes a frame of its own. An empty stack means the root value,
  // because parsing ends after the first value.
  Target Next() {
    Target t;
    if (stack_.empty()) {
      t.kind = Target::Root;
      return t;
    }
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::kSkip: return t;
      case Frame::kList:
        t.kind = Target::List;
        t.ptr = top.rec;
        t.element = top.d;
        t.ops = top.ops;
        return t;
      case Frame::kRecord:
        if (!top.pending.field) return t;
        t.kind = Target::Field;
        t.field = top.pending.field;
        t.holder = top.pending.holder;
        t.ptr = t.field->Nested(t.holder);
        t.key = top.key;
        return t;
    }
    return t;
  }

  // Skipping and the field's kind are checked before the range, so a huge number under an unknown
  // key is ignored and one meant for a text field is reported as a type error.
  bool Integer(int64_t v, bool out_of_range) {
    Target t = Next();
    if (t.kind == Target::Skip) return true;
    if (t.kind == Target::Field && t.field->kind == db::FieldKind::Int) {
      if (out_of_range) return Fail("number out of range for field " + std::string(t.key));
      t.field->AsInt(t.holder) = v;
      return true;
    }
    return TypeError(t, "number");
  }

  bool TypeError(const Target& t, const std::string& got) {
    switch (t.kind) {
      case Target::Root: return Fail("cannot read a JSON " + got + " into a record");
      case Target::List: return Fail("cannot read a JSON " + got + " into a list element");
      case Target::Field:
        return Fail("cannot read a JSON " + got + " into field " + std::string(t.key) + " of type " +
                    KindName(t.field->kind));
      // A skipped value has no type to violate. binary() relies on this, as it does not test for
      // Skip itself.
      case Target::Skip: return true;
    }
    return false;
  }

  // Returns false so that a callback can return the result directly and thereby stop the parser.
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool TooDeep() { return Fail("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"); }

  struct {
    const db::Descriptor* d;
    void* rec;
  } root_;
  std::vector<Frame> stack_;  // at most kMaxDepth frames
  ListBudget budget_;
  std::string error_;
};

Error BindJSON(const db::Descriptor& d, void* record, std::string_view body) {
  JSONDecoder decoder(d, record);
  // Not strict: only the first value counts, whatever follows it.
  const bool ok =
      nlohmann::json::sax_parse(body.begin(), body.end(), &decoder, nlohmann::json::input_format_t::json, false);
  if (ok) return {};
  return BindFailure(kBadRequest, decoder.error().empty() ? "malformed JSON" : decoder.error());
}

// ---- XML -----------------------------------------------------------------------------

// The character data directly inside an element; nested elements are left out.
std::string ElementText(const pugi::xml_node& node) {
  // For <a>x<b>y</b>z</a> the text of a is "xz".
  std::string s;
  for (const auto& child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) s += child.value();
  return s;
}

Error DecodeXML(const db::Descriptor& d, void* record, const pugi::xml_node& node, ListBudget& budget) {
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    Slot s = FindField(d, record, [&](const db::Field& f) { return f.name == name; });
    if (!s.field) continue;
    const db::Field& f = *s.field;
    switch (f.kind) {
      case db::FieldKind::Int:
      case db::FieldKind::Bool: {
        // No character data reads as zero; blanks alone are no number.
        const std::string raw = ElementText(child);
        const std::string_view v = text::TrimSpace(raw);
        Error err =
            (!raw.empty() && v.empty()) ? Error("parsing \"\": invalid syntax") : SetWithProperType(f, s.holder, v);
        if (err) return BindFailure(kBadRequest, "XML element " + std::string(name) + ": " + err.Text());
        break;
      }
      case db::FieldKind::Text: f.AsText(s.holder) = ElementText(child); break;
      case db::FieldKind::Record:
        if (auto err = DecodeXML(*f.nested(), f.Nested(s.holder), child, budget)) return err;
        break;
      case db::FieldKind::RecordList: {
        void* element = budget.Append(*f.list, *f.nested(), f.Nested(s.holder));
        if (element == nullptr) return BindFailure(kBadRequest, kTooLong);
        if (auto err = DecodeXML(*f.nested(), element, child, budget)) return err;
        break;
      }
    }
  }
  return {};
}

// Whether an XML body stays within the bounds, judged before a tree is built. The node
// count is an upper bound of what the tree would hold: an element per "<" not followed by
// "/", a text run per "<" and one at the end, an attribute per "=". The element depth is
// followed past comments, CDATA sections, processing instructions and the document type;
// input that ends inside one of them is left to the parser to refuse.
bool XMLWithinBounds(std::string_view s) {
  size_t nodes = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<')
      nodes += (i + 1 < s.size() && s[i + 1] == '/') ? 1 : 2;
    else if (s[i] == '=')
      ++nodes;
  }
  if (nodes > kMaxXMLNodes) return false;

  const auto skip_to = [&](size_t from, std::string_view end) {
    const size_t at = s.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  // The ">" that closes the markup from `from` on, past quoted texts and, with
  // `brackets`, past nested "<...>" and "[...]"; s.size() when there is none.
  const auto close_of = [&](size_t from, bool brackets) {
    size_t open = 0;
    char quote = 0;
    for (size_t j = from; j < s.size(); ++j) {
      const char c = s[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (brackets && (c == '<' || c == '[')) {
        ++open;
      } else if (brackets && (c == ']' || (c == '>' && open > 0))) {
        if (open > 0) --open;
      } else if (c == '>') {
        return j;
      }
    }
    return s.size();
  };
  size_t depth = 0;
  size_t i = 0;
  while (i != std::string_view::npos && (i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = s.substr(i);
    if (StartsWith(rest, "<!--")) {
      i = skip_to(i + 4, "-->");
    } else if (StartsWith(rest, "<![CDATA[")) {
      i = skip_to(i + 9, "]]>");
    } else if (StartsWith(rest, "<?")) {
      i = skip_to(i + 2, "?>");
    } else if (StartsWith(rest, "<!")) {
      // The document type: up to its ">", past the bracketed declarations.
      const size_t j = close_of(i + 2, true);
      i = j < s.size() ? j + 1 : std::string_view::npos;
    } else if (StartsWith(rest, "</")) {
      if (depth > 0) --depth;
      i = skip_to(i + 2, ">");
    } else {
      // A start tag: up to its ">" outside quoted attribute values.
      const size_t j = close_of(i + 1, false);
      if (j == s.size()) break;
      if (s[j - 1] != '/' && ++depth > kMaxDepth) return false;
      i = j + 1;
    }
  }
  return true;
}

Error BindXML(const db::Descriptor& d, void* record, std::string_view body) {
  if (!XMLWithinBounds(body)) return BindFailure(kBadRequest, "XML too deep or too large");
  pugi::xml_document doc;
  // Blank character data is kept: a text field may hold only blanks. No DTD is read.
  const pugi::xml_parse_result res =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!res) return BindFailure(kBadRequest, std::string("malformed XML: ") + res.description());
  const pugi::xml_node root = doc.document_element();
  if (!root) return BindFailure(kBadRequest, "malformed XML: no element");
  ListBudget budget;
  return DecodeXML(d, record, root, budget);
}

// ---- forms ---------------------------------------------------------------------------

// The form values that BindValues can read: a key's first value, and of the keys that
// match a field only ignoring case, the first in map order. The others are dropped as
// they are parsed, so that a form of many values costs no more than the ones that count.
class FormValues {
 public:
  FormValues(const db::Descriptor& d, const BindOptions& options)
      : keys_(BoundKeys(d, options)), fold_case_(options.fold_case) {}

  void Add(std::string_view key, std::string_view value) {
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) {
      if (!values_.contains(key)) values_.emplace(key, std::vector<std::string>{std::string(value)});
      return;
    }
    if (!fold_case_) return;
    const auto folds = [&](std::string_view k) { return text::EqualFoldAscii(k, key); };
    if (std::find_if(keys_.begin(), keys_.end(), folds) == keys_.end()) return;
    auto [least, fresh] = least_.try_emplace(utils::ToLowerAscii(key), key);
    if (!fresh) {
      if (key >= least->second) return;
      values_.erase(least->second);
      least->second = key;
    }
    values_.emplace(key, std::vector<std::string>{std::string(value)});
  }

  const ParamMap& values() const { return values_; }

 private:
  std::vector<std::string_view> keys_;
  bool fold_case_;
  ParamMap values_;
  std::map<std::string, std::string> least_;  // folded key -> its least spelling kept
};

// A pair that does not decode fails the whole body; a ";" is part of the text.
bool ParseURLEncoded(std::string_view body, FormValues& values) {
  return utils::ForEachQueryPair(body, {},
                                 [&](const std::string& key, const std::string& value) { values.Add(key, value); });
}

// The value of parameter `name` in a header value such as
// `form-data; name="title"; filename="a.txt"` (quoted or plain; "\" escapes in quotes).
bool HeaderParam(std::string_view header, std::string_view name, std::string& out) {
  // Parameters begin after the first semicolon. In the example above, the first round reads the
  // key name with the value title, and the search for the next semicolon then leads to filename.
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && text::IsSpace(header[i])) ++i;
    const size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return false;
    const std::string_view key = text::TrimSpace(header.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < header.size() && text::IsSpace(header[j])) ++j;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      for (++j; j < header.size() && header[j] != '"'; ++j) {
        // The backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      if (j >= header.size()) return false;  // unterminated quote
      ++j;
    } else {
      const size_t end = header.find(';', j);
      // A plain value runs to the next semicolon or the end of the header, without surrounding
      // blanks.
      value = std::string(text::TrimSpace(header.substr(j, end == std::string_view::npos ? end : end - j)));
      j = end == std::string_view::npos ? header.size() : end;
    }
    if (text::EqualFoldAscii(key, name)) {
      out = std::move(value);
      return true;
    }
    i = header.find(';', j);
  }
  return false;
}

// Reads the next line (without its CRLF or LF) from `rest`; false at the end of input.
bool NextLine(std::string_view& rest, std::string_view& line) {
  // A blank line still returns true with an empty line, which is how callers tell it from the end
  // of input.
  if (rest.empty()) return false;
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// multipart/form-data: the parts without a file name give the values. No library at hand
// parses this format, so it is read here; parts must be well formed and the closing
// boundary present.
bool ParseMultipart(std::string_view content_type, std::string_view body, FormValues& values) {
  std::string boundary;
  if (!HeaderParam(content_type, "boundary", boundary) || boundary.empty()) return false;
  const std::string delimiter = "--" + boundary;
  std::string_view rest = body;
  std::string_view line;
  // Preamble up to the first delimiter line.
  while (true) {
    if (!NextLine(rest, line)) return false;
    if (text::TrimSpace(line) == delimiter) break;
    if (text::TrimSpace(line) == delimiter + "--") return true;
  }
  while (true) {
    std::string name, filename;
    bool has_filename = false;
    while (true) {  // part headers
      if (!NextLine(rest, line)) return false;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      if (text::EqualFoldAscii(text::TrimSpace(line.substr(0, colon)), "Content-Disposition")) {
        const std::string_view v = line.substr(colon + 1);
        HeaderParam(v, "name", name);
        has_filename = HeaderParam(v, "filename", filename);
      }
    }
    // The content runs up to the line break before the next delimiter.
    size_t pos = 0;
    size_t end = std::string_view::npos;
    while ((pos = rest.find(delimiter, pos)) != std::string_view::npos) {
      if (pos == 0 || rest[pos - 1] == '\n') {
        // A delimiter line holds the delimiter, maybe "--", then blanks only.
        std::string_view after = rest.substr(pos + delimiter.size());
        if (after.substr(0, 2) == "--") after.remove_prefix(2);
        std::string_view tail;
        NextLine(after, tail);
        if (text::TrimSpace(tail).empty()) {
          end = pos;
          break;
        }
      }
      pos += delimiter.size();
    }
    if (end == std::string_view::npos) return false;
    std::string_view content = rest.substr(0, end);
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (!name.empty() && !has_filename) values.Add(name, content);
    rest.remove_prefix(end + delimiter.size());
    if (rest.substr(0, 2) == "--") return true;
    if (!NextLine(rest, line) || !text::TrimSpace(line).empty()) return false;
  }
}

}  // namespace

Error BindBody(const db::Descriptor& d, void* record, const BodyRequest& request) {
  if (request.body.empty()) {
    if (request.method != "GET" && request.method != "DELETE")
      return BindFailure(kBadRequest, "Request body can't be empty");
    ParamMap values;
    for (const auto& [name, value] : request.query) values[name].push_back(value);
    if (auto err = BindValues(d, record, values, BindOptions{"query", true, false}))
      return BindFailure(kBadRequest, err.Text());
    return {};
  }
  const std::string_view type = request.content_type;
  if (StartsWith(type, "application/json")) return BindJSON(d, record, request.body);
  if (StartsWith(type, "application/xml") || StartsWith(type, "text/xml")) return BindXML(d, record, request.body);
  const bool multipart = StartsWith(type, "multipart/form-data");
  if (multipart || StartsWith(type, "application/x-www-form-urlencoded")) {
    const BindOptions options{"form", true, true};
    FormValues values(d, options);
    const bool parsed = multipart ? ParseMultipart(type, request.body, values) : ParseURLEncoded(request.body, values);
    if (!parsed) return BindFailure(kBadRequest, "malformed form");
    if (auto err = BindValues(d, record, values.values(), options)) return BindFailure(kBadRequest, err.Text());
    return {};
  }
  return BindFailure(kUnsupportedMediaType, "Unsupported Media Type");
}

Error ParamBinder(const db::Descriptor& d, void* record, const BodyRequest& request,
                  std::span<const std::string> param_names, std::span<const std::string> param_values) {
  // The body goes first so that a named parameter replaces a value the body gave for the same
  // field. If the body fails, the parameters are not applied.
  if (auto err = BindBody(d, record, request)) return err;
  return BindParams(d, record, param_names, param_values);
}

}  // namespace orbisca::routes::codec
