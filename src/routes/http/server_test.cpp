// The server over real sockets on 127.0.0.1 with a free port.
#include "routes/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "routes/http/test_client.h"

namespace orbisca::routes::http {
namespace {

using testing::Answer;
using testing::Client;
using namespace std::chrono_literals;

// A latch the test opens to let a held handler finish.
class Gate {
 public:
  // Opening is permanent: a Wait that comes later returns at once, and a second Open, as in
  // TearDown after a test has opened the gate itself, changes nothing.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a gate that was opened before the handler got
    // here.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets its own server with small limits and four routes, and calls Start itself. The
// handlers and writers run on the server's threads and reach back into the fixture, so mu_ guards
// the captured output and the gate controls when /held may end.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    // With four workers, one handler held at the gate leaves three for other requests. The
    // 1024-byte body limit is what the 413 test measures against; header_limit keeps its default
    // of 64 KiB.
    opts.network_threads = 2;
    opts.worker_threads = 4;
    opts.body_limit = 1024;
    opts.out = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      out_ += l;
    };
    server_ = std::make_unique<Server>(opts);
    // The logger is added before CORS and so wraps it. Colour is off so that a test can search a
    // line for plain text such as " POST 413 /mirror ".
    server_->Use(RequestLogger({.writer =
                                    [this](std::string_view l) {
                                      std::lock_guard lock(mu_);
                                      log_.emplace_back(l);
                                    },
                                .colour = RequestLogOptions::Colour::Never}));
    server_->Use(CORS());
    server_->GET("/fast", [](Context& c) { return c.JSON(200, R"({"fast":true})"); });
    server_->POST("/mirror", [](Context& c) { return c.String(200, c.Body()); });
    server_->GET("/held", [this](Context& c) {
      // A promise can be fulfilled once, so a test may request /held a single time. Setting it
      // before the wait tells the test that a worker is now occupied.
      started_.set_value();
      gate_.Wait();
      return c.String(200, "held done");
    });
    server_->GET("/peer", [](Context& c) { return c.String(200, c.RemoteIP()); });
  }
  void TearDown() override {
    // The gate has to open first: the server's destructor waits for running handlers, and one
    // still held in /held would block it forever.
    gate_.Open();
    server_.reset();
  }
  void Start() {
    // Port 0 lets the system pick a free port, so tests can run side by side. An Error converts to
    // true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
    ASSERT_NE(server_->Port(), 0);
  }
  // Returns a copy taken under the lock, so the caller can go through it while workers still add
  // lines.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Members are destroyed in reverse order, which would take this one last, after the mutex,
  // strings and gate its callbacks use. The reset in TearDown ends the server while they still
  // exist.
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::string out_;
  std::vector<std::string> log_;
  std::promise<void> started_;
  Gate gate_;
};

TEST_F(ServerTest, StartLineNamesTheBoundAddress) {
  Start();
  EXPECT_EQ(out_, "⇨ http server started on 127.0.0.1:" + std::to_string(server_->Port()) + "\n");
  EXPECT_EQ(server_->Address(), "127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start();
  Client c(server_->Port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 200; ++i) {
    // Even rounds post a body of changing length ("n0", "n198"), odd ones get a fixed JSON text. A
    // byte too many or too few in one answer would therefore spoil the next on the same
    // connection.
    Answer a = i % 2 ? c.Do("GET", "/fast") : c.Do("POST", "/mirror", {}, "n" + std::to_string(i));
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.body, i % 2 ? R"({"fast":true})" : "n" + std::to_string(i));
    // Keep-alive is the default in HTTP/1.1, so the server sends no Connection header; Header
    // gives an empty string for a missing one.
    EXPECT_EQ(a.Header("Connection"), "");
  }
  // Pipelined: three requests in one write, three answers in order.
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\nPOST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
                     "hiGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The second request's Content-Length of 2 covers just "hi"; the GET right behind it must be
  // taken as the start of the third request.
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().body, "hi");
  EXPECT_EQ(c.Read().status, 404);
  // 200 requests from the loop and 3 pipelined ones make 203 lines, so the 404 is logged too.
  EXPECT_EQ(Log().size(), 203u);
}

