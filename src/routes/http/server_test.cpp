// The server over real sockets on 127.0.0.1 with a free port.
#include "routes/http/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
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
  // The gate stays open once opened, so a later Wait returns at once and a second Open, such as
  // the one in TearDown, changes nothing.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both an Open that came before the Wait and a spurious wake-up; a bare
  // wait would hang on the first and return early on the second.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Builds a server with small limits and a few routes but leaves starting it to each test. mu_
// guards out_ and log_, which the server's callbacks append to. The /held route ties a test to a
// running handler: started_ tells the test that the handler was entered, and gate_ lets it return.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.network_threads = 2;
    opts.worker_threads = 4;
    // Small enough that a test can send a body exactly at the limit (1024 bytes) and one beyond it
    // (2000 bytes) cheaply.
    opts.body_limit = 1024;
    opts.out = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      out_ += l;
    };
    server_ = std::make_unique<Server>(opts);
    server_->Use(RequestLogger({.writer =
                                    [this](std::string_view l) {
                                      std::lock_guard lock(mu_);
                                      log_.emplace_back(l);
                                    },
                                .colour = RequestLogOptions::Colour::Never}));
    server_->Use(CORS());
    server_->GET("/fast", [](Context& c) { return c.JSON(200, R"({"fast":true})"); });
    server_->POST("/mirror", [](Context& c) { return c.String(200, c.Body()); });
    // Takes the default Runs::Worker, so blocking here occupies one of the four workers and no
    // network thread. The promise can be set only once, so a test may request /held once; a second
    // set_value would throw.
    server_->GET("/held", [this](Context& c) {
      started_.set_value();
      gate_.Wait();
      return c.String(200, "held done");
    });
    server_->GET("/peer", [](Context& c) { return c.String(200, c.RemoteIP()); });
  }
  // The gate has to open first, because the server's destructor waits for running handlers and a
  // held one would never return. Resetting the server here, not in the fixture's destructor,
  // matters too: members are destroyed in reverse order, so gate_, started_ and log_ would go
  // before server_ while a handler could still use them.
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }
  // The Error is true on failure, so ASSERT_FALSE means success. A failed ASSERT returns from this
  // helper only; the calling test goes on.
  void Start() {
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
    ASSERT_NE(server_->Port(), 0);
  }
  // Returns a copy taken under the lock, so the test can inspect it while the server keeps
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::string out_;
  std::vector<std::string> log_;
  // One-shot: a test waits on its future to know that /held is running before it takes the next
  // step.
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
    // Even rounds post a body that differs each time ("n0", "n2", ...), odd ones fetch a fixed
    // answer, so an answer left over from the round before would show up as a wrong body.
    Answer a = i % 2 ? c.Do("GET", "/fast") : c.Do("POST", "/mirror", {}, "n" + std::to_string(i));
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.body, i % 2 ? R"({"fast":true})" : "n" + std::to_string(i));
    // HTTP/1.1 keeps the connection by default, so no Connection header is expected while it stays
    // open.
    EXPECT_EQ(a.Header("Connection"), "");
  }
  // Pipelined: three requests in one write, three answers in order.
  ASSERT_TRUE(
      c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\nPOST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
             "hiGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().body, "hi");
  EXPECT_EQ(c.Read().status, 404);
  // 200 requests from the loop plus the 3 pipelined ones. The 404 counts as well, since root
  // middleware runs for unrouted requests too.
  EXPECT_EQ(Log().size(), 203u);
}

