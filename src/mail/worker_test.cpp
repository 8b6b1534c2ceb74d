// The mail worker, the queue and the daemon's start.
#include "mail/worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "mail/mail.h"
#include "mail/mail_test_fixture.h"
#include "mail/queue.h"

namespace orbisca::mail {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using WorkerTest = MailTest;

TEST_F(WorkerTest, KeepsTheConnectionAcrossMailsAndClosesItWhenIdle) {
  SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", "2");  // seconds
  SmtpSink sink;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  q->Push(Mail("a@example.com"));
  ASSERT_TRUE(sink.WaitForMails(1));
  // Half of the 2 seconds. A worker that closed the connection after each mail would show up as a
  // second connection below.
  std::this_thread::sleep_for(1s);  // well inside the idle time
  q->Push(Mail("b@example.com"));
  ASSERT_TRUE(sink.WaitForMails(2));
  EXPECT_EQ(sink.Connections(), 1);
  EXPECT_EQ(logs_.AppCount("Closed connection"), 0);

  ASSERT_TRUE(logs_.WaitForApp("Closed connection to mailserver"));
  // The idle close takes leave with QUIT, and does so once.
  EXPECT_EQ(sink.Count("QUIT"), 1);
  for (const auto& l : logs_.App()) {
    if (l.find("Closed connection") != std::string::npos) {
      EXPECT_NE(l.find("INFO"), std::string::npos) << l;
    }
  }
  // After the idle close a mail must open a connection again, which makes it the second one for
  // three mails.
  q->Push(Mail("c@example.com"));
  ASSERT_TRUE(sink.WaitForMails(3));
  EXPECT_EQ(sink.Connections(), 2);
  EXPECT_EQ(logs_.AppCount("ERRO"), 0);
}

TEST_F(WorkerTest, ServerGoneBeforeTheIdleCloseIsLogged) {
  SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", "500ms");
  // The server hangs up soon after the mail, long before the 500 ms of idle time are over, so the
  // worker's own close meets a connection that is already gone.
  SmtpSink sink({.drop_after_data = 0.05});
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  q->Push(Mail());
  ASSERT_TRUE(logs_.WaitForApp("Closed connection to mailserver"));
  auto lines = logs_.App();
  ASSERT_GE(lines.size(), 2u);
  // Run logs the failed close first and "Closed connection" right after it. The wait above ended
  // on the latter, so the error is the line before the last.
  const std::string& err = lines[lines.size() - 2];
  EXPECT_NE(err.find("Error closing the mail server connection: connection closed by the server\n"),
            std::string::npos)
      << err;
  // The message's own line feed ends the line: no empty line follows.
  EXPECT_EQ(err.find("\n\n"), std::string::npos);
}

TEST_F(WorkerTest, FailuresAreLoggedAndTheMailGivenUp) {
  SmtpSink sink;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  // Three outcomes in a row: the server refuses the first recipient, the second address fails
  // before anything is sent, and the third mail goes through. Its arrival shows that neither
  // failure stops the worker.
  q->Push(Mail("refused@example.com"));
  q->Push(Mail("not an address"));
  q->Push(Mail("ok@example.com"));
  ASSERT_TRUE(sink.WaitForMails(1));
  ASSERT_TRUE(logs_.WaitForApp("Error when sending mail: ", 2));
  EXPECT_EQ(logs_.AppCount("Error when sending mail: RCPT failed: 550"), 1);
  EXPECT_EQ(logs_.AppCount("Error when sending mail: mail: invalid address \"not an address\""), 1);
  EXPECT_EQ(sink.Mails()[0]["rcpt_tos"], nlohmann::json::array({"ok@example.com"}));
  EXPECT_EQ(sink.Count("MAIL"), 2);  // the unparsable address never reached the server
}

TEST_F(WorkerTest, FailedConnectGivesTheMailUpAndTheNextOneConnectsAnew) {
  // A port that refuses: bind one, then let it go.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one on bind and getsockname tells which. Once the
  // socket is closed nobody listens there and a connect is refused.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = ntohs(a.sin_port);
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(s, q);
  w.Start();
  q->Push(Mail());
  // The second mail must lead to an attempt of its own, hence two connect errors.
  q->Push(Mail());
  ASSERT_TRUE(logs_.WaitForApp("Error during connect to smtp server: ", 2));
  // Two errors in all: stopping or idling must not add one about closing a connection that never
  // opened.
  EXPECT_EQ(logs_.AppCount("ERRO"), 2);
}

// A server that takes the TCP connection but never greets: each mail holds the
// worker for the connect time-out, never the caller.
TEST_F(WorkerTest, UnansweringServerNeverBlocksTheCaller) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept. The system completes the connections from the backlog by itself, so
  // connecting succeeds and only the greeting stays out.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = ntohs(a.sin_port);
  // Short enough for three time-outs in a row, about 3 seconds, to fit into the 20 that WaitForApp
  // allows.
  s.connect_timeout = 1s;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(s, q);
  w.Start();
  // The queue has room for 10, so none of the three calls has to wait for space.
  for (int i = 0; i < 3; ++i) q->Push(Mail());
  // All three are handed over while the worker still waits for the first greeting.
  EXPECT_EQ(logs_.AppCount("Error during connect"), 0);
  ASSERT_TRUE(logs_.WaitForApp("Error during connect to smtp server: ", 3));
  close(fd);
}

