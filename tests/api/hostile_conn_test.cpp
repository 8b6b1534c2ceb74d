// Hostile connections against the real binary: at a descriptor limit of 1024, 2,000
// connections that stay idle, stop in the middle of a header or trickle a body must not
// lock a normal client out or flood the log, and an interrupt must not wait for them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/http_client.h"

namespace orbisca::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHostile = 2000;
constexpr long kServerLimit = 1024;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Room for the hostile sockets in this process: the soft limit raised towards the hard one.
bool RaiseOwnLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

enum class Kind { Idle, HalfHeader, SlowBody };

// Connections that each hold a server descriptor without ever finishing a request.
class Hostile {
 public:
  ~Hostile() {
    for (int fd : fds_) ::close(fd);
  }

  bool Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect(port);
      if (fd < 0) return false;
      fds_.push_back(fd);
      kinds_.push_back(static_cast<Kind>(i % 3));
    }
    // Sent once each is connected; a socket still connecting just stays idle.
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (kinds_[i] == Kind::HalfHeader) Send(fds_[i], "GET /api/v1/swagger/doc.json HTTP/1.1\r\nHost: x\r\nX-Pad: ");
      if (kinds_[i] == Kind::SlowBody)
        Send(fds_[i],
             "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000\r\n\r\n{\"username\":\"");
    }
    return true;
  }

  // One more byte on every slow body.
  void Trickle() {
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (kinds_[i] == Kind::SlowBody) Send(fds_[i], "a");
    }
  }

  static int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void Send(int fd, std::string_view bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  std::vector<int> fds_;
  std::vector<Kind> kinds_;
};

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sends SIGINT and returns how long the process took to exit; *status is its wait status.
Clock::duration Interrupt(Server& s, int* status) {
  auto t0 = Clock::now();
  *status = s.Interrupt(std::chrono::seconds(20));
  return Clock::now() - t0;
}

TEST(HostileConnections, NormalClientIsServedAtTheDescriptorLimit) {
  if (!RaiseOwnLimit(kHostile + 512)) GTEST_SKIP() << "the hard descriptor limit is below " << kHostile + 512;
  ServerOptions opts;
  opts.nofile = kServerLimit;
  Server s(opts);

  Hostile hostile;
  ASSERT_TRUE(hostile.Open(s.port(), kHostile));
  // Let the server take them all in, the slow bodies still trickling.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    hostile.Trickle();
  }

  Clock::duration worst{};
  for (int i = 0; i < 5; ++i) {
    HttpClient c(s.port(), 5s);
    auto t0 = Clock::now();
    Reply r = c.Send("GET", "/api/v1/swagger/doc.json");
    auto took = Clock::now() - t0;
    worst = std::max(worst, took);
    std::printf("normal client under %d hostile connections: %s in %.1f ms\n", kHostile,
                r.answered ? ("status " + std::to_string(r.status)).c_str() : "no answer", Ms(took));
    EXPECT_TRUE(r.complete) << r.error;
    EXPECT_EQ(r.status, 200);
    hostile.Trickle();
  }
  EXPECT_LT(worst, 1s);

  // The framework's own log lines go to standard output, the application log to standard error.
  size_t accept_lines = CountLines(s.Stdout() + s.Stderr(), "accept: ");
  std::printf("accept error lines on the log: %zu\n", accept_lines);
  EXPECT_LE(accept_lines, 1u);

  // The interrupt with all of them still open, and one more stopped in its header.
  int half = Hostile::Connect(s.port());
  ASSERT_GE(half, 0);
  std::this_thread::sleep_for(50ms);
  Hostile::Send(half, "GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  int st = 0;
  auto took = Interrupt(s, &st);
  ::close(half);
  std::printf("shutdown under %d hostile connections: %.1f ms\n", kHostile, Ms(took));
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << s.Stdout();
  EXPECT_LT(took, 3s);
}

TEST(HostileConnections, InterruptDoesNotWaitForHalfSentRequests) {
  Server s;
  // A request stopped in its header, one stopped in its body, one kept alive after an
  // answer and one that never sent a byte.
  int half_header = Hostile::Connect(s.port());
  int half_body = Hostile::Connect(s.port());
  int silent = Hostile::Connect(s.port());
  ASSERT_GE(half_header, 0);
  ASSERT_GE(half_body, 0);
  ASSERT_GE(silent, 0);
  HttpClient kept(s.port());
  ASSERT_EQ(kept.Send("GET", "/api/v1/swagger/doc.json").status, 200);
  std::this_thread::sleep_for(50ms);
  Hostile::Send(half_header, "GET /api/v1/swagger/doc.json HTTP/1.1\r\nHost: x\r\nX-Pa");
  Hostile::Send(half_body, "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"user");
  std::this_thread::sleep_for(300ms);

  int st = 0;
  auto took = Interrupt(s, &st);
  std::printf("shutdown with half-sent requests open: %.1f ms\n", Ms(took));
  for (int fd : {half_header, half_body, silent}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << s.Stdout();
  EXPECT_EQ(s.Stdout().find("context deadline exceeded"), std::string::npos) << s.Stdout();
  EXPECT_LT(took, 3s);
}

TEST(HostileConnections, KeepAliveTimeoutIsASetting) {
  Server s(std::map<std::string, std::string>{{"ORBISCA_SERVICE_KEEPALIVETIMEOUT", "1"}});
  int fd = Hostile::Connect(s.port());
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Hostile::Send(fd, "GET /api/v1/swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read the answer and on until the server closes the kept-alive connection.
  std::optional<Clock::time_point> answered;
  std::optional<Clock::duration> idle;
  p = {fd, POLLIN, 0};
  char buf[16384];
  while (!idle && ::poll(&p, 1, 5000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && !answered) answered = Clock::now();
    if (n <= 0 && answered) idle = Clock::now() - *answered;
    if (n <= 0) break;
  }
  ::close(fd);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(idle) << "still open 5 s after the answer";
  EXPECT_GT(*idle, 700ms);
  EXPECT_LT(*idle, 3s);
}

}  // namespace
}  // namespace orbisca::testing