TEST_F(ServerTest, AnswerFraming) {
  Start();
  Client c(server_->Port());
  Answer a = c.Do("GET", "/fast");
  // {"fast":true} is 13 bytes long.
  EXPECT_EQ(a.Header("Content-Length"), "13");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_FALSE(a.Header("Date").empty());
  a = c.Do("OPTIONS", "/fast");
  EXPECT_EQ(a.status, 204);
  // A 204 has no body, and the server leaves the length out rather than sending 0.
  EXPECT_EQ(a.Header("Content-Length"), "");
  a = c.Do("HEAD", "/fast");  // no HEAD route: 405 without a body
  EXPECT_EQ(a.status, 405);
  // Had the server written a body after the HEAD answer, those bytes would now stand in front of
  // this status line and the read would fail.
  EXPECT_EQ(c.Do("GET", "/fast").status, 200);  // the connection is still in step

  // HTTP/1.0 closes unless asked to keep alive.
  Client old(server_->Port());
  ASSERT_TRUE(old.Send("GET /fast HTTP/1.0\r\n\r\n"));
  a = old.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Connection"), "close");
  // Closed also needs the client's buffer to be empty, so this shows that nothing followed the
  // answer.
  EXPECT_TRUE(old.Closed());

  Client closing(server_->Port());
  a = closing.Do("GET", "/fast", {{"Connection", "close"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(closing.Closed());
}

TEST_F(ServerTest, PeerAddressAndForwardedFor) {
  Start();
  Client c(server_->Port());
  EXPECT_EQ(c.Do("GET", "/peer").body, "127.0.0.1");
  // The first entry of the list wins over the socket's own address, which the request before it
  // got.
  EXPECT_EQ(c.Do("GET", "/peer", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}).body, "1.2.3.4");
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  Start();
  Client slow(server_->Port());
  ASSERT_TRUE(slow.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the fast requests could be answered before /held occupies a worker, and the
  // test would show nothing.
  started_.get_future().wait();
  // While /held runs, other connections are served.
  for (int i = 0; i < 5; ++i) {
    Client fast(server_->Port());
    EXPECT_EQ(fast.Do("GET", "/fast").status, 200);
  }
  gate_.Open();
  Answer a = slow.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "held done");
}

TEST_F(ServerTest, BodyLimitAnswers413ThroughTheMiddleware) {
  Start();
  Client c(server_->Port());
  // 2000 bytes are over the limit of 1024. The CORS header on the answer shows that the refusal
  // passes through the root middleware instead of being written by the network side alone.
  Answer a = c.Do("POST", "/mirror", {}, std::string(2000, 'x'));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"message":"Request Entity Too Large"})");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.Header("Connection"), "close");
  // A body at the limit passes.
  Client d(server_->Port());
  EXPECT_EQ(d.Do("POST", "/mirror", {}, std::string(1024, 'y')).status, 200);
  // Chunked beyond the limit.
  Client e(server_->Port());
  // 320 in hexadecimal is 800, so each chunk alone is under 1024 and only their sum of 1600 goes
  // over. The server has to count across chunks, as no Content-Length announces the total.
  std::string chunk(800, 'z');
  ASSERT_TRUE(e.Send("POST /mirror HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n320\r\n" + chunk + "\r\n320\r\n" +
                     chunk + "\r\n0\r\n\r\n"));
  EXPECT_EQ(e.Read().status, 413);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // The first line belongs to the 2000-byte request; the refusal is logged like an ordinary
  // answer.
  EXPECT_NE(log.front().find(" POST 413 /mirror "), std::string::npos) << log.front();
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  Client c(server_->Port());
  // Only the headers go out. A server that waited for the body without the interim answer would
  // leave Read to time out with status 0.
  ASSERT_TRUE(c.Send("POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  Answer interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("hello"));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  Start();
  // In turn: a request line without its parts, a length that is no number, and a chunk size that
  // is not hexadecimal. After such input the start of the next request can't be found, so a 400 is
  // followed by a close.
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* b : bad) {
    Client c(server_->Port());
    ASSERT_TRUE(c.Send(b));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 400) << b;
    EXPECT_TRUE(c.Closed()) << b;
  }
  Client big(server_->Port());
  // 70 KiB is 71680 bytes, above the default header limit of 65536.
  ASSERT_TRUE(big.Send("GET /fast HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
  EXPECT_EQ(big.Read().status, 431);
  // A client that connects and leaves, and one that stops mid-header.
  { Client gone(server_->Port()); }
  {
    Client half(server_->Port());
    // The header never ends, and the client's destructor closes the socket at the end of this
    // block. The request below then shows that the server still serves new connections.
    half.Send("GET /fa");
  }
  Client c(server_->Port());
  EXPECT_EQ(c.Do("GET", "/fast").status, 200);
}

TEST_F(ServerTest, ShutdownWithNothingRunningClosesIdleConnections) {
  Start();
  Client idle(server_->Port());
  ASSERT_EQ(idle.Do("GET", "/fast").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(5s));
  // An idle keep-alive connection must not use up the deadline: a return well before the 5 seconds
  // shows that it was closed actively.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(idle.Closed());
  Client late(server_->Port(), 1000);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownLetsARunningRequestFinish) {
  Start();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  started_.get_future().wait();
  // Shutdown blocks until /held is done, and this thread has to open the gate, so the call needs a
  // thread of its own.
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  // Not accepting any more while the request runs.
  std::this_thread::sleep_for(100ms);
  Client late(server_->Port(), 1000);
  // Two outcomes pass: the connection is refused, or it is made but gets no answer within a
  // second, which Do reports as status 0.
  EXPECT_FALSE(late.connected() && late.Do("GET", "/fast").status != 0);
  gate_.Open();
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "held done");
  // An empty Error means the shutdown finished within its 10 seconds, after the held answer had
  // been delivered.
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ShutdownPastTheDeadlineFails) {
  Start();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  started_.get_future().wait();
  // The gate is still closed, so the request can't finish within 200 ms and the deadline is
  // certain to pass.
  Error err = server_->Shutdown(200ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  gate_.Open();  // the destructor then waits for it
}

TEST(ServerListen, PortTakenIsReportedOnTheLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::InitLogger();
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });

  // This socket takes a port first. It is bound with port 0, and getsockname then tells which port
  // the system chose, so the server can be sent to the same one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  std::string out;
  Server s(ServerOptions{.out = [&](std::string_view l) { out += l; }});
  Error err = s.Start(address);
  ::close(fd);
  // The log callback refers to locals of this test, so it is removed before an assertion below can
  // return early.
  log::SetOutput(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_EQ(out, "");  // no start line
  // One failure gives exactly one log line, and it carries the same text as the returned error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" Start ▶ ERRO "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(err.Text()), std::string::npos) << lines[0];
}

TEST(ServerListen, BadAddresses) {
  log::SetOutput(nullptr);
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"3456", "listen tcp 3456: address 3456: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address http: invalid port"},
  };
  for (const auto& c : cases) {
    Server s;
    Error err = s.Start(c.address);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(ServerListen, AllInterfaces) {
  std::string out;
  // s is declared after out and so destroyed first, which keeps the string alive for as long as
  // the server can write to it.
  Server s(ServerOptions{.network_threads = 1, .worker_threads = 1, .out = [&](std::string_view l) { out += l; }});
  s.GET("/", [](Context& c) { return c.String(200, "hi"); });
  ASSERT_FALSE(s.Start(":0"));
  // Which form appears depends on whether the machine offers IPv6. rfind with position 0 tests for
  // a prefix, since the port behind it varies.
  EXPECT_TRUE(out.rfind("⇨ http server started on [::]:", 0) == 0 || out.rfind("⇨ http server started on 0.0.0.0:", 0) == 0)
      << out;
  // The client connects over IPv4, so a server bound to [::] must accept IPv4 connections as well.
  Client c(s.Port());
  EXPECT_EQ(c.Do("GET", "/").body, "hi");
}

}  // namespace
}  // namespace orbisca::routes::http
