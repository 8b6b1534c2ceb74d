// The API document's template: a Swagger 2.0 text generated from the route table
// (routes/route_table.h) and the record descriptors its rows name, with the placeholders
// "{{.Description}}", "{{.Version}}" and "{{.Host}}" for the values of SwaggerInfo.
//
// Built once, on first use, and constant afterwards: safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/descriptor.h"
#include "routes/route_table.h"

namespace orbisca::docs {

// The document's template for the route table of the server.
const std::string& Template();

// The template for a table of routes (indented JSON, keys in the document's order).
std::string BuildTemplate(std::span<const routes::Route> routes);

// The records the document defines for a table of routes: those its rows name and every
// record nested in those, each once, by definition name.
std::vector<const db::Descriptor*> DefinedRecords(std::span<const routes::Route> routes);

// A record's name in the document: "models.<name>", or the descriptor's name itself when
// it is qualified already ("v1.Token").
std::string DefinitionName(const db::Descriptor& d);

// True when the document's path key (segments "{name}") has the router path's shape
// (segments ":name" at the same places, the same literals).
bool DocPathMatches(std::string_view router_path, std::string_view doc_path);

}  // namespace orbisca::docs
