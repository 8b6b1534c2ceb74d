/*
 * Loads a directory of mustache templates and renders one by name. Load reads and parses each
 * file, so a syntax error shows up before anything is rendered, and keeps the texts by file name.
 * Fill converts the caller's values to mustache data and renders through a StrictContext, which
 * notes missing values and templates while the renderer carries on. Fill then turns the first such
 * note into an error.
 */
#include "mail/template.h"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace orbisca::mail {
namespace {

namespace mstch = kainjow::mustache;

// Deep enough for any sane set of templates, shallow enough that a template
// including itself fails instead of overflowing the stack.
constexpr int kMaxIncludes = 64;

// Looks values up like mustache does, but remembers the first name that has no
// value, and serves the other templates of the set as partials.
class StrictContext : public mstch::context<std::string> {
 public:
  StrictContext(const mstch::data* data, const std::map<std::string, mstch::data>& partials)
      : mstch::context<std::string>(data), partials_(partials) {}

  // Mustache renders an unknown name as nothing, which would send a mail with a gap in it. The
  // lookup result is passed on unchanged; only the error is noted.
  const mstch::data* get(const std::string& name) const override {
    const mstch::data* v = mstch::context<std::string>::get(name);
    if (!v) Fail("no value for \"" + name + "\"");
    return v;
  }

  const mstch::data* get_partial(const std::string& name) const override {
    // The count goes up before the test, so the 64th lookup of a render still succeeds and the
    // 65th fails. Returning null gives the renderer nothing further to descend into.
    if (++includes_ > kMaxIncludes) {
      Fail("templates nested too deep at \"" + name + "\"");
      return nullptr;
    }
    auto it = partials_.find(name);
    if (it == partials_.end()) {
      Fail("no template \"" + name + "\"");
      return nullptr;
    }
    return &it->second;
  }

  const std::string& error() const { return error_; }

 private:
  // Keeps the first error, since later ones may just follow from it. It is const, with mutable
  // members behind it, because the overridden lookups are const.
  void Fail(std::string e) const {
    if (error_.empty()) error_ = std::move(e);
  }

  // Only a reference, so the map must outlive the context; Fill declares it first for that reason.
  const std::map<std::string, mstch::data>& partials_;
  mutable std::string error_;
  mutable int includes_ = 0;
};

// Numbers and flags become strings so that a variable tag can print them: 42 gives "42" and a true
// flag gives "true". A user becomes an object whose fields are looked up by the names below.
mstch::data ToData(const TemplateValue& v) {
  struct Visitor {
    mstch::data operator()(const std::string& s) const { return mstch::data(s); }
    mstch::data operator()(int64_t i) const { return mstch::data(std::to_string(i)); }
    mstch::data operator()(bool b) const { return mstch::data(std::string(b ? "true" : "false")); }
    mstch::data operator()(const TemplateUser& u) const {
      mstch::object o;
      o.emplace("ID", std::to_string(u.ID));
      o.emplace("Username", u.Username);
      o.emplace("Password", u.Password);
      o.emplace("Email", u.Email);
      o.emplace("IsActive", std::string(u.IsActive ? "true" : "false"));
      o.emplace("PasswordResetToken", u.PasswordResetToken);
      o.emplace("EmailConfirmToken", u.EmailConfirmToken);
      o.emplace("Created", std::to_string(u.Created));
      o.emplace("Updated", std::to_string(u.Updated));
      return mstch::data(o);
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

// Takes the regular files directly in dir whose names end in .tmpl, without descending into
// subdirectories. The old content is dropped first, so after an error the set may be empty or
// partly filled and should not be used.
Error TemplateSet::Load(const std::filesystem::path& dir, TemplateSet* out) {
  out->texts_.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Error("open " + dir.string() + ": " + ec.message());
  std::vector<std::filesystem::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) return Error("read " + dir.string() + ": " + ec.message());
    const auto& p = it->path();
    if (p.filename().string().ends_with(".tmpl") && it->is_regular_file(ec)) files.push_back(p);
  }
  if (files.empty()) return Error("no template files (*.tmpl) in " + dir.string());
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) return Error("read " + p.string() + ": cannot read the file");
    // This parse only checks the syntax; Fill parses the stored text again for each rendering.
    mstch::mustache parsed(text.str());
    if (!parsed.is_valid()) return Error(p.filename().string() + ": " + parsed.error_message());
    out->texts_[p.filename().string()] = text.str();
  }
  return {};
}

// Writes to out only on success, so a failed call leaves the caller's string as it was.
Error TemplateSet::Fill(const std::string& name, const TemplateData& data, std::string* out) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) return Error("no template \"" + name + "\"");
  std::map<std::string, mstch::data> partials;
  // Templates are offered to each other under their full file names, extension included, so an
  // include has to name them that way.
  for (const auto& [file, text] : texts_) partials.emplace(file, mstch::data(text));
  mstch::data root(mstch::data::type::object);
  for (const auto& [key, value] : data) root.set(key, ToData(value));

  StrictContext ctx(&root, partials);
  mstch::mustache tmpl(it->second);
  // Values are HTML-escaped in the HTML part, so an account's texts cannot add markup
  // or links to a mail; the plain part takes them unchanged.
  if (!name.ends_with(".html.tmpl")) tmpl.set_custom_escape([](const std::string& s) { return s; });
  std::string text = tmpl.render(ctx);
  // Both checks come after rendering: the first covers errors of the library, the second the
  // lookups that StrictContext could not satisfy.
  if (!tmpl.is_valid()) return Error(name + ": " + tmpl.error_message());
  if (!ctx.error().empty()) return Error(name + ": " + ctx.error());
  *out = std::move(text);
  return {};
}

}  // namespace orbisca::mail