TEST_F(ServerTest, AnswerFraming) {
  Start();
  Client c(server_->Port());
  Answer a = c.Do("GET", "/fast");
  // The length of {"fast":true}: 2 braces, 6 for the quoted name, 1 colon and 4 for true.
  EXPECT_EQ(a.Header("Content-Length"), "13");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_FALSE(a.Header("Date").empty());
  a = c.Do("OPTIONS", "/fast");
  EXPECT_EQ(a.status, 204);
  // A 204 has no body, so it must not announce a length either.
  EXPECT_EQ(a.Header("Content-Length"), "");
  a = c.Do("HEAD", "/fast");  // no HEAD route: 405 without a body
  EXPECT_EQ(a.status, 405);
  // Had the HEAD answer carried a body, its bytes would still be in the stream and would be read
  // here as the start of this answer.
  EXPECT_EQ(c.Do("GET", "/fast").status, 200);  // the connection is still in step

  // HTTP/1.0 closes unless asked to keep alive.
  Client old(server_->Port());
  ASSERT_TRUE(old.Send("GET /fast HTTP/1.0\r\n\r\n"));
  a = old.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Connection"), "close");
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
  // With several addresses in the header, the leftmost one is taken as the client, ahead of the
  // socket's peer address.
  EXPECT_EQ(c.Do("GET", "/peer", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}).body, "1.2.3.4");
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  Start();
  Client slow(server_->Port());
  ASSERT_TRUE(slow.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the fast requests could be answered before /held has begun, and the test
  // would prove nothing.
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

// One network thread: a route that may wait runs on a worker, so requests of routes
// that run inline are answered meanwhile; with every_route_waits an inline route waits
// on a worker too.
TEST(ServerInline, AWaitingRouteDoesNotHoldUpTheNetworkThread) {
  // The first pass holds a Worker route, the second an Inline one that the option must move to a
  // worker. In the second pass the held handler takes one of the two workers, and the other has to
  // serve all the requests made meanwhile.
  for (bool every_route_waits : {false, true}) {
    SCOPED_TRACE(every_route_waits ? "every route waits" : "inline routes");
    ServerOptions opts;
    opts.network_threads = 1;
    opts.worker_threads = 2;
    opts.every_route_waits = every_route_waits;
    opts.out = [](std::string_view) {};
    Server server(opts);
    std::promise<void> started;
    Gate gate;
    // Captures started and gate by reference. Both are declared after server and so destroyed
    // before it, which is why the Shutdown at the end of the pass has to see this handler
    // finished.
    auto held = [&](Context& c) {
      started.set_value();
      gate.Wait();
      return c.String(200, "held done");
    };
    // Held on a worker, or (every_route_waits) an inline route held there as well.
    server.GET("/held", held, every_route_waits ? Runs::Inline : Runs::Worker);
    server.GET("/inline", [](Context& c) { return c.String(200, "inline"); }, Runs::Inline);
    server.POST("/worker", [](Context& c) { return c.String(200, c.Body()); });
    ASSERT_FALSE(server.Start("127.0.0.1:0"));

    Client slow(server.Port());
    // The held request, then one pipelined behind it on the same connection.
    ASSERT_TRUE(slow.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\nGET /inline HTTP/1.1\r\nHost: x\r\n\r\n"));
    started.get_future().wait();
    Client fast(server.Port());
    auto begun = std::chrono::steady_clock::now();
    // There is only one network thread, so if /held were blocking it, none of these three requests
    // would be answered before the gate opens.
    EXPECT_EQ(fast.Do("GET", "/inline").body, "inline");
    EXPECT_EQ(fast.Do("GET", "/missing").status, 404);
    EXPECT_EQ(fast.Do("POST", "/worker", {}, "w").body, "w");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    gate.Open();
    EXPECT_EQ(slow.Read().body, "held done");
    // This request needs no waiting itself, yet its answer must not overtake the held one:
    // HTTP/1.1 matches pipelined answers to requests by order alone.
    EXPECT_EQ(slow.Read().body, "inline");  // in order, after the held one
    EXPECT_FALSE(server.Shutdown(5s));
  }
}

TEST_F(ServerTest, BodyLimitAnswers413ThroughTheMiddleware) {
  Start();
  Client c(server_->Port());
  Answer a = c.Do("POST", "/mirror", {}, std::string(2000, 'x'));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"message":"Request Entity Too Large"})");
  // The header comes from the CORS middleware, which shows that the 413 passed through the root
  // chain and was not written straight to the socket.
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.Header("Connection"), "close");
  // A body at the limit passes.
  Client d(server_->Port());
  EXPECT_EQ(d.Do("POST", "/mirror", {}, std::string(1024, 'y')).status, 200);
  // Chunked beyond the limit.
  Client e(server_->Port());
  // 800 is 320 in hexadecimal, the chunk size sent below. Each chunk alone is under the 1024-byte
  // limit, but together they make 1600, so the limit must apply to the running total; no
  // Content-Length announces it beforehand.
  std::string chunk(800, 'z');
  ASSERT_TRUE(e.Send("POST /mirror HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n320\r\n" + chunk +
                     "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n"));
  EXPECT_EQ(e.Read().status, 413);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // The front entry belongs to the first request, the 2000-byte body, so a refused body is logged
  // like any other request.
  EXPECT_NE(log.front().find(" POST 413 /mirror "), std::string::npos) << log.front();
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  Client c(server_->Port());
  // Only the header is sent. The body is held back until the interim answer arrives, so a server
  // that waited for the body first would stall here.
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
  // In turn: a request line without target and version, a Content-Length that is no number, and a
  // chunk size that is not hexadecimal. The last fails only after a valid header, while the body
  // is being read.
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
    // After a framing error the start of the next request can't be found, so the connection can't
    // be reused.
    EXPECT_TRUE(c.Closed()) << b;
  }
  Client big(server_->Port());
  // 70 KiB is over the default header_limit of 64 KiB, which this fixture leaves unchanged.
  ASSERT_TRUE(big.Send("GET /fast HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
  EXPECT_EQ(big.Read().status, 431);
  // A client that connects and leaves, and one that stops mid-header.
  { Client gone(server_->Port()); }
  {
    Client half(server_->Port());
    // Client goes out of scope right after this, so the server sees the connection end in the
    // middle of a request line.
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
  // Being well under the 5 s deadline, and under the default idle time-out of 30 s, shows that the
  // shutdown itself closed the idle connection.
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
  // Shutdown blocks until the held request is done, so it runs on another thread while this one
  // checks the server and then opens the gate.
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  // Not accepting any more while the request runs.
  std::this_thread::sleep_for(100ms);
  Client late(server_->Port(), 1000);
  // Either outcome is accepted: the connection is refused, or it is made but never answered
  // (status 0). Only a real answer fails the test.
  EXPECT_FALSE(late.connected() && late.Do("GET", "/fast").status != 0);
  gate_.Open();
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "held done");
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ShutdownPastTheDeadlineFails) {
  Start();
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  started_.get_future().wait();
  // The handler is still held, so the 200 ms must run out and the call must report the open
  // connection.
  Error err = server_->Shutdown(200ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  gate_.Open();  // the destructor then waits for it
}

TEST_F(ServerTest, ShutdownClosesHalfSentRequestsAtOnce) {
  Start();
  Client running(server_->Port());
  ASSERT_TRUE(running.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  started_.get_future().wait();
  // One connection in each state before a handler runs: nothing sent, a header cut short, and a
  // body with 4 of its 100 bytes.
  Client silent(server_->Port(), 1000), half_header(server_->Port(), 1000), half_body(server_->Port(), 1000);
  ASSERT_TRUE(half_header.Send("GET /fast HTTP/1.1\r\nHo"));
  ASSERT_TRUE(half_body.Send("POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nsome"));
  // Gives the server time to accept the three connections and read what was sent before the
  // shutdown begins.
  std::this_thread::sleep_for(100ms);
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  // Closed while the running request still holds the shutdown.
  for (Client* c : {&silent, &half_header, &half_body}) EXPECT_TRUE(c->Closed());
  // The shutdown is still pending on /held, so the three connections were closed ahead of its end
  // and not as part of it.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  gate_.Open();
  EXPECT_EQ(running.Read().body, "held done");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(done.get());
  // Measured from the last answer: the shutdown must notice the final connection ending and not
  // sleep towards its 10 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A raw connection that can trickle bytes while it waits for the server to close it.
class Trickler {
 public:
  explicit Trickler(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Trickler() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL is needed because writing to a connection the server has closed would otherwise
  // raise SIGPIPE and end the test process. The result is dropped; ClosedAfter learns of the close
  // from recv.
  void Send(std::string_view b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }

  // How long until the server closed the connection (answers read and dropped), sending
  // `piece` every `every` meanwhile; none within `limit`.
  std::optional<std::chrono::milliseconds> ClosedAfter(std::string_view piece, std::chrono::milliseconds every,
                                                       std::chrono::milliseconds limit = 3s) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < limit) {
      if (!piece.empty()) Send(piece);
      pollfd p{fd_, POLLIN, 0};
      // The poll is also the pause between two pieces: it returns after `every`, or sooner when an
      // answer or the close arrives.
      if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value an error such as a reset, which a peer can
        // cause by closing with unread bytes pending. Both count as closed.
        if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sets all four time limits to the same short kLimit, so a test can check any of them against one
// number. The server is already started when a test body begins.
class TimeoutTest : public ::testing::Test {
 protected:
  static constexpr auto kLimit = 300ms;
  void SetUp() override {
    ServerOptions opts;
    opts.network_threads = 2;
    opts.worker_threads = 2;
    opts.header_timeout = opts.idle_timeout = opts.body_timeout = opts.write_timeout = kLimit;
    opts.min_rate = 1024;
    opts.out = [](std::string_view) {};
    server_ = std::make_unique<Server>(opts);
    server_->GET("/fast", [](Context& c) { return c.String(200, "fast"); });
    server_->POST("/mirror", [](Context& c) { return c.String(200, c.Body()); });
    // 64 MiB, far more than the socket buffers are expected to hold, so the answer can't be
    // written out unless the client reads.
    server_->GET("/big", [](Context& c) { return c.String(200, std::string(64 << 20, 'b')); });
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
  }
  std::unique_ptr<Server> server_;
};

TEST_F(TimeoutTest, StalledAndTrickledConnectionsAreClosed) {
  // Each row breaks one rule. The header sent bytewise shows that header_timeout covers the whole
  // header and is not renewed by each byte. The last two bodies never pause for 300 ms but are too
  // slow: 1 byte every 50 ms is 20 bytes/s, and 50 bytes every 100 ms is 500 bytes/s, both under
  // min_rate's 1024.
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string piece;  // then again and again
    std::chrono::milliseconds every;
  } cases[] = {
      {"silent", "", "", 50ms},
      {"half a header", "GET /fast HTTP/1.1\r\nHo", "", 50ms},
      {"header a byte at a time", "GET /fast HTTP/1.1\r\n", "X", 50ms},
      {"kept alive after an answer", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "", 50ms},
      {"stalled body", "POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome", "", 50ms},
      {"body a byte at a time", "POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "x", 50ms},
      {"body below the minimum rate", "POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       std::string(50, 'x'), 100ms},
  };
  std::vector<std::future<std::optional<std::chrono::milliseconds>>> closed;
  std::vector<std::unique_ptr<Trickler>> conns;
  for (const auto& c : cases) {
    // Held by unique_ptr so that t stays valid for the thread using it when the vector grows and
    // moves its elements.
    Trickler* t = conns.emplace_back(std::make_unique<Trickler>(server_->Port())).get();
    ASSERT_TRUE(t->connected());
    t->Send(c.first);
    // All cases wait side by side, so the test takes about as long as the slowest one. ClosedAfter
    // starts its clock on its own thread, after the first bytes went out.
    closed.push_back(std::async(std::launch::async, [t, &c] { return t->ClosedAfter(c.piece, c.every); }));
  }
  for (size_t i = 0; i < closed.size(); ++i) {
    auto after = closed[i].get();
    ASSERT_TRUE(after) << cases[i].name;
    // The server's clock starts a little before the test's, so a correct close may look early; 50
    // ms of slack makes the lower bound 250 ms. The bound catches a server that closes at once.
    EXPECT_GE(*after, kLimit - 50ms) << cases[i].name;
    EXPECT_LT(*after, 2s) << cases[i].name;
  }
}

TEST_F(TimeoutTest, SlowButSteadyBodyIsNotCut) {
  // 20 KiB at 10 KiB/s: seven times the pause limit in all, never a pause near it.
  Trickler t(server_->Port());
  std::string body;
  // 1023 letters and a newline make 1024 bytes, with another letter in each piece, so a lost or
  // swapped piece shows in the echoed body.
  for (int i = 0; i < 20; ++i) body += std::string(1023, static_cast<char>('a' + i)) + "\n";
  t.Send("POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  // One 1 KiB piece every 100 ms: each pause is a third of body_timeout, and the average is about
  // ten times min_rate.
  for (size_t at = 0; at < body.size(); at += 1024) {
    std::this_thread::sleep_for(100ms);
    t.Send(std::string_view(body).substr(at, 1024));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 5 * kLimit);
  std::string got;
  pollfd p{t.fd(), POLLIN, 0};
  char buf[8192];
  // Reads until the header's end plus 4 bytes for the blank line plus the whole body have arrived.
  // The first test must come first: with npos the sum in the second would wrap round.
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + body.size()) {
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(t.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body);
}

TEST_F(TimeoutTest, ClientThatStopsReadingIsCut) {
  Trickler t(server_->Port());
  int small = 4096;
  // Shrinks the receive buffer before the request is sent, so that little of the answer fits on
  // the client's side and the server's writes soon stall.
  setsockopt(t.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  t.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Five times write_timeout, so the cut should be long past when the shutdown gets its mere 100
  // ms.
  std::this_thread::sleep_for(1500ms);  // the answer stalls in the socket buffers
  // The connection is gone: nothing is left for the shutdown to wait for.
  EXPECT_FALSE(server_->Shutdown(100ms));
}

TEST(ServerCap, NewConnectionsTakeTheRoomOfIdleOnesAndSpareRunningRequests) {
  // gate and started are declared before the server and so outlive it, since its destructor may
  // still wait for the handler that uses them.
  Gate gate;
  std::promise<void> started;
  Server s(
      ServerOptions{.network_threads = 1, .worker_threads = 2, .max_connections = 3, .out = [](std::string_view) {}});
  s.GET("/fast", [](Context& c) { return c.String(200, "fast"); });
  s.GET("/held", [&](Context& c) {
    started.set_value();
    gate.Wait();
    return c.String(200, "held done");
  });
  ASSERT_FALSE(s.Start("127.0.0.1:0"));
  // Exactly max_connections clients, so the next one has to displace one of them.
  Client half(s.Port(), 1000), idle(s.Port(), 1000), running(s.Port());
  ASSERT_TRUE(half.Send("GET /fast HTTP/1.1\r\nHo"));
  ASSERT_EQ(idle.Do("GET", "/fast").status, 200);
  ASSERT_TRUE(running.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  // From here the three are in different states: half a header, idle after an answer, and inside a
  // handler.
  started.get_future().wait();

  // At the cap: the idle one goes first, though the half header is older.
  Client fresh(s.Port());
  EXPECT_EQ(fresh.Do("GET", "/fast").body, "fast");
  EXPECT_TRUE(idle.Closed());
  EXPECT_FALSE(half.Closed());  // the 1 s read time-out passes with the connection open
  gate.Open();
  // The connection with a running handler was never a candidate for closing and still gets its
  // answer.
  EXPECT_EQ(running.Read().body, "held done");
  EXPECT_FALSE(s.Shutdown(5s));
}

// Leaves this process exactly `free` more descriptors, until destroyed: the gaps below the
// highest one in use are filled, the soft limit set just above it.
class DescriptorSqueeze {
 public:
  // Example: with 12 as the highest descriptor and `free` 8, the gaps up to 12 are plugged and the
  // limit becomes 21, which leaves numbers 13 to 20. The listing may include the descriptor
  // opendir itself uses; that one is closed afterwards, and the loop below plugs its gap as well.
  explicit DescriptorSqueeze(int free) {
    int high = -1;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') high = std::max(high, std::atoi(e->d_name));
    }
    ::closedir(d);
    for (;;) {
      // open returns the lowest free number, so the gaps fill from below, and the first number
      // above `high` means none is left. That one is closed again because it belongs to the free
      // ones.
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || fd > high) {
        if (fd >= 0) ::close(fd);
        break;
      }
      plugs_.push_back(fd);
    }
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    // The soft limit is one more than the highest number that may be handed out, hence the + 1.
    low.rlim_cur = static_cast<rlim_t>(high + 1 + free);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorSqueeze() {
    // The limit is restored before the plugs are closed, so the process has its full allowance
    // again from the first step.
    setrlimit(RLIMIT_NOFILE, &old_);
    for (int fd : plugs_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  std::vector<int> plugs_;
  bool ok_ = false;
};

TEST(ServerCap, RunningOutOfDescriptorsIsLoggedOnceAndAcceptingGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetFrameworkOutput(
      [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      },
      false);
  // Removes the callback on every way out, a failed ASSERT included, since it refers to the local
  // mu and lines. Being declared before the server, it runs after the server's threads have ended.
  struct Restore {
    ~Restore() { log::SetFrameworkOutput(nullptr, false); }
  } restore;
  // A cap far above the limit, so that accept itself runs out.
  Server s(ServerOptions{
      .network_threads = 1, .worker_threads = 1, .max_connections = 100000, .out = [](std::string_view) {}});
  s.GET("/fast", [](Context& c) { return c.String(200, "fast"); });
  ASSERT_FALSE(s.Start("127.0.0.1:0"));
  // UBSan opens a pipe the first time it checks a type: a log line and an exchange before
  // the squeeze let it see the types of the paths under test.
  FRAMEWORK_LOG_ERROR("before");
  { EXPECT_EQ(Client(s.Port()).Do("GET", "/fast").status, 200); }
  // Lets the server notice that the warm-up client has left and release its descriptor, which
  // would otherwise count as in use when the squeeze measures.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    // Drops the line logged as a warm-up, so the count at the end covers only what happens under
    // the squeeze.
    lines.clear();
  }

  // The client sockets exist before the limit comes down; connecting takes no descriptor.
  std::vector<int> hostile(40);
  for (int& fd : hostile) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int normal = ::socket(AF_INET, SOCK_STREAM, 0);
  DescriptorSqueeze squeeze(8);  // room for 8 accepted sockets
  ASSERT_TRUE(squeeze.ok());

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // These succeed even for sockets the server can't accept: the kernel completes the handshake and
  // queues the connection on the listening socket.
  for (int fd : hostile) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Time for the server to accept the 8 it has room for and to run into the limit with the other
  // 32 still queued.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::connect(normal, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(normal, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  pollfd p{normal, POLLIN, 0};
  char buf[1024];
  while (got.find("fast") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(normal, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The hostile connections send nothing, and the default header_timeout would hold their places
  // for 10 s. An answer within 2 s means that room was made without waiting for it.
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(s.Shutdown(5s));
  for (int fd : hostile) ::close(fd);
  ::close(normal);
  std::lock_guard lock(mu);
  // Many accepts may fail during the squeeze, yet the shortage must give one line and not one for
  // each attempt.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("accept: Too many open files"), std::string::npos) << lines[0];
}

TEST(ServerListen, PortTakenIsReportedOnTheLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::InitLogger();
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });

  // Binds with the port left at 0, so the kernel picks a free one, and getsockname then reads it
  // back. Listening on it makes the server's own bind to the same address fail.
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
  // The callback refers to the local mu and lines, so it is taken away before they go out of scope
  // and before a later ASSERT can end the test.
  log::SetOutput(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_EQ(out, "");  // no start line
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" Start ▶ ERRO "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(err.Text()), std::string::npos) << lines[0];
}

TEST(ServerListen, BadAddresses) {
  log::SetOutput(nullptr);
  // In turn: no colon at all, a port above 65535, and a service name, which is refused and not
  // looked up. The text quotes the whole string when the port is missing, but only the port part
  // when that is invalid.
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
  Server s(ServerOptions{.network_threads = 1, .worker_threads = 1, .out = [&](std::string_view l) { out += l; }});
  s.GET("/", [](Context& c) { return c.String(200, "hi"); });
  ASSERT_FALSE(s.Start(":0"));
  // Which of the two appears depends on whether the machine offers IPv6; either one means every
  // interface.
  EXPECT_TRUE(out.rfind("⇨ http server started on [::]:", 0) == 0 ||
              out.rfind("⇨ http server started on 0.0.0.0:", 0) == 0)
      << out;
  Client c(s.Port());
  EXPECT_EQ(c.Do("GET", "/").body, "hi");
}

}  // namespace
}  // namespace orbisca::routes::http