TEST_F(WorkerTest, QueueIsFifoAndBoundedAndClosable) {
  MailQueue q(2);
  q.Push(Mail("1@example.com"));
  q.Push(Mail("2@example.com"));
  std::atomic<bool> third_in{false};
  std::thread t([&] {
    q.Push(Mail("3@example.com"));
    third_in = true;
  });
  // Gives the thread time to reach Push, which must then be stuck on the two mails already there.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_in);  // full: the hand-off waits
  for (const char* want : {"1@example.com", "2@example.com", "3@example.com"}) {
    // The first Pop makes room for the third mail. The limit of 5 seconds turns a lost hand-off
    // into a failed test instead of one that hangs.
    auto m = q.Pop(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->GetHeader("To"), want);
  }
  t.join();
  EXPECT_TRUE(third_in);
  EXPECT_FALSE(q.Pop(10ms));  // time passed, nothing came

  // Without a time limit and with an empty queue only Close can end this wait. It makes no
  // difference whether the thread has entered Pop by then: on a closed, empty queue Pop returns
  // nothing.
  std::thread waiter([&] { EXPECT_FALSE(q.Pop(std::nullopt)); });
  q.Close();
  waiter.join();
  q.Push(Mail());  // dropped, does not wait
  EXPECT_EQ(q.size(), 0u);
}

TEST_F(WorkerTest, QueueOfLengthZeroHandsOverDirectly) {
  MailQueue q(0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    q.Push(Mail());
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  // With no room to store a mail, Push may return only once a Pop has taken it.
  EXPECT_FALSE(returned);
  EXPECT_TRUE(q.Pop(5s));
  t.join();
  EXPECT_TRUE(returned);
}

TEST_F(WorkerTest, QueueTimeoutCountsSecondsUnlessUnitsAreWritten) {
  EXPECT_EQ(QueueTimeout(), 30s);  // default
  // A bare "45" means 45 seconds, while "1m30s" has units and stays 60 + 30 = 90 seconds. The
  // first element fixes the type of the list as pairs with nanoseconds, to which the other
  // durations convert.
  for (auto [text, want] : {std::pair{"45", std::chrono::nanoseconds(45s)}, {"2", 2s}, {"300ms", 300ms},
                            {"1m30s", 90s}, {"0", 0s}}) {
    SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", text);
    EXPECT_EQ(QueueTimeout(), want) << text;
  }
}

TEST_F(WorkerTest, WithoutHostTheQueueExistsAndMailsAreDroppedAtOnce) {
  SetEnv("ORBISCA_MAILER_QUEUELENGTH", "7");
  ASSERT_TRUE(StartMailDaemon().ok());
  ASSERT_TRUE(Queue());
  EXPECT_EQ(Queue()->capacity(), 7u);
  EXPECT_EQ(logs_.AppCount("Mailer seems to be not configured! Please see the config docs for more details."), 1);
  EXPECT_NE(logs_.App().front().find("WARN"), std::string::npos);
  Opts o;
  o.To = "user@example.com";
  // 20 mails against a capacity of 7: were they queued, the eighth would block for good, as no
  // worker takes any.
  for (int i = 0; i < 20; ++i) SendMail(o);  // more than fit: none waits
  EXPECT_EQ(Queue()->size(), 0u);
  // The only line is the warning from the start; dropping a mail logs nothing.
  EXPECT_EQ(logs_.App().size(), 1u);
}

TEST_F(WorkerTest, NegativeQueueLengthIsRefused) {
  SetEnv("ORBISCA_MAILER_QUEUELENGTH", "-1");
  Error e = StartMailDaemon();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("mailer.queuelength"), std::string::npos) << e.Text();
  // The length is checked before the queue is created, so a refused start leaves nothing behind.
  EXPECT_FALSE(Queue());
}

TEST_F(WorkerTest, DaemonSendsWithTheConfiguredServer) {
  SmtpSink sink;
  SetEnv("ORBISCA_MAILER_HOST", "127.0.0.1");
  SetEnv("ORBISCA_MAILER_PORT", std::to_string(sink.port()));
  // A display name with an address: the envelope sender checked below must be the bare address.
  SetEnv("ORBISCA_MAILER_FROMEMAIL", "Orbisca <noreply@tasks.example.com>");
  ASSERT_TRUE(StartMailDaemon().ok());
  EXPECT_EQ(Queue()->capacity(), 100u);  // default length
  Opts o;
  o.To = "user@example.com";
  o.Subject = "Hi";
  o.Message = "Hello";
  SendMail(o);
  ASSERT_TRUE(sink.WaitForMails(1));
  auto m = sink.Mails()[0];
  EXPECT_EQ(m["mail_from"], "noreply@tasks.example.com");
  EXPECT_EQ(logs_.AppCount("Mailer seems"), 0);
}

}  // namespace
}  // namespace orbisca::mail
