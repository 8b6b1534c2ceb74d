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

// Drives the mail worker against a live sink, and the queue and the daemon's start by themselves,
// checking what reached the server, what was logged and how long calls took. Settings go in
// through environment variables, set before the code that reads them runs. Mails enter through a
// queue or SendMail and are handled on the worker's thread, so results are polled for before exact
// counts are checked. Where a test builds its own MailWorker, sink and queue are declared first,
// so that the worker is stopped and joined before they go. Daemon tests share one process-wide
// queue, which must be forgotten before a second start.
TEST_F(WorkerTest, KeepsTheConnectionAcrossMailsAndClosesItWhenIdle) {
  SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", "2");  // seconds
  SmtpSink sink;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  q->Push(Mail("a@example.com"));
  ASSERT_TRUE(sink.WaitForMails(1));
  std::this_thread::sleep_for(1s);  // well inside the idle time
  q->Push(Mail("b@example.com"));
  ASSERT_TRUE(sink.WaitForMails(2));
  EXPECT_EQ(sink.Connections(), 1);
  EXPECT_EQ(logs_.AppCount("Closed connection"), 0);

  // Nothing is pushed now, so the worker's wait runs out after 2 seconds and it closes the
  // connection, saying QUIT.
  ASSERT_TRUE(logs_.WaitForApp("Closed connection to mailserver"));
  EXPECT_EQ(sink.Count("QUIT"), 1);
  for (const auto& l : logs_.App()) {
    if (l.find("Closed connection") != std::string::npos) {
      EXPECT_NE(l.find("INFO"), std::string::npos) << l;
    }
  }
  // After the idle close the next mail must open a connection of its own, which brings the count
  // to 2.
  q->Push(Mail("c@example.com"));
  ASSERT_TRUE(sink.WaitForMails(3));
  EXPECT_EQ(sink.Connections(), 2);
  EXPECT_EQ(logs_.AppCount("ERRO"), 0);
}

TEST_F(WorkerTest, ServerGoneBeforeTheIdleCloseIsLogged) {
  SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", "500ms");
  // The server drops the connection after 0.05 seconds, long before the 500 ms idle time is up, so
  // the worker's Close meets a peer that is gone.
  SmtpSink sink({.drop_after_data = 0.05});
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  q->Push(Mail());
  ASSERT_TRUE(logs_.WaitForApp("Closed connection to mailserver"));
  auto lines = logs_.App();
  ASSERT_GE(lines.size(), 2u);
  // Run logs the close error directly before the "Closed connection" line, so the error is the
  // last line but one.
  const std::string& err = lines[lines.size() - 2];
  EXPECT_NE(err.find("Error closing the mail server connection: connection closed by the server\n"), std::string::npos)
      << err;
  // The message's own line feed ends the line: no empty line follows.
  EXPECT_EQ(err.find("\n\n"), std::string::npos);
}

TEST_F(WorkerTest, FailuresAreLoggedAndTheMailGivenUp) {
  SmtpSink sink;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(LocalSettings(sink), q);
  w.Start();
  // Three outcomes in one queue: refused by the server at RCPT, rejected while the envelope is
  // built, and delivered. A single worker takes them in order, so the arrival of the third shows
  // that the first two did not stop it.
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
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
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
  q->Push(Mail());
  ASSERT_TRUE(logs_.WaitForApp("Error during connect to smtp server: ", 2));
  // Exactly two error lines for two mails: each is tried once and not put back.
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
  // No accept is needed: the system completes connections in the listen backlog, so the client
  // connects and then waits for a greeting that never comes.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = ntohs(a.sin_port);
  s.connect_timeout = 1s;
  auto q = std::make_shared<MailQueue>(10);
  MailWorker w(s, q);
  w.Start();
  for (int i = 0; i < 3; ++i) q->Push(Mail());
  // All three are handed over while the worker still waits for the first greeting.
  EXPECT_EQ(logs_.AppCount("Error during connect"), 0);
  // The mails time out one after another, about 1 second each, so all three errors fit well into
  // the 20-second limit.
  ASSERT_TRUE(logs_.WaitForApp("Error during connect to smtp server: ", 3));
  close(fd);
}

