// The viewer's routes through the real route table: the document, the page and its
// files by name, and nothing else.
#include "docs/viewer.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "docs/assets.h"
#include "routes/http/server.h"
#include "routes/routes.h"

namespace orbisca::docs {
namespace {

// One server serves the whole suite: it is built before the first test, and the tests only send it
// requests.
class Viewer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new routes::http::Server();
    // The qualified docs::Viewer names the handler function; a bare Viewer inside this class would
    // name the fixture itself.
    routes::RegisterRoutes(*server_, {.viewer = docs::Viewer});
  }
  static void TearDownTestSuite() { delete server_; }

  // Only method, target and peer address are filled in, so no request carries a token, and Serve
  // is called directly instead of over a socket.
  static routes::http::Response Get(const std::string& target) {
    routes::http::Request r;
    r.method = "GET";
    r.target = target;
    r.peer_ip = "127.0.0.1";
    return server_->Serve(std::move(r));
  }

  static routes::http::Server* server_;
};
routes::http::Server* Viewer::server_ = nullptr;

TEST_F(Viewer, DocumentWithoutToken) {
  // Status 200 also needs a provider that was registered while the program loaded, as nothing here
  // calls Register.
  auto r = Get("/api/v1/swagger/doc.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["swagger"], "2.0");
}

TEST_F(Viewer, PageLoadsTheDocumentBesideIt) {
  auto page = Get("/api/v1/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);

  auto init = Get("/api/v1/swagger/swagger-initializer.js");
  ASSERT_EQ(init.status, 200);
  // The address is relative, so a browser showing the page asks for the document in the same
  // directory, whatever prefix stands in front.
  EXPECT_NE(init.body.find("url: \"doc.json\""), std::string::npos);
  EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);
  // Swagger UI's stock initializer points at its Petstore sample; this word in the body would mean
  // that the stock file is served.
  EXPECT_EQ(init.body.find("petstore"), std::string::npos);

  // Every file the page names is served.
  for (const char* name : {"swagger-ui.css", "index.css", "favicon-32x32.png", "favicon-16x16.png",
                           "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"}) {
    EXPECT_NE(page.body.find(name), std::string::npos) << name;
    auto f = Get(std::string("/api/v1/swagger/") + name);
    EXPECT_EQ(f.status, 200) << name;
    EXPECT_GT(f.body.size(), 100u) << name;
    EXPECT_EQ(f.body, std::string(FindAsset(name)->bytes)) << name;
  }
  // Byte 0 of a PNG file is 0x89; the three letters follow at offsets 1 to 3.
  EXPECT_EQ(Get("/api/v1/swagger/favicon-16x16.png").body.substr(1, 3), "PNG");
}

// Names have to match exactly, in case and without a trailing slash. "../swagger/index.html" would
// reach the page if dot segments were resolved, so its 404 shows that they are not.
TEST_F(Viewer, AnyOtherNameIsNotFound) {
  for (const char* target : {"/api/v1/swagger/", "/api/v1/swagger/nothing.js", "/api/v1/swagger/INDEX.HTML",
                             "/api/v1/swagger/index.html/", "/api/v1/swagger/../swagger/index.html",
                             "/api/v1/swagger/..%2f..%2fCMakeLists.txt", "/api/v1/swagger/%2e%2e/%2e%2e/etc/passwd",
                             "/api/v1/swagger//etc/passwd", "/api/v1/swagger/node_modules/swagger-ui-dist/index.html",
                             "/api/v1/swagger/swagger-ui-bundle.js.map", "/api/v1/swagger/package.json"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found") << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=UTF-8") << target;
  }
}

}  // namespace
}  // namespace orbisca::docs
