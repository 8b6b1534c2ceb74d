// The mail templates: mustache files, read and parsed anew for every mail.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "mail/mail.h"
#include "utils/error.h"

namespace orbisca::mail {

class TemplateSet {
 public:
  // Reads and parses every file of dir whose name ends in ".tmpl". Fails when
  // there is none or one does not parse.
  static Error Load(const std::filesystem::path& dir, TemplateSet* out);

  // Fills the template of that file name. Values are HTML-escaped in a template
  // whose name ends in ".html.tmpl" and go in unchanged otherwise; a template may include another by file name ({{>
  // footer.tmpl}}). Reading a value that the data lacks, or including a template that does not exist, is a failure.
  Error Fill(const std::string& name, const TemplateData& data, std::string* out) const;

 private:
  std::map<std::string, std::string> texts_;  // file name -> text
};

}  // namespace orbisca::mail
