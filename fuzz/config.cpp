// The configuration file's five syntaxes, and the getters' text rules on what they read.
//
// Input: one byte for the syntax ('j' JSON, 't' TOML, 'y' YAML, 'p' properties, 'h' HCL;
// other bytes pick by value), then the file's text.
//
// Checked: a failure leaves an empty tree and a message; a success gives an object whose
// keys are all in lower case. Every text of the tree goes through the integer, duration
// and quoting rules, every float through FormatFloat, which must read back as the same
// number.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/formats.h"
#include "config/scalars.h"

namespace {

namespace detail = orbisca::config::detail;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "config: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckText(const std::string& s) {
  (void)detail::ParseIntWithPrefix(s);
  (void)detail::ParseDurationText(s);
  const std::string q = detail::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fail("Quote gave no quoted text", q);
  for (const char c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("Quote let a control character through", q);
}

void CheckFloat(double d) {
  if (!std::isfinite(d)) return;
  const std::string s = detail::FormatFloat(d);
  double back = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), back);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || back != d) Fail("FormatFloat does not read back", s);
  if (s.find_first_of("eE") != std::string::npos) Fail("FormatFloat wrote an exponent", s);
}

void Walk(const nlohmann::json& v, int depth) {
  if (depth > 200) Fail("tree deeper than the parsers allow");
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const char c : it.key())
        if (c >= 'A' && c <= 'Z') Fail("key not in lower case", it.key());
      CheckText(it.key());
      Walk(it.value(), depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) Walk(e, depth + 1);
  } else if (v.is_string()) {
    CheckText(v.get_ref<const std::string&>());
  } else if (v.is_number_float()) {
    CheckFloat(v.get<double>());
  } else if (v.is_number_unsigned()) {
    Fail("unsigned number in the tree");  // the getters know signed integers only
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const exts[] = {"json", "toml", "yaml", "properties", "hcl"};
  const char* ext = nullptr;
  switch (data[0]) {
    case 'j': ext = "json"; break;
    case 't': ext = "toml"; break;
    case 'y': ext = "yaml"; break;
    case 'p': ext = "properties"; break;
    case 'h': ext = "hcl"; break;
    default: ext = exts[data[0] % 5];
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto [tree, err] = detail::ParseConfigText(ext, text);
  if (err) {
    if (!tree.is_object() || !tree.empty()) Fail("failed parse left a tree", err.Text());
    return 0;
  }
  if (!tree.is_object()) Fail("top level is no object");
  Walk(tree, 0);
  return 0;
}
