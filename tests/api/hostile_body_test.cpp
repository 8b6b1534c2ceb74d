// Body bombs just below the body size cap: deep nesting and floods of tiny elements in every
// body format, sent to the login, account and generic endpoints. Each is answered as the
// endpoint answers an undecodable body, raises the server's peak RSS by far less than a
// full tree of the body would, and leaves the server serving, one at a time and 15 at once.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_fixture.h"
#include "support/harness.h"

namespace orbisca::testing {
namespace {

constexpr size_t kBodyCap = 10 * 1024 * 1024;  // the server's default body limit
constexpr size_t kBombSize = kBodyCap - 1024;
#if defined(__SANITIZE_ADDRESS__)
// Redzones, shadow memory and the quarantine of freed blocks add to every figure.
constexpr int64_t kMaxGrowthKiB = 2 * 64 * 1024;
#else
constexpr int64_t kMaxGrowthKiB = 64 * 1024;
#endif

// The process's peak resident set size (VmHWM) in KiB; -1 when unreadable.
int64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// open * n + close * n, as large as fits in `size`.
std::string Nested(const std::string& open, const std::string& close, size_t size) {
  const size_t n = size / (open.size() + close.size());
  std::string s;
  s.reserve(n * (open.size() + close.size()));
  for (size_t i = 0; i < n; ++i) s += open;
  for (size_t i = 0; i < n; ++i) s += close;
  return s;
}

// head + piece * n + tail, as large as fits in `size`.
std::string Flood(const std::string& head, const std::string& piece, const std::string& tail, size_t size) {
  std::string s = head;
  while (s.size() + piece.size() + tail.size() <= size) s += piece;
  return s + tail;
}

struct Bomb {
  std::string name;
  std::string method, path, content_type;
  bool token;                         // sent with the bearer token
  std::function<std::string()> body;  // built when sent
  std::string reference;              // a short body of the same type answered the same way
};

// Bombs with the reference "{" or "<" are refused as undecodable; the form floods are
// answered as their first piece alone.
const std::vector<Bomb>& Bombs() {
  static const std::vector<Bomb> bombs = {
      {"login: nested JSON arrays in an ignored key", "POST", "/api/v1/login", "application/json", false,
       [] { return "{\"x\":" + Nested("[", "]", kBombSize - 20) + "}"; }, "{"},
      {"login: nested JSON objects", "POST", "/api/v1/login", "application/json", false,
       [] { return Nested("{\"a\":", "}", kBombSize); }, "{"},
      {"register: nested JSON arrays in an ignored key", "POST", "/api/v1/register", "application/json", false,
       [] { return "{\"x\":" + Nested("[", "]", kBombSize - 20) + "}"; }, "{"},
      {"login: nested XML elements", "POST", "/api/v1/login", "application/xml", false,
       [] { return Nested("<a>", "</a>", kBombSize); }, "<"},
      {"login: a flood of XML elements", "POST", "/api/v1/login", "application/xml", false,
       [] { return Flood("<a>", "<b/>", "</a>", kBombSize); }, "<"},
      {"login: one form key repeated", "POST", "/api/v1/login", "application/x-www-form-urlencoded", false,
       [] { return Flood("", "username=&", "", kBombSize); }, "username=&"},
      {"login: one empty form value repeated", "POST", "/api/v1/login", "application/x-www-form-urlencoded", false,
       [] { return Flood("", "a&", "", kBombSize); }, "a&"},
      {"login: many form keys", "POST", "/api/v1/login", "application/x-www-form-urlencoded", false,
       [] {
         std::string s;
         for (int i = 0; s.size() + 10 <= kBombSize; ++i) s += "k" + std::to_string(i) + "&";
         return s;
       },
       "k0&"},
      {"list create: a flood of empty tasks", "PUT", "/api/v1/namespaces/{ns}/lists", "application/json", true,
       [] { return Flood("{\"title\":\"A list\",\"tasks\":[{}", ",{}", "]}", kBombSize); }, "{"},
      {"list create: a flood of null tasks", "PUT", "/api/v1/namespaces/{ns}/lists", "application/json", true,
       [] { return Flood("{\"title\":\"A list\",\"tasks\":[null", ",null", "]}", kBombSize); }, "{"},
      {"list create: a flood of XML tasks", "PUT", "/api/v1/namespaces/{ns}/lists", "application/xml", true,
       [] { return Flood("<List><Title>A list</Title>", "<Tasks/>", "</List>", kBombSize); }, "<"},
      {"team create: a flood of empty members", "PUT", "/api/v1/teams", "application/json", true,
       [] { return Flood("{\"name\":\"A team\",\"members\":[{}", ",{}", "]}", kBombSize); }, "{"},
  };
  return bombs;
}

class HostileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    owner_ = SeedAccount(server_->db_path(), "bomber");
    ns_ = InsertNamespace(server_->db_path(), {.owner = owner_.id});
    // Warm up the paths a bomb takes, so that the idle figure holds their fixed costs.
    for (const Bomb& b : Bombs()) Send(b, b.reference);
    ASSERT_EQ(server_->Api("GET", "/namespaces", owner_.token).status, 200);
  }

