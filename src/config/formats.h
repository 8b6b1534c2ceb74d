// Parsers of the configuration file's syntaxes. Each gives one tree: objects with
// lower-cased keys, arrays, texts, 64-bit integers, floats and truth values, as the
// syntax typed them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::config::detail {

// The tree of `text`, an object; on failure an empty object and the parser's message.
// `ext` is the file's extension: "json", "toml", "yaml", "yml", "properties", "props",
// "prop" or "hcl".
Result<nlohmann::json> ParseConfigText(std::string_view ext, const std::string& text);

// Puts `value` into the object under the lower-cased key; when an object is there already
// and `value` is one too, the two are merged, else `value` replaces what was there.
void InsertFolded(nlohmann::json& object, std::string key, nlohmann::json value);

}  // namespace orbisca::config::detail
