/*
 * Runs the middlewares, the formatters, the Context and the error handler in one process, without
 * a socket: Req builds a Request, Server::Serve or a Context takes it, and the test reads the
 * Response. The log tests catch lines through the writer option, and ParseLogLine takes them
 * apart, because time and latency differ from run to run and only their shape can be checked. The
 * token tests sign with SignHS256 against the real time, while the time-zone test changes TZ for
 * the whole process and unsets it at its end.
 */
#include "routes/http/middleware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "routes/http/jwt.h"
#include "routes/http/server.h"

namespace orbisca::routes::http {
namespace {

// Each request has the same peer address, which the log tests expect back wherever no forwarding
// header names another.
Request Req(std::string method, std::string target, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.peer_ip = "10.0.0.9";
  return r;
}

// The fields of a request-log line, or nothing when its shape is wrong.
struct LogLine {
  // Only agent may be empty or hold blanks, as it is the rest of the line; ip to latency are read
  // as words.
  std::string time, ip, method, status, uri, latency, agent;
};
// An empty text is not a number here, though find_first_not_of alone would let it pass.
bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }
std::optional<LogLine> ParseLogLine(std::string line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.pop_back();
  LogLine l;
  // The colons inside the time have no blank after them, so the first ": " is the one that ends
  // it.
  size_t colon = line.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  l.time = line.substr(0, colon);
  // The first " - " ends the latency; a later one would belong to the agent.
  size_t dash = line.find(" - ");
  if (dash == std::string::npos) return std::nullopt;
  l.agent = line.substr(dash + 3);
  std::istringstream in(line.substr(colon + 2, dash - colon - 2));
  // Reading the fifth word up to the end of the text sets eof, so a sixth word or a trailing blank
  // makes the line invalid.
  if (!(in >> l.ip >> l.method >> l.status >> l.uri >> l.latency) || !in.eof()) return std::nullopt;
  // 2026-01-02T15:04:05[.fraction](Z|+hh:mm)
  const std::string& t = l.time;
  // Date and time take 19 characters and the zone at least one more, the "Z". The length is tested
  // first, so the indexes after it are within the text.
  if (t.size() < 20 || !IsDigits(t.substr(0, 4)) || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  std::string rest = t.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t end = rest.find_first_not_of("0123456789", 1);
    // An end of 1 means a point without digits. More than 10 means over nine digits, or npos when
    // no zone follows.
    if (end == 1 || end > 10) return std::nullopt;
    rest = rest.substr(end);
  }
  // "+05:30" has six characters with its colon at index 3.
  if (rest != "Z" && !(rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':')) return std::nullopt;
  if (!IsDigits(l.status) || l.status.size() != 3) return std::nullopt;
  // What follows the number must be a single unit, so the parser takes latencies below a minute
  // only: "2m3.5s" would leave "m3.5s".
  std::string unit = l.latency.substr(l.latency.find_first_not_of("0123456789."));
  if (unit != "ns" && unit != "µs" && unit != "ms" && unit != "s") return std::nullopt;
  return l;
}

// Keeps the values in the order of the answer, so a test can check repeated headers such as Vary
// as one list.
std::vector<std::string> All(const Response& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (HeaderNameEqual(k, name)) out.push_back(v);
  }
  return out;
}