  Response Send(const Bomb& b, const std::string& body) const {
    std::string path = b.path;
    if (const size_t at = path.find("{ns}"); at != std::string::npos) path.replace(at, 4, S(ns_));
    std::vector<std::string> headers = {"Content-Type: " + b.content_type};
    if (b.token) headers.push_back("Authorization: Bearer " + owner_.token);
    return server_->Request(b.method, path, body, headers);
  }

  int64_t Peak() const { return PeakRssKiB(server_->pid()); }

  std::unique_ptr<Server> server_;
  Account owner_;
  int64_t ns_ = 0;
};

// One bomb on a fresh server: the undecodable-body answer, and a bounded rise of the peak RSS.
class OneBombTest : public HostileBodyTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(OneBombTest, RefusedWithinBoundedMemory) {
  const Bomb& b = Bombs()[GetParam()];
  const Response expected = Send(b, b.reference);
  ASSERT_EQ(expected.status, 400) << expected.body;
  const std::string body = b.body();
  ASSERT_LE(body.size(), kBodyCap);
  const int64_t before = Peak();
  const Response got = Send(b, body);
  const int64_t after = Peak();
  std::printf("[ figures  ] %-48s peak RSS %7lld KiB -> %7lld KiB (+%lld KiB)\n", b.name.c_str(),
              static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(after - before));
  EXPECT_EQ(got.status, expected.status);
  EXPECT_EQ(got.body, expected.body);
  EXPECT_LT(after - before, kMaxGrowthKiB);
  EXPECT_EQ(server_->Api("GET", "/namespaces", owner_.token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Bombs, OneBombTest, ::testing::Range<size_t>(0, Bombs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (char c : Bombs()[info.param].name)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// Large but shallow bodies of a real shape are bound whole within the same bound: a list
// with its tasks as the server writes them, up to the size cap, and a team whose members
// the answer writes back.
TEST_F(HostileBodyTest, LargeRealBodiesAreBoundWithinBoundedMemory) {
  const auto count = [](const std::string& body, const std::string& piece) {
    size_t n = 0;
    for (size_t at = body.find(piece); at != std::string::npos; at = body.find(piece, at + 1)) ++n;
    return n;
  };
  const std::string member = R"({"id":1,"username":"bomber","email":"","created":1,"updated":1,"admin":true})";
  const std::string team = Flood(R"({"name":"A team","members":[)" + member, "," + member, "]}", 60'000 * 80);
  const std::string task =
      R"({"id":0,"text":"a task","description":"","done":false,"dueDate":0,"reminderDate":0,"listID":0,)"
      R"("created":0,"updated":0,"createdBy":{"id":1,"username":"bomber","email":"","created":1,"updated":1}})";
  const std::string list = Flood(R"({"title":"A list","tasks":[)" + task, "," + task, "]}", kBombSize);

  int64_t before = Peak();
  const Response answer = server_->Api("PUT", "/teams", owner_.token, team);
  int64_t after = Peak();
  const size_t members = count(team, "\"admin\"");
  std::printf("[ figures  ] team of %zu members (%zu bytes): peak RSS %lld KiB -> %lld KiB (+%lld KiB)\n", members,
              team.size(), static_cast<long long>(before), static_cast<long long>(after),
              static_cast<long long>(after - before));
  ASSERT_EQ(answer.status, 201) << answer.body.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("members").size(), members);
  EXPECT_LT(after - before, kMaxGrowthKiB);

  SetUp();  // a fresh server: the peak only ever rises
  before = Peak();
  const Response created = server_->Api("PUT", "/namespaces/" + S(ns_) + "/lists", owner_.token, list);
  after = Peak();
  std::printf("[ figures  ] list of %zu tasks (%zu bytes): peak RSS %lld KiB -> %lld KiB (+%lld KiB)\n",
              count(list, "\"text\""), list.size(), static_cast<long long>(before), static_cast<long long>(after),
              static_cast<long long>(after - before));
  EXPECT_EQ(created.status, 201) << created.body.substr(0, 200);
  EXPECT_LT(after - before, kMaxGrowthKiB);
}

// Fifteen bombs at once leave the server alive and answering.
TEST_F(HostileBodyTest, FifteenBombsAtOnceLeaveTheServerServing) {
  const std::vector<Bomb>& bombs = Bombs();
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 15; ++i) bodies.push_back(bombs[i % bombs.size()].body());
  const int64_t before = Peak();
  std::vector<long> statuses(15);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 15; ++i)
    threads.emplace_back([&, i] { statuses[i] = Send(bombs[i % bombs.size()], bodies[i]).status; });
  for (auto& t : threads) t.join();
  const int64_t after = Peak();
  std::printf("[ figures  ] 15 bombs at once: peak RSS %lld KiB -> %lld KiB (+%lld KiB)\n",
              static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(after - before));
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(statuses[i], 400) << bombs[i % bombs.size()].name;
  ASSERT_GT(after, 0) << "the server is gone";
  EXPECT_EQ(server_->Api("GET", "/namespaces", owner_.token).status, 200);
}

}  // namespace
}  // namespace orbisca::testing
