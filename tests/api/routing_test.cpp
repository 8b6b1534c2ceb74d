// The HTTP front as a client meets it: routing answers, the token check, cross-origin
// answers, the request log, and the generic handler's own refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

// Checks what a client sees of the HTTP layer in front of the routes: status, exact body, headers
// and the request log. The Routing tests share one server and one account, and mostly run tables
// of requests through Request, which takes the full path and headers, so that a token can be left
// out or spoiled. Api is used where an ordinary call with the token is enough. The request log
// test starts a server of its own, because it counts the log lines of the whole output.
class Routing : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    const Account user = Seed("routing1");
    user_id_ = user.id;
    token_ = user.token;
  }
  static int64_t user_id_;
  static std::string token_;
};
int64_t Routing::user_id_ = 0;
std::string Routing::token_;

struct Case {
  const char* name;
  const char* method;
  const char* path;
  // "O" and "bearer T" are placeholders as well, replaced in the loop below; other texts are sent
  // as they stand.
  const char* auth;  // Authorization header, "" for none, "T" for the valid token
  long status;
  const char* body;  // exact body, or "" to skip
};

TEST_F(Routing, AnswersByRouteAndToken) {
  // The same user signed with a different key, so the signature alone can be the cause of the 401.
  std::string other = MintToken(user_id_, "routing1", "routing1@example.com", "another-key");
  // The rows also fix the order of the checks. Inside the group the token comes before the route:
  // an unknown path gives 400 without a token and 404 with one. An unserved method is answered 405
  // even without a token. The caldav row relies on that: had the path matched the task route with
  // an id, the missing token would have given 400.
  const Case cases[] = {
      {"no token", "GET", "/api/v1/lists", "", 400, R"({"message":"missing or malformed jwt"})"},
      {"scheme only", "GET", "/api/v1/lists", "Bearer ", 400, R"({"message":"missing or malformed jwt"})"},
      {"lower-case scheme", "GET", "/api/v1/lists", "bearer T", 400, R"({"message":"missing or malformed jwt"})"},
      {"other key", "GET", "/api/v1/lists", "O", 401, R"({"message":"invalid or expired jwt"})"},
      {"unknown in group, no token", "GET", "/api/v1/nothing", "", 400, ""},
      {"unknown in group, token", "GET", "/api/v1/nothing", "T", 404, R"({"message":"Not Found"})"},
      {"group root, token", "GET", "/api/v1", "T", 404, R"({"message":"Not Found"})"},
      {"outside group", "GET", "/elsewhere", "", 404, R"({"message":"Not Found"})"},
      {"unserved method", "PATCH", "/api/v1/lists/1", "", 405, R"({"message":"Method Not Allowed"})"},
      {"literal beats param", "POST", "/api/v1/tasks/caldav", "", 405, R"({"message":"Method Not Allowed"})"},
      {"open login", "POST", "/api/v1/login", "", 400, ""},
  };
  for (const auto& k : cases) {
    std::vector<std::string> h;
    std::string auth = k.auth;
    // The valid token exists only at run time, so the table holds a short mark for it. A replaced
    // value never equals a later mark, so the order of these lines does not matter.
    if (auth == "T") auth = "Bearer " + token_;
    if (auth == "O") auth = "Bearer " + other;
    if (auth == "bearer T") auth = "bearer " + token_;
    if (!auth.empty()) h.push_back("Authorization: " + auth);
    auto r = server_->Request(k.method, k.path, "", h);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (*k.body) {
      EXPECT_EQ(r.body, k.body) << k.name;
    }
  }
}

