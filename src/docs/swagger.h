// The served API document: the values filled into the template's placeholders and the
// provider that the viewer asks for the filled text.
//
// SwaggerInfo is set by start-up before the server is built and only read afterwards;
// ReadDoc may then be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbisca::docs {

// The values of the placeholders "{{.Version}}", "{{.Host}}", "{{.BasePath}}", "{{.Title}}"
// and "{{.Description}}"; the template uses Description, Version and Host.
struct swaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::string Title;
  std::string Description;
};

// The process-wide values, every field empty until start-up sets Version.
swaggerInfo& SwaggerInfo();

// The document provider, registered with the viewer under "swagger" when the process loads.
struct s {
  // The template filled anew with a copy of SwaggerInfo (ReadDocFrom); the raw template
  // when it cannot be parsed or filled.
  std::string ReadDoc() const;
};

// Replaces every "{{.Field}}" (blanks allowed inside the braces) by the field's text, as it
// is. Nothing when a "{{" is not closed or does not name a field of swaggerInfo.
std::optional<std::string> FillTemplate(std::string_view tmpl, const swaggerInfo& info);

// FillTemplate, or tmpl unchanged when that fails. With an empty Host the document has
// no "host" key.
std::string ReadDocFrom(std::string_view tmpl, const swaggerInfo& info);

}  // namespace orbisca::docs