TEST_F(WorkerTest, QueueIsFifoAndBoundedAndClosable) {
  MailQueue q(2);
  q.Push(Mail("1@example.com"));
  q.Push(Mail("2@example.com"));
  std::atomic<bool> third_in{false};
  // The third Push has to block on the full queue of 2, so it needs a thread of its own.
  std::thread t([&] {
    q.Push(Mail("3@example.com"));
    third_in = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_in);  // full: the hand-off waits
  for (const char* want : {"1@example.com", "2@example.com", "3@example.com"}) {
    // The first Pop makes room for the third mail. The 5-second limit covers the moment the
    // pushing thread needs to put it in.
    auto m = q.Pop(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->GetHeader("To"), want);
  }
  t.join();
  EXPECT_TRUE(third_in);
  EXPECT_FALSE(q.Pop(10ms));  // time passed, nothing came

  // Without a time limit only a mail or Close can end this Pop. Close may come before or after the
  // wait begins, and both must give an empty result.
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
  // Long enough for the thread to reach Push, which has no slot to use and must wait for a taker.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(q.Pop(5s));
  t.join();
  EXPECT_TRUE(returned);
}

// A bounded hand-off that finds no room gives up in time and leaves nothing
// behind; the next hand-offs work as before.
TEST_F(WorkerTest, BoundedPushGivesUpWithoutLeavingTheMailBehind) {
  // Capacity 0 is the direct hand-off, capacity 2 an ordinary buffer. The loops that fill and
  // drain do nothing for 0.
  for (size_t capacity : {0u, 2u}) {
    SCOPED_TRACE(capacity);
    MailQueue q(capacity);
    // A zero wait suffices while there is room.
    for (size_t i = 0; i < capacity; ++i) EXPECT_TRUE(q.Push(Mail(), 0ms));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Push(Mail("late@example.com"), 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(q.size(), capacity);
    for (size_t i = 0; i < capacity; ++i) EXPECT_TRUE(q.Pop(0ms));
    EXPECT_FALSE(q.Pop(10ms));  // the late mail is gone
    // With capacity 0 the Push below succeeds only because this thread takes the mail; with
    // capacity 2 it may return before the taker runs. A failed ASSERT leaves just the lambda, so
    // join is still reached.
    std::thread taker([&] {
      auto m = q.Pop(5s);
      ASSERT_TRUE(m);
      EXPECT_EQ(*m->GetHeader("To"), "next@example.com");
    });
    EXPECT_TRUE(q.Push(Mail("next@example.com"), 5s));
    taker.join();
  }
}

// With the worker stuck on a stalled server, a hand-off to a full queue (or, with
// length 0, to a worker that never comes) returns after the bounded wait and logs
// the mail it dropped.
TEST_F(WorkerTest, HandOffToAFullQueueReturnsInTimeAndLogsTheDrop) {
  for (int length : {0, 2}) {
    SCOPED_TRACE(length);
    {
      SmtpSink sink({.stall_at_mail = 1});
      SetEnv("ORBISCA_MAILER_HOST", "127.0.0.1");
      SetEnv("ORBISCA_MAILER_PORT", std::to_string(sink.port()));
      SetEnv("ORBISCA_MAILER_QUEUELENGTH", std::to_string(length));
      ASSERT_TRUE(StartMailDaemon().ok());
      Opts o;
      o.To = "first@example.com";
      SendMail(o);
      // Waits until the worker has taken the first mail and hangs on the server. Otherwise that
      // mail could still hold a slot and the counts below would be off by one.
      ASSERT_TRUE(Eventually([&] { return sink.Count("STALL") == 1; }));
      // Fills the queue exactly; these hand-offs find room and must return quickly. With length 0
      // there is nothing to fill.
      for (int i = 0; i < length; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        o.To = "queued" + std::to_string(i) + "@example.com";
        SendMail(o);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
      }
      for (int i = 0; i < 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The length is part of the address because logs_ keeps the lines of both rounds; with
        // equal addresses the second round would find two matches instead of one.
        o.To = "dropped" + std::to_string(length) + "-" + std::to_string(i) + "@example.com";
        SendMail(o);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, kHandOffWait);
        EXPECT_LT(took, kHandOffWait + 400ms);
        const std::string text =
            "Error when queueing mail to " + o.To + ": the mail queue is full, the mail is dropped";
        int found = 0;
        for (const auto& l : logs_.App()) {
          if (l.find(text) == std::string::npos) continue;
          ++found;
          EXPECT_NE(l.find("ERRO"), std::string::npos) << l;
        }
        EXPECT_EQ(found, 1) << text;
      }
      // The dropped mails left nothing behind: just the queued ones are still there.
      EXPECT_EQ(Queue()->size(), static_cast<size_t>(length));
    }
    // Comes after the sink's scope on purpose. Stopping joins the worker, which hangs on the
    // stalled server until the sink's end breaks the connection. Forgetting the queue also lets
    // the next round start the daemon with the other length, instead of being told that it is
    // already started.
    StopMailDaemonForTest();
  }
}

TEST_F(WorkerTest, QueueTimeoutCountsSecondsUnlessUnitsAreWritten) {
  EXPECT_EQ(QueueTimeout(), 30s);  // default
  // The first entry names the pair type and the others take it over. "45" has no unit letter and
  // counts as 45 seconds, while "1m30s" is a duration of 60 + 30 = 90 seconds.
  for (auto [text, want] :
       {std::pair{"45", std::chrono::nanoseconds(45s)}, {"2", 2s}, {"300ms", 300ms}, {"1m30s", 90s}, {"0", 0s}}) {
    SetEnv("ORBISCA_MAILER_QUEUETIMEOUT", text);
    EXPECT_EQ(QueueTimeout(), want) << text;
  }
}

TEST_F(WorkerTest, WithoutHostTheQueueExistsAndMailsAreDroppedAtOnce) {
  SetEnv("ORBISCA_MAILER_QUEUELENGTH", "7");
  ASSERT_TRUE(StartMailDaemon().ok());
  // StartMailDaemon creates the queue before it looks at the host, so the queue is there although
  // no worker was started.
  ASSERT_TRUE(Queue());
  EXPECT_EQ(Queue()->capacity(), 7u);
  EXPECT_EQ(logs_.AppCount("Mailer seems to be not configured! Please see the config docs for more details."), 1);
  EXPECT_NE(logs_.App().front().find("WARN"), std::string::npos);
  Opts o;
  o.To = "user@example.com";
  // 20 mails against a capacity of 7: if they were queued, the eighth would have to wait, as no
  // worker takes any.
  for (int i = 0; i < 20; ++i) SendMail(o);  // more than fit: none waits
  EXPECT_EQ(Queue()->size(), 0u);
  // The warning from the start remains the only line; the dropped mails log nothing.
  EXPECT_EQ(logs_.App().size(), 1u);
}

TEST_F(WorkerTest, NegativeQueueLengthIsRefused) {
  SetEnv("ORBISCA_MAILER_QUEUELENGTH", "-1");
  Error e = StartMailDaemon();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("mailer.queuelength"), std::string::npos) << e.Text();
  // The length is checked before the daemon's state is touched, so a refused start leaves no queue
  // behind.
  EXPECT_FALSE(Queue());
}

TEST_F(WorkerTest, DaemonSendsWithTheConfiguredServer) {
  SmtpSink sink;
  SetEnv("ORBISCA_MAILER_HOST", "127.0.0.1");
  SetEnv("ORBISCA_MAILER_PORT", std::to_string(sink.port()));
  // Written with a display name; the envelope sender checked below must be the bare address.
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
