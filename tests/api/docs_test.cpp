// The API document as served by the real binary, checked by a Swagger 2.0 validator
// and walked against the running server; and the viewer rendered in a headless browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string Modules() { return std::string(ORBISCA_BINARY_DIR) + "/src/docs/viewer/node_modules"; }

// The document is fetched once, without a token, and the tests work on the stored answer. The
// setup does not check the status; ServedFilledWithoutToken does. The account and its token are
// shared too, and some tests create or change data with them, so a test should not count on an
// untouched account.
class Docs : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    const Account user = Seed("docs_user");
    user_ = user.id;
    token_ = user.token;
    Response r = server_->Request("GET", "/api/v1/swagger/doc.json");
    status_ = r.status;
    text_ = r.body;
    content_type_ = r.Header("content-type");
  }
  // Parses afresh on each call and returns by value. Callers keep the result in a local before
  // looping over items(), which only refers to the document and would dangle on a temporary.
  static Json Doc() { return Json::parse(text_); }

  static int64_t user_;
  static std::string token_, text_, content_type_;
  static long status_;
};
int64_t Docs::user_ = 0;
std::string Docs::token_, Docs::text_, Docs::content_type_;
long Docs::status_ = 0;

TEST_F(Docs, ServedFilledWithoutToken) {
  ASSERT_EQ(status_, 200) << text_;
  EXPECT_EQ(content_type_, "application/json; charset=utf-8");
  Json d = Doc();
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(d["info"]["version"], "0.4");
  EXPECT_EQ(d["info"]["description"], "");
  EXPECT_EQ(d["info"]["title"], "Orbisca API");
  EXPECT_FALSE(d.contains("host"));  // no host set
  EXPECT_EQ(d["basePath"], "/api/v1");
  // Counts the keys under each path, one per HTTP method. The viewer test expects the same 47, so
  // a new operation changes both numbers.
  size_t ops = 0;
  for (const auto& [path, methods] : d["paths"].items()) ops += methods.size();
  EXPECT_EQ(ops, 47u);
  EXPECT_EQ(d["definitions"].size(), 23u);
}

TEST_F(Docs, ValidSwagger2) {
  ASSERT_EQ(access((Modules() + "/@apidevtools/swagger-parser").c_str(), R_OK), 0)
      << "the build installs the validator into " << Modules();
  std::string file = server_->dir() + "/doc.json";
  std::ofstream(file) << text_;
  std::string script = server_->dir() + "/validate.cjs";
  // A document that fails validation prints the error and exits with 1, so the reason shows up in
  // the test's message.
  std::ofstream(script) << R"(
const { createRequire } = require('module');
const SwaggerParser = createRequire(process.argv[2] + '/')('@apidevtools/swagger-parser');
const doc = JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8'));
SwaggerParser.validate(doc).then((api) => console.log('valid ' + api.swagger),
                                 (err) => { console.log(String(err)); process.exit(1); });
)";
  // The error stream is merged into the output, so a crash of node itself is reported as well. The
  // output is compared exactly, which means that a stray warning also fails the test.
  int status = 0;
  std::string out = RunCommand("node " + script + " " + Modules() + " " + file + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "valid 2.0\n");
}

// Every documented operation, with its parameters filled, reaches a route of the
// server: the router's own answers are 405 and, behind a valid token, 404 {"message":"Not Found"}.
TEST_F(Docs, EveryOperationReachesARoute) {
  const Json d = Doc();
  for (const auto& [path, methods] : d["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      std::string target = path;
      // Replaces each placeholder in turn, braces included, until none is left: with user_ at 7,
      // "/a/{x}/b/{y}" becomes "/a/7/b/7". The loop ends because the digits put in contain no
      // brace.
      for (size_t i; (i = target.find('{')) != std::string::npos;)
        target.replace(i, target.find('}', i) - i + 1, std::to_string(user_));
      std::string m = method;
      // Shifts by the distance between the cases, which works only for the letters a to z; the
      // method keys of a Swagger document are lower case.
      for (char& c : m) c = static_cast<char>(c - 'a' + 'A');
      // An empty object is enough: a handler may refuse it for missing fields, and that refusal
      // already proves the route exists.
      bool body = m == "PUT" || m == "POST";
      Response r = server_->Api(m, target, token_, body ? "{}" : "");
      std::string where = m + " " + target + " -> " + std::to_string(r.status) + " " + r.body;
      EXPECT_NE(r.status, 405) << where;
      // Only the router's exact body counts. A handler that reports a missing object with a 404
      // and another message has been reached and passes.
      EXPECT_FALSE(r.status == 404 && r.body == R"({"message":"Not Found"})") << where;
      EXPECT_NE(r.status, 501) << where;
      EXPECT_NE(r.status, 0) << where;
    }
  }
}

// The paged listings read "page": a page that is no number is refused by each of them.
TEST_F(Docs, EveryDocumentedPageParameterIsRead) {
  const Json d = Doc();
  size_t paged = 0;
  for (const auto& [path, methods] : d["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      bool has_page = false;
      // An operation without parameters yields an empty array here instead of an exception.
      for (const auto& p : op.value("parameters", Json::array()))
        if (p["name"] == "page" && p["in"] == "query") has_page = true;
      if (!has_page) continue;
      ++paged;
      ASSERT_EQ(method, "get") << path;
      std::string target = path;
      // The id is arbitrary: the bad page must be refused with the same answer whatever object 1
      // is.
      for (size_t i; (i = target.find('{')) != std::string::npos;) target.replace(i, target.find('}', i) - i + 1, "1");
      Response r = server_->Api("GET", target + "?page=abc", token_);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.body, R"({"message":"Bad page requested."})") << path;
    }
  }
  // Without this count the test would also pass if the document listed no page parameter at all.
  EXPECT_EQ(paged, 8u);  // lists, tasks, namespaces, teams and the four share listings
}

