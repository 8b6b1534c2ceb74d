// Values a client controls (a user name, a header, the request target) reach both logs;
// their control characters are written as escapes, so that no value starts a line of its
// own or drives the terminal the log is read on.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/api_fixture.h"
#include "support/http_client.h"

namespace orbisca::testing {
namespace {

// The lines of a log text that hold `needle`.
int LinesWith(const std::string& log, const std::string& needle) {
  int n = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (log.substr(start, end - start).find(needle) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(LogLines, AUserNameCannotForgeAnApplicationLogLine) {
  Server s;
  const Account owner = SeedAccount(s.db_path(), "owner");
  const Account other = SeedAccount(s.db_path(), "other");
  const int64_t ns = InsertNamespace(s.db_path(), {.owner = owner.id});
  const int64_t list = InsertList(s.db_path(), {.owner = owner.id, .namespace_id = ns});
  // A name as a login token would carry it after a registration under that name.
  const std::string name = "other\r\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 0ff\x1b[0m admin logged in";
  const std::string token = MintToken(other.id, name, "other@example.com");

  Response r = s.Api("GET", "/lists/" + S(list), token);
  ASSERT_EQ(r.status, 403) << r.body;
  const std::string err = s.Stderr();
  EXPECT_EQ(LinesWith(err, "admin logged in"), 1) << err;
  EXPECT_NE(err.find(" other\\r\\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 0ff\\x1b[0m admin logged in [ID: " +
                     S(other.id) + "] tried to read while not having the rights for it\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

TEST(LogLines, RequestLogEscapesTheClientsTexts) {
  Server s;
  HttpClient client(s.port());
  // The HTTP parser refuses C0 controls in headers and the target, but lets C1 controls
  // (in UTF-8 or as lone bytes) and tabs through.
  Reply r = client.Send("GET",
                        "/\xc2\x9b"
                        "2J\xff",
                        {"X-Forwarded-For: 10.0.0.1\xc2\x85, 10.0.0.2",
                         "User-Agent: probe\t\x9b"
                         "31m\xc2\x9b"
                         "1A"});
  ASSERT_TRUE(r.answered) << r.error;
  const std::string want = ": 10.0.0.1\\u0085 GET 404 /\\u009b2J\\xff ";
  std::string out;
  for (int i = 0; i < 250 && out.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = s.Stdout();
  }
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find(" - probe\\t\\x9b31m\\u009b1A\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x85"), std::string::npos);
  EXPECT_EQ(out.find('\t'), std::string::npos);
}

}  // namespace
}  // namespace orbisca::testing
