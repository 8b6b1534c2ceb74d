/*
 * These tests send requests through Server::Serve, which runs the middleware, the router and the
 * error handler in the calling thread without opening a socket. The handlers made by Named echo
 * their own name and their parameters, so the body of an answer shows which route ran and with
 * what values. The fixture builds one group with open routes, checked routes and catch-alls for
 * the large table. The later tests build small servers of their own for replacement, backtracking
 * and middleware order, and the last one calls Router::Add directly.
 */
#include "routes/http/router.h"

#include <gtest/gtest.h>

#include "routes/http/server.h"

namespace orbisca::routes::http {
namespace {

Request Req(std::string method, std::string target, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // A Connection would fill this in from its socket; without one it is set by hand.
  r.peer_ip = "127.0.0.1";
  return r;
}

// Answers "<route> <name>=<value>..." so a case shows which route ran with what.
Handler Named(std::string name) {
  return [name](Context& c) {
    std::string out = name;
    for (size_t i = 0; i < c.ParamNames().size(); ++i) out += " " + c.ParamNames()[i] + "=" + c.ParamValues()[i];
    return c.String(200, out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Group& g = server_.AddGroup("/api/v1");
    g.GET("/swagger/*", Named("swagger"));
    g.GET("/tasks/caldav", Named("caldav"));
    // The two routes above were wrapped before this call and stay open; those added to the group
    // below answer 400 without the header.
    g.Use([](Context& c, const Handler& next) -> Error {
      if (c.Header("Authorization") != "ok") return NewHTTPError(400, "missing or malformed jwt");
      return next(c);
    });
    g.GET("/lists", Named("lists"));
    g.GET("/lists/:list", Named("list.read"));
    g.POST("/lists/:list", Named("list.update"));
    g.DELETE("/lists/:list", Named("list.delete"));
    g.PUT("/lists/:list", Named("task.create"));
    g.POST("/tasks/:listtask", Named("task.update"));
    g.DELETE("/tasks/:listtask", Named("task.delete"));
    g.POST("/lists/:list/users/:user", Named("listuser.update"));
    g.GET("/namespaces/:namespace/lists", Named("ns.lists"));
    // Both catch-alls are needed: "/api/v1" has no segment left for the wildcard to take, while
    // "/api/v1/" has an empty one.
    g.Any("", NotFoundHandler);
    g.Any("/*", NotFoundHandler);
    // Outside the group, so no token is asked for. The root has no catch-all, which leaves
    // "/elsewhere" to the router's own 404.
    server_.GET("/", Named("root"));
  }
  Server server_;
};

// In a row without a token, 400 shows that the group's check ran, while 404 or 405 shows that the
// router answered before reaching any handler.
TEST_F(RouterTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/lists", true, 200, "lists"},
      {"GET", "/api/v1/lists/5", true, 200, "list.read list=5"},
      {"POST", "/api/v1/lists/5", true, 200, "list.update list=5"},
      {"PUT", "/api/v1/lists/5", true, 200, "task.create list=5"},
      {"GET", "/api/v1/lists/5?pretty", true, 200, "list.read list=5"},
      {"GET", "/api/v1/lists/a%20b", true, 200, "list.read list=a b"},
      {"POST", "/api/v1/lists/3/users/9", true, 200, "listuser.update list=3 user=9"},
      {"GET", "/api/v1/namespaces/4/lists", true, 200, "ns.lists namespace=4"},
      // Open routes, registered before the check.
      {"GET", "/api/v1/tasks/caldav", false, 200, "caldav"},
      {"GET", "/api/v1/swagger/index.html", false, 200, "swagger *=index.html"},
      {"GET", "/api/v1/swagger/a/b.js", false, 200, "swagger *=a/b.js"},
      {"GET", "/api/v1/swagger/", false, 200, "swagger *="},
      // The literal beats the parameter, so these are no task operations.
      {"POST", "/api/v1/tasks/caldav", false, 405, R"({"message":"Method Not Allowed"})"},
      {"DELETE", "/api/v1/tasks/caldav", false, 405, R"({"message":"Method Not Allowed"})"},
      {"POST", "/api/v1/tasks/7", true, 200, "task.update listtask=7"},
      // A known path with another method: 405 before the token check.
      {"PATCH", "/api/v1/lists/1", false, 405, R"({"message":"Method Not Allowed"})"},
      {"HEAD", "/api/v1/lists", false, 405, ""},
      // Unknown paths under the group reach the catch-alls behind the check.
      {"GET", "/api/v1/nothing", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/api/v1/nothing", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/api/v1", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/api/v1/", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/api/v1/lists/1/extra", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/api/v1/Lists", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/api/v1/swagger", true, 404, R"({"message":"Not Found"})"},
      // Outside the group.
      {"GET", "/elsewhere", false, 404, R"({"message":"Not Found"})"},
      {"GET", "/api", false, 404, R"({"message":"Not Found"})"},
      {"GET", "/", false, 200, "root"},
      {"GET", "/?x=1", false, 200, "root"},
      {"GET", "/elsewhere?pretty", false, 404, "{\n  \"message\": \"Not Found\"\n}"},
  };
  for (const auto& c : cases) {
    HeaderList h;
    if (c.token) h.emplace_back("Authorization", "ok");
    Response r = server_.Serve(Req(c.method, c.target, h));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, ErrorAnswersAreJSON) {
  // No route matches, so Dispatch returns an error and the body is written by the server's error
  // handler, not by a route.
  Response r = server_.Serve(Req("GET", "/x"));
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
}

TEST(Router, LaterRouteReplacesAndParamNamesPerRoute) {
  Server s;
  s.GET("/a/:x", Named("first"));
  s.GET("/a/:x", Named("second"));
  // This ends at the same node as the GET routes, so it shows that y does not overwrite their x.
  s.POST("/a/:y", Named("post"));
  EXPECT_EQ(s.Serve(Req("GET", "/a/1")).body, "second x=1");
  EXPECT_EQ(s.Serve(Req("POST", "/a/1")).body, "post y=1");
  // An empty segment is no parameter value.
  EXPECT_EQ(s.Serve(Req("GET", "/a/")).status, 404);
}

TEST(Router, BacktracksFromALiteralThatLeadsNowhere) {
  Server s;
  s.GET("/a/b/c", Named("abc"));
  s.GET("/a/:p/d", Named("apd"));
  s.GET("/a/*", Named("wild"));
  EXPECT_EQ(s.Serve(Req("GET", "/a/b/c")).body, "abc");
  // The literal "b" leads only to "c", so the search goes back and takes "b" as the parameter.
  EXPECT_EQ(s.Serve(Req("GET", "/a/b/d")).body, "apd p=b");
  // The literal and the parameter both fail at "e". The parameter's "b" must be dropped again, or
  // "*" would be paired with "b" instead of "b/e".
  EXPECT_EQ(s.Serve(Req("GET", "/a/b/e")).body, "wild *=b/e");
  // "/a/b" has no route of its own, so the wildcard takes it.
  EXPECT_EQ(s.Serve(Req("GET", "/a/b")).body, "wild *=b");
}

TEST(Router, RootMiddlewareRunsForEveryRequestAndGroupMiddlewareOnlyForLaterRoutes) {
  Server s;
  // Serve calls the middleware on this thread, so it can append without a lock.
  std::vector<std::string> seen;
  s.Use([&](Context& c, const Handler& next) {
    seen.push_back("root " + c.Method() + " " + std::string(c.Path()));
    return next(c);
  });
  Group& g = s.AddGroup("/g");
  g.GET("/before", Named("before"));
  g.Use([&](Context& c, const Handler& next) {
    seen.push_back("group");
    return next(c);
  });
  g.GET("/after", Named("after"));
  s.Serve(Req("GET", "/g/before"));
  s.Serve(Req("GET", "/g/after"));
  s.Serve(Req("GET", "/nowhere"));
  s.Serve(Req("POST", "/g/after"));
  // The POST is a 405 from the router, which runs no route and so no group middleware. The root
  // middleware wraps the router itself and therefore sees the 404 and the 405 too.
  EXPECT_EQ(seen, (std::vector<std::string>{"root GET /g/before", "root GET /g/after", "group", "root GET /nowhere",
                                            "root POST /g/after"}));
}

TEST(Router, RejectsMalformedRoutes) {
  Router r;
  EXPECT_THROW(r.Add("GET", "nope", NotFoundHandler), std::invalid_argument);
  // A wildcard takes the whole rest of the path, so nothing may follow it.
  EXPECT_THROW(r.Add("GET", "/a/*/b", NotFoundHandler), std::invalid_argument);
}

}  // namespace
}  // namespace orbisca::routes::http