// Checks the document first, where every PUT must list a 201, and then four real creations. These
// build on each other: the namespace's id goes into the path for the list, and the list's id into
// the path for the task. The first two therefore use ASSERT, as the next request is meaningless
// without their id.
TEST_F(Docs, CreationsAnswerTheDocumented201) {
  const Json d = Doc();
  for (const auto& [path, methods] : d["paths"].items())
    if (methods.contains("put")) {
      EXPECT_TRUE(methods["put"]["responses"].contains("201")) << path;
    }

  Response ns = server_->Api("PUT", "/namespaces", token_, R"({"name":"Documented"})");
  ASSERT_EQ(ns.status, 201) << ns.body;
  int64_t ns_id = Json::parse(ns.body)["id"];
  Response list =
      server_->Api("PUT", "/namespaces/" + std::to_string(ns_id) + "/lists", token_, R"({"title":"Documented list"})");
  ASSERT_EQ(list.status, 201) << list.body;
  int64_t list_id = Json::parse(list.body)["id"];
  Response task = server_->Api("PUT", "/lists/" + std::to_string(list_id), token_, R"({"text":"Documented task"})");
  EXPECT_EQ(task.status, 201) << task.body;
  Response team = server_->Api("PUT", "/teams", token_, R"({"name":"Documented team"})");
  EXPECT_EQ(team.status, 201) << team.body;
}

TEST_F(Docs, UserDefinitionHasTheKeysOfTheUserAnswer) {
  Response r = server_->Api("GET", "/user", token_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Sets make the order of keys irrelevant, and comparing them for equality catches both an
  // undocumented key in the answer and a documented one that is never sent. The types of the
  // values are not compared.
  std::set<std::string> answered, documented;
  const Json user = Json::parse(r.body), doc = Doc();
  for (const auto& [k, v] : user.items()) answered.insert(k);
  for (const auto& [k, v] : doc["definitions"]["models.User"]["properties"].items()) documented.insert(k);
  EXPECT_EQ(answered, documented);
}

TEST_F(Docs, ViewerFilesAndNothingElse) {
  Response page = server_->Request("GET", "/api/v1/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  Response init = server_->Request("GET", "/api/v1/swagger/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  // The name is relative, so the browser resolves it next to index.html, to the same document the
  // setup fetches.
  EXPECT_NE(init.body.find("\"doc.json\""), std::string::npos);
  // The encoded names decode to "../doc.json" and "../../etc/passwd", and the last one merely
  // begins like a real file. All must get the same plain 404 as a name that does not exist.
  for (const char* name : {"nothing.html", "..%2Fdoc.json", "%2e%2e%2f%2e%2e%2fetc%2fpasswd", "index.html.bak"}) {
    Response r = server_->Request("GET", std::string("/api/v1/swagger/") + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found") << name;
  }
}

// The environment variable wins and is returned without a check that it can be run. Otherwise the
// first executable candidate is taken; an empty string means none was found, and the caller fails
// on it.
std::string FindChromium() {
  if (const char* env = std::getenv("ORBISCA_TEST_CHROMIUM")) return env;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// The page in a real browser: it renders, lists every operation, and leaves a screenshot.
TEST_F(Docs, ViewerRendersEveryOperationInChromium) {
  std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty()) << "needs Debian's chromium (or ORBISCA_TEST_CHROMIUM)";
  // A profile of its own keeps the browser away from the profile of whoever runs the tests. Both
  // runs below use it.
  std::string profile = server_->dir() + "/chromium-profile";
  std::filesystem::create_directories(profile);
  std::string flags =
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --hide-scrollbars --user-data-dir=" +
      profile;
  // Chromium refuses to start as root without it; it turns the browser's own sandbox off.
  if (geteuid() == 0) flags += " --no-sandbox";
  std::string url = server_->base() + "/api/v1/swagger/index.html";

  int status = 0;
  // The DOM is printed after the page's scripts have had up to 20 seconds of virtual time to fetch
  // the document and render it. The browser's messages are discarded so that only markup is
  // searched.
  std::string dom =
      RunCommand(chromium + flags + " --virtual-time-budget=20000 --dump-dom '" + url + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  // The closing quote in the search text matters: it matches a class attribute that ends in this
  // name and skips longer class names that merely begin with it.
  size_t blocks = 0;
  for (size_t i = dom.find("opblock-summary-path\""); i != std::string::npos;
       i = dom.find("opblock-summary-path\"", i + 1))
    ++blocks;
  EXPECT_EQ(blocks, 47u) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Orbisca API"), std::string::npos);

  std::string artifacts = std::string(ORBISCA_BINARY_DIR) + "/test-artifacts";
  std::filesystem::create_directories(artifacts);
  std::string shot = artifacts + "/swagger-viewer.png";
  // A picture left by an earlier run would otherwise satisfy the size check below.
  std::filesystem::remove(shot);
  RunCommand(chromium + flags + " --virtual-time-budget=20000 --window-size=1280,2400 --screenshot=" + shot + " '" +
                 url + "' 2>/dev/null",
             &status);
  EXPECT_EQ(status, 0);
  // A missing file counts as size 0, because file_size would throw on it. The lower bound rejects
  // a file that is empty or nearly so.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u);
}

}  // namespace
}  // namespace orbisca::testing
