#include "docs/swagger.h"

#include "docs/document.h"
#include "docs/viewer.h"

namespace orbisca::docs {

namespace {

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

const std::string* FieldOf(const swaggerInfo& info, std::string_view name) {
  if (name == "Version") return &info.Version;
  if (name == "Host") return &info.Host;
  if (name == "BasePath") return &info.BasePath;
  if (name == "Title") return &info.Title;
  if (name == "Description") return &info.Description;
  return nullptr;
}

class Provider final : public DocProvider {
 public:
  std::string ReadDoc() const override { return s{}.ReadDoc(); }
};

bool RegisterProvider() {
  static const Provider provider;
  Register("swagger", &provider);
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The JSON text without the object member written as `member`, and without the comma that
// parted it from its neighbour; unchanged when the text holds no such member.
std::string WithoutMember(std::string_view text, std::string_view member) {
  const size_t at = text.find(member);
  if (at == std::string_view::npos) return std::string(text);
  size_t begin = at, end = at + member.size();
  size_t next = end;
  while (next < text.size() && Blank(text[next])) ++next;
  if (next < text.size() && text[next] == ',') {
    end = next + 1;  // the next member keeps the indentation of this one
    while (end < text.size() && Blank(text[end])) ++end;
  } else {
    while (begin > 0 && Blank(text[begin - 1])) --begin;
    if (begin > 0 && text[begin - 1] == ',') --begin;
  }
  std::string out(text.substr(0, begin));
  out.append(text.substr(end));
  return out;
}

}  // namespace

// The viewer finds the document through its registry; this registers it when the process
// loads, before start-up proper. The linker is told to keep the symbol (CMakeLists.txt),
// so the registration happens in every binary that links the document, even one where
// nothing else names this file.
extern "C" const bool orbisca_docs_registered;
const bool orbisca_docs_registered = RegisterProvider();

swaggerInfo& SwaggerInfo() {
  static swaggerInfo info;
  return info;
}

std::optional<std::string> FillTemplate(std::string_view tmpl, const swaggerInfo& info) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (true) {
    size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      return out;
    }
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view action = Trim(tmpl.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action.front() != '.') return std::nullopt;
    const std::string* value = FieldOf(info, action.substr(1));
    if (!value) return std::nullopt;
    out.append(tmpl.substr(i, open - i));
    out.append(*value);
    i = close + 2;
  }
}

std::string ReadDocFrom(std::string_view tmpl, const swaggerInfo& info) {
  // Swagger 2.0 wants a host name or no "host" at all; viewers read both the same way.
  std::string without_host;
  std::string_view fill = tmpl;
  if (info.Host.empty()) {
    without_host = WithoutMember(tmpl, R"("host": "{{.Host}}")");
    fill = without_host;
  }
  std::optional<std::string> filled = FillTemplate(fill, info);
  return filled ? std::move(*filled) : std::string(tmpl);
}

std::string s::ReadDoc() const {
  const swaggerInfo info = SwaggerInfo();
  return ReadDocFrom(Template(), info);
}

}  // namespace orbisca::docs