TEST_F(Routing, PreflightAnswersWithoutToken) {
  // Browsers send a preflight without credentials, so asking for a token here would block every
  // cross-origin call. The requested header name must come back as allowed.
  auto r = server_->Request("OPTIONS", "/api/v1/lists", "", {"Access-Control-Request-Headers: X-Thing"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(r.Header("access-control-allow-headers"), "X-Thing");
  // Vary arrives as three separate entries, hence the count by key instead of a comparison of one
  // value.
  EXPECT_EQ(r.headers.count("vary"), 3u);
  // This request has no token and is refused, but it must still carry the cross-origin header, or
  // a page could not read the error.
  auto g = server_->Request("GET", "/api/v1/lists");
  EXPECT_EQ(g.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(g.Header("vary"), "Origin");
}

TEST_F(Routing, GenericHandlerRefusals) {
  const std::string ns = server_->Api("PUT", "/namespaces", token_, R"({"name":"Routing space"})").body;
  // parse and at throw on an answer without an id, so a failed creation ends the test here and
  // does not spoil the table.
  int64_t id = nlohmann::json::parse(ns).at("id").get<int64_t>();
  std::string base = "/namespaces/" + std::to_string(id);
  struct R {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string answer;
  };
  std::string auth = "Authorization: Bearer " + token_;
  // The "created set" row needs the longer raw string mark R"j(...)j" because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early. In the last
  // row, getting a complaint about the name shows that the JSON body was read in spite of the
  // charset in its content type.
  const R cases[] = {
      {"create without body",
       "PUT",
       "/api/v1/namespaces",
       "",
       {auth},
       400,
       R"({"message":"No or invalid model provided."})"},
      {"plain text body",
       "PUT",
       "/api/v1/namespaces",
       "x",
       {auth, "Content-Type: text/plain"},
       400,
       R"({"message":"No or invalid model provided."})"},
      {"update without body",
       "POST",
       "/api/v1" + base,
       "",
       {auth},
       400,
       R"({"message":"No or invalid model provided."})"},
      {"delete bad param", "DELETE", "/api/v1/namespaces/abc", "", {auth}, 400, R"({"message":"Invalid URL param."})"},
      {"read bad query id",
       "GET",
       "/api/v1" + base + "?id=x",
       "",
       {auth},
       400,
       R"({"message":"No or invalid model provided."})"},
      {"bad page", "GET", "/api/v1/namespaces?page=abc", "", {auth}, 400, R"({"message":"Bad page requested."})"},
      {"negative page", "GET", "/api/v1/namespaces?page=-1", "", {auth}, 400, R"({"message":"Bad page requested."})"},
      {"created set",
       "POST",
       "/api/v1" + base,
       R"({"name":"Routing space","created":5})",
       {auth, "Content-Type: application/json"},
       400,
       R"j({"code":2002,"message":"Invalid Data","invalid_fields":["created: 5 does not validate as range(0|0)"]})j"},
      {"name missing",
       "PUT",
       "/api/v1/namespaces",
       "{}",
       {auth, "Content-Type: application/json; charset=UTF-8"},
       400,
       R"({"code":2002,"message":"Invalid Data","invalid_fields":["name: non zero value required"]})"},
  };
  for (const auto& k : cases) {
    auto r = server_->Request(k.method, k.path, k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.body, k.answer) << k.name;
  }
  // A bad page that does not parse is logged; a negative one is not.
  std::string err = server_->Stderr();
  EXPECT_NE(err.find("strconv.Atoi: parsing \"abc\": invalid syntax"), std::string::npos) << err;
}

TEST_F(Routing, PrettyIndentsByTwoBlanks) {
  auto compact = server_->Api("GET", "/namespaces", token_);
  auto pretty = server_->Api("GET", "/namespaces?pretty", token_);
  ASSERT_EQ(compact.status, 200) << compact.body;
  EXPECT_EQ(compact.body.find('\n'), std::string::npos);
  // Comparing the parsed values shows that the pretty form differs in layout only.
  EXPECT_EQ(nlohmann::json::parse(compact.body), nlohmann::json::parse(pretty.body));
  // Error answers obey the switch too, and this short one pins the exact indentation.
  auto r = server_->Request("GET", "/api/v1/nothing?pretty", "", {"Authorization: Bearer " + token_});
  EXPECT_EQ(r.body, "{\n  \"message\": \"Not Found\"\n}");
}

TEST(RequestLog, OneLinePerAnsweredRequest) {
  Server s;
  s.Request("GET", "/api/v1/lists", "", {"User-Agent: probe/1", "X-Forwarded-For: 203.0.113.7, 10.0.0.1"});
  s.Request("OPTIONS", "/api/v1/lists");
  s.Request("PATCH", "/api/v1/lists/1?x=1");
  // The client can have its answer before the log line is in the captured output, so the test
  // waits a little before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out = s.Stdout();
  // Other lines on stdout do not have this shape, so matching picks out the request lines. The
  // fraction of a second is optional and may have one to nine digits.
  std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)): (\S+) (\S+) (\d+) (\S+) )"
                  R"((\S+) - (.*))");
  std::vector<std::smatch> found;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without its newline is dropped, not judged half written.
    if (end == std::string::npos) break;
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> logs;
  for (auto& l : lines)
    if (std::regex_match(l, line)) logs.push_back(l);
  // Refused requests and the preflight are logged like any other, which makes three. This must be
  // an ASSERT, since the lines below index the vector.
  ASSERT_EQ(logs.size(), 3u) << out;
  // Of the two addresses in X-Forwarded-For, the first is the one logged.
  EXPECT_NE(logs[0].find(": 203.0.113.7 GET 400 /api/v1/lists "), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(" - probe/1"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find(" OPTIONS 204 /api/v1/lists "), std::string::npos) << logs[1];
  // The target is logged with its query string.
  EXPECT_NE(logs[2].find(" PATCH 405 /api/v1/lists/1?x=1 "), std::string::npos) << logs[2];
}

}  // namespace
}  // namespace orbisca::testing
