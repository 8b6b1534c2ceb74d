// The API document's template: a Swagger 2.0 text generated from the route table
// (docs/route_table.h) and the record descriptors, with the placeholders
// "{{.Description}}", "{{.Version}}" and "{{.Host}}" for the values of SwaggerInfo.
//
// Built once, on first use, and constant afterwards: safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/descriptor.h"
#include "docs/route_table.h"

namespace orbisca::docs {

// The document's template for the route table of the server.
const std::string& Template();

// The template for a table of routes (indented JSON, keys in the document's order).
std::string BuildTemplate(std::span<const Route> routes);

// The descriptor of a record and its name in the document ("models.List", "v1.Token");
// nullptr and "" for Record::None and Record::String.
const db::Descriptor* DescriptorOf(Record r);
std::string DefinitionName(Record r);

// True when the document's path key (segments "{name}") has the router path's shape
// (segments ":name" at the same places, the same literals).
bool DocPathMatches(std::string_view router_path, std::string_view doc_path);

}  // namespace orbisca::docs
