// The viewer's static files, built into the binary so that no request can reach the
// file system.
#pragma once

#include <span>
#include <string_view>

namespace orbisca::docs {

struct Asset {
  std::string_view name;  // the file name below "/swagger/"
  std::string_view content_type;
  std::string_view bytes;
};

// Every built-in file; empty when the build had no viewer files.
std::span<const Asset> Assets();

// The file of exactly that name, or nullptr.
const Asset* FindAsset(std::string_view name);

}  // namespace orbisca::docs
