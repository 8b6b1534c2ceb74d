// Account mails while the SMTP server stalls: the requests that hand mails over must
// answer as usual and in good time, whatever the mail worker is stuck on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mail/test_smtp_sink.h"
#include "support/api_fixture.h"
#include "support/http_client.h"

namespace orbisca::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes every connection, greets it, then reads and never answers.
class StallingSmtpServer {
 public:
  StallingSmtpServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingSmtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) close(fd);
    close(listen_);
  }
  int port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          const char greeting[] = "220 stall.test ESMTP\r\n";
          (void)!send(c, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
          clients_.push_back(c);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[1024];
        if (recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        }
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;  // touched by the thread only, then by the destructor after the join
  std::thread thread_;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// 20 reset requests at once against a queue of two while the server stalls: at most
// three mails find a place (one with the worker, two queued), the rest are dropped
// after the short hand-off wait, and every request answers as usual.
TEST(HostileMail, ResetRequestsAnswerPromptlyWhileTheSmtpServerStalls) {
  StallingSmtpServer smtp;
  Server s({{"ORBISCA_MAILER_HOST", "127.0.0.1"},
            {"ORBISCA_MAILER_PORT", std::to_string(smtp.port())},
            {"ORBISCA_MAILER_QUEUELENGTH", "2"}});
  SeedAccount(s.db_path(), "resetter");

  constexpr int kRequests = 20;
  std::vector<Reply> replies(kRequests);
  std::vector<double> seconds(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      HttpClient c(s.port(), 5s);  // well past the bound, yet short enough to end the test
      const auto t0 = Clock::now();
      replies[i] = c.Send("POST", "/api/v1/user/password/token", {"Content-Type: application/json"},
                          R"({"user_name":"resetter"})");
      seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i].error << replies[i].body;
    EXPECT_EQ(replies[i].body, R"({"message":"Token was sent."})") << i;
    EXPECT_LT(seconds[i], 2.0) << i;
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "reset request time with a stalled SMTP server, %d at once, queue length 2: "
      "min %.3f s, median %.3f s, max %.3f s\n",
      kRequests, sorted.front(), sorted[kRequests / 2], sorted.back());

  EXPECT_GE(smtp.connections(), 1);  // the worker is stuck on the first mail
  std::string log;
  ASSERT_TRUE(mail::testing::Eventually(
      [&] {
        log = s.Stderr();
        return Count(log, "resetter@example.com") >= kRequests - 3;
      },
      5s))
      << log;
  EXPECT_GE(Count(log, "ERRO"), kRequests - 3) << log;
}

}  // namespace
}  // namespace orbisca::testing
