// Filling the template: the served values, the fallback to the raw template, no caching.
#include "docs/swagger.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs/document.h"
#include "docs/viewer.h"

namespace orbisca::docs {
namespace {

TEST(Swagger, ReadDocFillsTheCurrentValuesOnEachCall) {
  swaggerInfo saved = SwaggerInfo();
  SwaggerInfo().Version = "0.4";
  auto doc = nlohmann::json::parse(s{}.ReadDoc());
  EXPECT_EQ(doc["info"]["version"], "0.4");
  EXPECT_EQ(doc["info"]["description"], "");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  // No host set: no "host" key, the other keys in their order.
  const auto ordered = nlohmann::ordered_json::parse(s{}.ReadDoc());
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"swagger", "info", "basePath", "paths", "definitions", "securityDefinitions"}));

  // Not cached: a later change shows in the next call, through the registered provider too.
  SwaggerInfo().Host = "tasks.example:3456";
  ASSERT_NE(RegisteredProvider(), nullptr);
  EXPECT_EQ(nlohmann::json::parse(RegisteredProvider()->ReadDoc())["host"], "tasks.example:3456");
  SwaggerInfo() = saved;
}

TEST(Swagger, FillTemplate) {
  swaggerInfo info{"1.2", "h:1", "/b", "T", "D"};
  struct Case {
    const char* tmpl;
    const char* want;  // nullptr: the template cannot be filled
  };
  const Case cases[] = {
      {"no placeholders {", "no placeholders {"},
      {R"({"v": "{{.Version}}", "h": "{{ .Host }}"})", R"({"v": "1.2", "h": "h:1"})"},
      {"{{.BasePath}}{{.Title}}{{.Description}}", "/bTD"},
      {"{{.Version", nullptr},    // never closed
      {"{{.Nothing}}", nullptr},  // no such field
      {"{{Version}}", nullptr},   // not a field reference
      {"{{}}", nullptr},
  };
  for (const Case& c : cases) {
    auto got = FillTemplate(c.tmpl, info);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.tmpl;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << c.tmpl;
      EXPECT_EQ(ReadDocFrom(c.tmpl, info), c.tmpl);
    }
  }
  // Values go in as they are, unescaped.
  EXPECT_EQ(*FillTemplate(R"("{{.Version}}")", swaggerInfo{R"(a"b\)", "", "", "", ""}), R"("a"b\")");
}

TEST(Swagger, EmptyHostLeavesTheMemberAndItsCommaOut) {
  const swaggerInfo no_host{"1.2", "", "", "", ""};
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": 1, "host": "{{.Host}}", "b": 2})", R"({"a": 1, "b": 2})"},
      {"{\n    \"a\": 1,\n    \"host\": \"{{.Host}}\",\n    \"b\": 2\n}", "{\n    \"a\": 1,\n    \"b\": 2\n}"},
      {"{\n    \"a\": \"{{.Version}}\",\n    \"host\": \"{{.Host}}\"\n}", "{\n    \"a\": \"1.2\"\n}"},
      {R"({"host": "{{.Host}}"})", "{}"},
      {R"({"a": "{{.Host}}"})", R"({"a": ""})"},  // not the "host" member
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(ReadDocFrom(tmpl, no_host), want) << tmpl;
  // A template that cannot be filled is answered whole, its "host" included.
  const std::string broken = R"({"host": "{{.Host}}", "x": "{{.Nothing}}"})";
  EXPECT_EQ(ReadDocFrom(broken, no_host), broken);
}

TEST(Swagger, BrokenTemplateAnswersItselfWithPlaceholders) {
  std::string broken = Template() + "{{.Unknown}}";
  EXPECT_EQ(ReadDocFrom(broken, swaggerInfo{"0.4", "", "", "", ""}), broken);
}

}  // namespace
}  // namespace orbisca::docs