TEST(Cors, PreflightOnAnyPathAnswers204WithoutReachingTheRoutes) {
  Server s;
  s.Use(CORS());
  // Set only by the route's handler; still false at the end, it shows that the preflight was
  // answered before the route was called.
  bool reached = false;
  s.Any("/lists", [&](Context& c) {
    reached = true;
    return c.String(200, "x");
  });
  for (const char* path : {"/lists", "/no/such/path"}) {
    // The second path has no route, and yet the answer is 204 and not 404.
    Response r = s.Serve(Req("OPTIONS", path, {{"Access-Control-Request-Headers", "authorization,content-type"}}));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(All(r, "Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "authorization,content-type");
  }
  EXPECT_FALSE(reached);
  // No requested headers, no Allow-Headers.
  Response r = s.Serve(Req("OPTIONS", "/lists", {{"Origin", "https://evil.example"}}));
  EXPECT_TRUE(All(r, "Access-Control-Allow-Headers").empty());
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
}

TEST(Cors, OtherRequestsGetTheOriginHeadersAlsoOnErrors) {
  Server s;
  s.Use(CORS());
  s.GET("/ok", [](Context& c) { return c.String(200, "ok"); });
  // "/missing" ends in an error, which must not cost the answer the headers set before it.
  for (const char* path : {"/ok", "/missing"}) {
    Response r = s.Serve(Req("GET", path, {{"Origin", "https://a.example"}}));
    EXPECT_EQ(All(r, "Vary"), std::vector<std::string>{"Origin"}) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_TRUE(All(r, "Access-Control-Allow-Methods").empty()) << path;
  }
}

TEST(TokenCheck, Table) {
  const std::string key = "the-key";
  // The lambda returns a value, so it has to use EXPECT: a failing ASSERT returns without one and
  // would not compile here.
  auto sign = [](const nlohmann::json& claims, const std::string& k) {
    auto [t, err] = SignHS256(claims, k);
    EXPECT_FALSE(err);
    return t;
  };
  // TokenCheck reads the process clock, so the times are taken relative to now. The margins of
  // 3600, 5 and 600 seconds are wide enough that a slow run does not change a result.
  int64_t now = std::time(nullptr);
  std::string good = sign({{"id", 3}, {"username", "u"}, {"exp", now + 3600}}, key);
  // Nothing follows the last dot: the signature part is empty.
  std::string none = Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(R"({"id":3})") + ".";
  // The rows separate the two refusals: a header without scheme or token gives 400, and a token
  // that was looked at and refused gives 401.
  struct Case {
    const char* name;
    std::string authorization;  // "-" for no header
    int status;
    const char* body;
  } cases[] = {
      {"no header", "-", 400, R"({"message":"missing or malformed jwt"})"},
      {"empty", "", 400, R"({"message":"missing or malformed jwt"})"},
      {"scheme alone", "Bearer", 400, R"({"message":"missing or malformed jwt"})"},
      {"scheme and blank", "Bearer ", 400, R"({"message":"missing or malformed jwt"})"},
      {"lower-case scheme", "bearer " + good, 400, R"({"message":"missing or malformed jwt"})"},
      {"other scheme", "Basic dXNlcjpwdw==", 400, R"({"message":"missing or malformed jwt"})"},
      {"one character token", "Bearer x", 401, R"({"message":"invalid or expired jwt"})"},
      {"other key", "Bearer " + sign({{"id", 3}}, "other-key"), 401, R"({"message":"invalid or expired jwt"})"},
      {"expired", "Bearer " + sign({{"id", 3}, {"exp", now - 5}}, key), 401, R"({"message":"invalid or expired jwt"})"},
      {"not yet valid", "Bearer " + sign({{"id", 3}, {"nbf", now + 600}}, key), 401,
       R"({"message":"invalid or expired jwt"})"},
      {"alg none", "Bearer " + none, 401, R"({"message":"invalid or expired jwt"})"},
      {"garbage", "Bearer abc.def.ghi", 401, R"({"message":"invalid or expired jwt"})"},
      {"good", "Bearer " + good, 200, "3"},
      // The character after the scheme is skipped whatever it is.
      {"good after another separator", "Bearer_" + good, 200, "3"},
  };
  Server s;
  Group& g = s.AddGroup("/api");
  // The check belongs to the group, so it runs ahead of the handler of "/api/me".
  g.Use(TokenCheck(key));
  g.GET("/me", [](Context& c) {
    // The type asked for must be the one TokenCheck stored. Null would mean that the handler ran
    // without claims, and the 500 makes that visible.
    const auto* claims = c.GetAs<nlohmann::json>(kUserKey);
    if (!claims) return c.String(500, "no claims");
    // The body is the id as JSON, so "3" shows that the claims of this very token arrived.
    return c.String(200, (*claims)["id"].dump());
  });
  for (const auto& c : cases) {
    HeaderList h;
    // "-" adds no header at all, while "" adds an empty one; both must answer 400.
    if (c.authorization != "-") h.emplace_back("Authorization", c.authorization);
    Response r = s.Serve(Req("GET", "/api/me", h));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(RequestLog, OneLinePerRequestWithTheFinalStatus) {
  std::mutex mu;
  std::vector<std::string> lines;
  Server s;
  // The logger is registered before CORS and so wraps it; that is why the preflight below gets a
  // line as well. Designated initializers must follow the order of the members, writer before
  // colour.
  s.Use(RequestLogger({.writer =
                           [&](std::string_view l) {
                             std::lock_guard lock(mu);
                             // The view points into a string local to the logger, so the text is
                             // copied before the writer returns.
                             lines.emplace_back(l);
                           },
                       .colour = RequestLogOptions::Colour::Never}));
  s.Use(CORS());
  s.GET("/ok", [](Context& c) { return c.String(200, "ok"); });
  // A plain Error has no status of its own and is logged as 500; the route after it names its 403.
  s.GET("/fail", [](Context&) { return Error("boom"); });
  s.GET("/forbidden", [](Context&) { return NewHTTPError(403); });

  s.Serve(Req("GET", "/ok?a=1&b=2", {{"User-Agent", "curl/8.0"}}));
  s.Serve(Req("GET", "/missing"));
  // The first address of X-Forwarded-For is the one logged, and the method without a route on a
  // known path gives 405.
  s.Serve(Req("DELETE", "/ok", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}));
  s.Serve(Req("OPTIONS", "/ok", {{"X-Real-IP", "198.51.100.2"}}));
  s.Serve(Req("GET", "/fail"));
  s.Serve(Req("GET", "/forbidden"));

  // Lines are matched with want by index, so the count has to be right before the loop starts.
  ASSERT_EQ(lines.size(), 6u);
  struct Want {
    const char* ip;
    const char* method;
    const char* status;
    const char* uri;
    const char* agent;
  } want[] = {
      {"10.0.0.9", "GET", "200", "/ok?a=1&b=2", "curl/8.0"},
      {"10.0.0.9", "GET", "404", "/missing", ""},
      {"203.0.113.7", "DELETE", "405", "/ok", ""},
      {"198.51.100.2", "OPTIONS", "204", "/ok", ""},
      {"10.0.0.9", "GET", "500", "/fail", ""},
      {"10.0.0.9", "GET", "403", "/forbidden", ""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    auto m = ParseLogLine(lines[i]);
    // Stops the test here, since m is dereferenced on the next lines.
    ASSERT_TRUE(m) << lines[i];
    EXPECT_EQ(m->ip, want[i].ip) << lines[i];
    EXPECT_EQ(m->method, want[i].method) << lines[i];
    EXPECT_EQ(m->status, want[i].status) << lines[i];
    EXPECT_EQ(m->uri, want[i].uri) << lines[i];
    EXPECT_EQ(m->agent, want[i].agent) << lines[i];
  }
}

TEST(RequestLog, ColouredStatus) {
  std::string line;
  Server s;
  // Always is needed because Auto would depend on whether the test's output is a terminal.
  // Assigning to line keeps the last request only.
  s.Use(RequestLogger({.writer = [&](std::string_view l) { line = l; }, .colour = RequestLogOptions::Colour::Always}));
  s.GET("/r", [](Context& c) { return c.NoContent(302); });
  struct Case {
    const char* target;
    // The blanks at both ends are part of the check: the colour starts after the first and is
    // reset before the second.
    const char* coloured;
  } cases[] = {{"/r", " \x1b[36m302\x1b[0m "}, {"/x", " \x1b[33m404\x1b[0m "}};
  for (const auto& c : cases) {
    s.Serve(Req("GET", c.target));
    EXPECT_NE(line.find(c.coloured), std::string::npos) << line;
  }
}

TEST(HumanDuration, Table) {
  using std::chrono::nanoseconds;
  // The rows lie on both sides of a change of unit, as with 999 and 1000 ns. 3723 s is 3600 + 120
  // + 3, so it shows all three large units, and -1500 shows that the sign goes before the whole
  // text.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {12500, "12.5µs"},
      {1234567, "1.234567ms"},
      {1234000, "1.234ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {123500000000, "2m3.5s"},
      {3723000000000, "1h2m3s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHumanDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(RFC3339Nano, TrailingZerosDroppedAndZone) {
  using namespace std::chrono;
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so tzset follows each change.
  tzset();
  auto t = system_clock::time_point(seconds(1767225600));  // 2026-01-01T00:00:00Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(120000000)), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(123456789)), "2026-01-01T00:00:00.123456789Z");
  // In a POSIX TZ string the sign counts westward, the reverse of the printed offset: -5:30 is
  // written as +05:30, and the 3 further down as -03:00.
  setenv("TZ", "XST-5:30", 1);  // 5 h 30 min east of UTC
  tzset();
  // Five nanoseconds keep their eight leading zeros; only trailing ones are dropped.
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(5)), "2026-01-01T05:30:00.000000005+05:30");
  setenv("TZ", "YST3", 1);
  tzset();
  // Three hours before midnight on 1 January lies in the year before, so date and year must come
  // from the local time.
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-31T21:00:00-03:00");
  // TZ belongs to the whole process; left set, it would reach tests that run later.
  unsetenv("TZ");
  tzset();
}

TEST(Context, QueryAndParams) {
  // One query holds the special cases: a repeated key, '+' and percent escapes in a value, a key
  // without '=', one with an empty value, and an escape that is not hexadecimal.
  Context c(Req("GET", "/p?a=1&a=2&s=hello+w%C3%B6rld&pretty&bad=%zz&e="));
  EXPECT_EQ(c.Path(), "/p");
  // The first of two values counts.
  EXPECT_EQ(c.QueryParam("a"), "1");
  EXPECT_EQ(c.QueryParam("s"), "hello wörld");
  EXPECT_EQ(c.QueryParam("missing"), "");
  // A pair with a bad escape is dropped as a whole: it reads as empty here, and HasQuery does not
  // find it either.
  EXPECT_EQ(c.QueryParam("bad"), "");
  EXPECT_TRUE(c.HasQuery("pretty"));
  EXPECT_TRUE(c.HasQuery("e"));
  EXPECT_FALSE(c.HasQuery("bad"));
  // The key is compared in full, not as a prefix.
  EXPECT_FALSE(Context(Req("GET", "/p?prettyx=1")).HasQuery("pretty"));
}

TEST(Context, AnswersSetTheirTypeOnce) {
  Context c(Req("GET", "/"));
  ASSERT_FALSE(c.JSON(201, R"({"a":1})"));
  EXPECT_EQ(c.response().Header("Content-Type"), "application/json; charset=UTF-8");
  // The second answer returns an error and leaves status and body as the first one set them.
  Error second = c.String(200, "x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Text(), "response already committed");
  EXPECT_EQ(c.response().status, 201);
  EXPECT_EQ(c.response().body, R"({"a":1})");

  Context t(Req("GET", "/"));
  (void)t.String(418, "tea");
  EXPECT_EQ(t.response().Header("Content-Type"), "text/plain; charset=UTF-8");
  Context b(Req("GET", "/"));
  (void)b.Blob(200, "text/css", "a{}");
  EXPECT_EQ(b.response().Header("Content-Type"), "text/css");
}

// An error kind of a higher layer, answered through its HTTP() by default.
struct KindError : ErrorBase {
  // The status, a code of the application and the message; the default answer uses the first and
  // the last, and the hook test below sends the code.
  HTTPError h{404, 3001, "The list does not exist."};
  std::string Text() const override { return "list does not exist"; }
  // Points into the error object itself, so the pointer is good only as long as that object lives.
  const HTTPError* HTTP() const override { return &h; }
};

// Runs HandleError on a bare Context, without a server. The message is written with <, > and &
// escaped, a body given as JSON goes out unchanged, a plain error shows only the general text and
// not its own, and HEAD gets the status without a body.
TEST(ErrorHandler, Table) {
  struct Case {
    const char* name;
    Error err;
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {"framework error", NewHTTPError(403), "GET", 403, R"({"message":"Forbidden"})"},
      {"with message", NewHTTPError(400, "a <b> & c"), "GET", 400, R"({"message":"a \u003cb\u003e \u0026 c"})"},
      {"record body", NewHTTPErrorJSON(400, R"({"code":2002,"message":"Invalid Data"})"), "GET", 400,
       R"({"code":2002,"message":"Invalid Data"})"},
      {"error kind", Error::Of(KindError{}), "GET", 404, R"({"message":"The list does not exist."})"},
      {"plain error", Error("db is gone: 50% done"), "GET", 500, R"({"message":"Internal Server Error"})"},
      {"HEAD", NewHTTPError(403), "HEAD", 403, ""},
  };
  for (const auto& c : cases) {
    Context ctx(Req(c.method, "/"));
    ctx.HandleError(c.err);
    EXPECT_EQ(ctx.response().status, c.status) << c.name;
    EXPECT_EQ(ctx.response().body, c.body) << c.name;
  }
  // Nothing more once an answer was begun.
  Context done(Req("GET", "/"));
  (void)done.String(200, "first");
  // An answer has already been given, so the error must change neither status nor body.
  done.HandleError(NewHTTPError(500));
  EXPECT_EQ(done.response().status, 200);
  EXPECT_EQ(done.response().body, "first");
}

TEST(ErrorHandler, HookAnswersItsOwnKindsAndFallsBack) {
  Server s;
  s.SetErrorHandler([](const Error& err, Context& c) {
    // As gives null for an error of another kind, which then falls through to the default handler.
    if (const auto* k = err.As<KindError>()) {
      (void)c.JSON(k->h.http_code, R"({"code":)" + std::to_string(k->h.code) + "}");
      return;
    }
    DefaultErrorHandler(err, c);
  });
  s.GET("/kind", [](Context&) { return Error::Of(KindError{}); });
  // An exception is expected to end as an error answer with status 500, without its text "bad" in
  // the body.
  s.GET("/throws", [](Context&) -> Error { throw std::runtime_error("bad"); });
  Response r = s.Serve(Req("GET", "/kind"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":3001})");
  r = s.Serve(Req("GET", "/throws"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"Internal Server Error"})");
  // A path without a route still answers 404 with the hook in place.
  EXPECT_EQ(s.Serve(Req("GET", "/none")).status, 404);
}

TEST(MessageJSON, EscapesForHTMLAndBadUTF8) {
  // Control characters and the line separator U+2028 are written as escapes, the stray byte FF
  // becomes the replacement character U+FFFD, and the valid four-byte character passes through
  // unchanged.
  EXPECT_EQ(MessageJSON("tab\tq\"\\ \x01 \xE2\x80\xA8 \xff 🍵", false),
            "{\"message\":\"tab\\tq\\\"\\\\ \\u0001 \\u2028 \\ufffd 🍵\"}");
}

}  // namespace
}  // namespace orbisca::routes::http
