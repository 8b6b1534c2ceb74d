// The SMTP client against a real SMTP server on loopback.
#include "mail/smtp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "mail/mail_test_fixture.h"

namespace orbisca::mail {
namespace {

using namespace testing;
using SmtpTest = MailTest;

// A transcript line counts when the text after its first blank equals the given line exactly, so
// "AUTH PLAIN" does not match a line that goes on after it. A line without a blank is compared
// whole, because npos + 1 wraps to 0.
bool HasLine(const SmtpSink& sink, const std::string& line) {
  auto t = sink.Transcript();
  return std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.substr(l.find(' ') + 1) == line; });
}

// The fixture's Send gives an empty string for success, and otherwise the error text behind
// "connect: " or "send: ", which tells the two fields of SmtpClient::Result apart. The tests below
// rely on these prefixes.
TEST_F(SmtpTest, MailsOnOneClientShareOneConnectionUntilClose) {
  SmtpSink sink;
  SmtpClient c(LocalSettings(sink));
  EXPECT_EQ(Send(c, Mail("a@example.com")), "");
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(Send(c, Mail("b@example.com")), "");
  ASSERT_TRUE(sink.WaitForMails(2));
  EXPECT_EQ(sink.Connections(), 1);
  EXPECT_TRUE(c.Close().ok());
  EXPECT_FALSE(c.IsOpen());
  // The sink notes the end of a session in its own time, so the test waits for it. Only then is
  // the count of QUIT final.
  ASSERT_TRUE(Eventually([&] { return sink.Count("DISCONNECT") == 1; }));
  EXPECT_EQ(sink.Count("QUIT"), 1);
  EXPECT_EQ(Send(c, Mail("c@example.com")), "");
  ASSERT_TRUE(sink.WaitForMails(3));
  EXPECT_EQ(sink.Connections(), 2);
  auto mails = sink.Mails();
  EXPECT_EQ(mails[0]["mail_from"], "orbisca@example.com");
  EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"a@example.com"}));
  EXPECT_EQ(mails[2]["rcpt_tos"], nlohmann::json::array({"c@example.com"}));
}

TEST_F(SmtpTest, TlsFromTheFirstByteOrByStartTls) {
  TempDir certs;
  Certificate cert = MakeCertificate(certs.path(), "localhost", "DNS:localhost");
  for (bool implicit : {true, false}) {
    SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
    SmtpSink sink({.tls = cert, .implicit_tls = implicit});
    SmtpSettings s = LocalSettings(sink, "localhost");
    s.implicit_tls = implicit;
    s.ca_file = cert.cert;  // the host name is checked against it
    SmtpClient c(s);
    EXPECT_EQ(Send(c, Mail()), "");
    ASSERT_TRUE(sink.WaitForMails(1));
    // With implicit TLS the connection is already encrypted when the sink logs CONNECT. With
    // STARTTLS it begins in clear, and the upgrade shows up as one STARTTLS and one TLS-UP line
    // instead.
    EXPECT_EQ(HasLine(sink, "CONNECT tls=1"), implicit);
    EXPECT_EQ(sink.Count("STARTTLS"), implicit ? 0 : 1);
    EXPECT_EQ(sink.Count("TLS-UP"), implicit ? 0 : 1);
  }
}

// The settings are read again after each change of the variable. Of the three ports only 465 turns
// implicit TLS on; 587 and 25 leave the connection to begin in clear.
TEST_F(SmtpTest, PortSelectsImplicitTls) {
  for (auto [port, implicit] : {std::pair{"465", true}, {"587", false}, {"25", false}}) {
    SetEnv("ORBISCA_MAILER_PORT", port);
    EXPECT_EQ(SettingsFromConfig().implicit_tls, implicit) << port;
  }
}

TEST_F(SmtpTest, CertificateNotMatchingTheHostIsRefusedUnlessChecksAreOff) {
  TempDir certs;
  Certificate cert = MakeCertificate(certs.path(), "other", "DNS:other.example");
  SmtpSink sink({.tls = cert});
  SmtpSettings s = LocalSettings(sink);
  s.ca_file = cert.cert;  // trusted, but made out to another name
  {
    SmtpClient c(s);
    std::string r = Send(c, Mail());
    EXPECT_EQ(r.rfind("connect: ", 0), 0u) << r;
    EXPECT_FALSE(c.IsOpen());
  }
  // The name check fails while the connection is being opened, so the mail transaction must not
  // have begun.
  EXPECT_EQ(sink.Count("MAIL"), 0);
  // A client keeps its own constant copy of the settings, so the changed flag takes effect only in
  // a new client. The sink and its certificate stay the same, which leaves the flag as the only
  // difference.
  s.skip_tls_verify = true;
  SmtpClient c(s);
  EXPECT_EQ(Send(c, Mail()), "");
  EXPECT_TRUE(sink.WaitForMails(1));
}

TEST_F(SmtpTest, NoAuthWithoutUserName) {
  SmtpSink sink({.auth = "PLAIN,LOGIN"});
  SmtpClient c(LocalSettings(sink));
  // The server offers AUTH, but no user name is set here. The client must pass the offer over and
  // still deliver the mail.
  EXPECT_EQ(Send(c, Mail()), "");
  ASSERT_TRUE(sink.WaitForMails(1));
  EXPECT_EQ(sink.Count("AUTH"), 0);
}

TEST_F(SmtpTest, MechanismFollowsWhatTheServerOffers) {
  struct Case {
    const char* offered;
    const char* used;
  };
  // With "PLAIN,LOGIN" the choice is PLAIN, since LOGIN is taken only when PLAIN is absent.
  // CRAM-MD5 wins over both.
  for (const Case& k : {Case{"PLAIN,LOGIN", "PLAIN"}, Case{"LOGIN", "LOGIN"}, Case{"PLAIN", "PLAIN"},
                        Case{"CRAM-MD5,PLAIN,LOGIN", "CRAM-MD5"}}) {
    SCOPED_TRACE(k.offered);
    SmtpSink sink({.auth = k.offered});
    SmtpSettings s = LocalSettings(sink);
    s.username = kSinkUser;
    s.password = kSinkPassword;
    SmtpClient c(s);
    EXPECT_EQ(Send(c, Mail()), "");
    ASSERT_TRUE(sink.WaitForMails(1));
    EXPECT_TRUE(HasLine(sink, std::string("AUTH ") + k.used));
    EXPECT_EQ(sink.Count("AUTH-OK"), 1);
    EXPECT_EQ(sink.Count("AUTH-FAIL"), 0);
    // The choice is kept: a later connection asks the server no more.
    (void)c.Close();  // only the reconnection matters here
    // The count is read rather than taken to be 1, because finding out what the server offers may
    // take a connection of its own. What matters is that the reconnection adds exactly one.
    const int before = sink.Connections();
    EXPECT_EQ(Send(c, Mail()), "");
    ASSERT_TRUE(sink.WaitForMails(2));
    EXPECT_EQ(sink.Connections(), before + 1);
  }
}

TEST_F(SmtpTest, WrongPasswordIsAConnectFailure) {
  SmtpSink sink({.auth = "PLAIN"});
  SmtpSettings s = LocalSettings(sink);
  s.username = kSinkUser;
  s.password = "wrong";
  SmtpClient c(s);
  std::string r = Send(c, Mail());
  EXPECT_EQ(r.rfind("connect: ", 0), 0u) << r;
  // Exactly one failed attempt: the client tries neither the same password again nor another
  // mechanism. Authentication belongs to opening the connection, hence the "connect: " prefix.
  EXPECT_EQ(sink.Count("AUTH-FAIL"), 1);
  EXPECT_EQ(sink.Count("MAIL"), 0);
}

// 127.0.0.2 is loopback too, but not one of the names a password may reach unencrypted.
TEST_F(SmtpTest, PasswordGoesInClearOnlyToThisMachine) {
  TempDir certs;
  Certificate cert = MakeCertificate(certs.path(), "localhost", "DNS:localhost");
  for (const char* mech : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mech);
    {
      // This sink has no TLS, so PLAIN or LOGIN would show the password on the wire. The client
      // has to give up before it sends any AUTH command.
      SmtpSink sink({.host = "127.0.0.2", .auth = mech});
      SmtpSettings s = LocalSettings(sink, "127.0.0.2");
      s.username = kSinkUser;
      s.password = kSinkPassword;
      SmtpClient c(s);
      std::string r = Send(c, Mail());
      EXPECT_EQ(r.rfind("connect: ", 0), 0u) << r;
      EXPECT_EQ(sink.Count("AUTH"), 0);
      EXPECT_EQ(sink.Count("MAIL"), 0);
    }
    SmtpSink sink({.host = "127.0.0.2", .tls = cert, .auth = mech});
    SmtpSettings s = LocalSettings(sink, "127.0.0.2");
    s.username = kSinkUser;
    s.password = kSinkPassword;
    s.skip_tls_verify = true;
    SmtpClient c(s);
    EXPECT_EQ(Send(c, Mail()), "");
    ASSERT_TRUE(sink.WaitForMails(1));
    EXPECT_EQ(sink.Count("AUTH-OK"), 1);
    // Authenticated only after the upgrade.
    auto t = sink.Transcript();
    auto tls = std::find_if(t.begin(), t.end(), [](auto& l) { return l.find("TLS-UP") != std::string::npos; });
    // The blanks around AUTH keep the AUTH-OK line from matching. If no AUTH line existed, this
    // would be t.end() and the comparison below would still hold; the AUTH-OK count above rules
    // that out.
    auto auth = std::find_if(t.begin(), t.end(), [](auto& l) { return l.find(" AUTH ") != std::string::npos; });
    EXPECT_LT(tls, auth);
  }
}

// CRAM-MD5 answers a challenge with a keyed digest and never sends the password itself. So the
// same host without TLS that is turned down for PLAIN and LOGIN is accepted here.
TEST_F(SmtpTest, CramMD5NeedsNoEncryption) {
  SmtpSink sink({.host = "127.0.0.2", .auth = "CRAM-MD5"});
  SmtpSettings s = LocalSettings(sink, "127.0.0.2");
  s.username = kSinkUser;
  s.password = kSinkPassword;
  SmtpClient c(s);
  EXPECT_EQ(Send(c, Mail()), "");
  ASSERT_TRUE(sink.WaitForMails(1));
  EXPECT_EQ(sink.Count("AUTH-OK"), 1);
}

TEST_F(SmtpTest, ConnectionDroppedWhileIdleIsOpenedAnew) {
  SmtpSink sink({.drop_after_data = 0.1});
  SmtpClient c(LocalSettings(sink));
  EXPECT_EQ(Send(c, Mail("a@example.com")), "");
  // Waiting for the disconnect makes sure that the second Send starts on a connection that is
  // already dead.
  ASSERT_TRUE(Eventually([&] { return sink.Count("DISCONNECT") == 1; }));
  EXPECT_EQ(Send(c, Mail("b@example.com")), "");
  ASSERT_TRUE(sink.WaitForMails(2));
  EXPECT_EQ(sink.Connections(), 2);
}

TEST_F(SmtpTest, MailFromMeetingTheEndOfTheStreamReconnectsOnce) {
  // Here the connection is still up when the second Send begins and breaks only at its MAIL
  // command. The client must repeat the mail on connection 2, without losing it or delivering it
  // twice.
  SmtpSink sink({.drop_at_mail = 2});
  SmtpClient c(LocalSettings(sink));
  EXPECT_EQ(Send(c, Mail("a@example.com")), "");
  EXPECT_EQ(Send(c, Mail("b@example.com")), "");
  ASSERT_TRUE(sink.WaitForMails(2));
  EXPECT_EQ(sink.Connections(), 2);
  EXPECT_EQ(sink.Mails()[1]["rcpt_tos"], nlohmann::json::array({"b@example.com"}));
  EXPECT_EQ(sink.Mails()[1]["connection"], 2);
}

TEST_F(SmtpTest, CloseReportsAServerThatHasGone) {
  SmtpSink sink({.drop_after_data = 0.05});
  SmtpClient c(LocalSettings(sink));
  EXPECT_EQ(Send(c, Mail()), "");
  ASSERT_TRUE(Eventually([&] { return sink.Count("DISCONNECT") == 1; }));
  Error e = c.Close();
  // Close reports the lost server but still leaves the client closed, so a failed QUIT does not
  // keep it open.
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(c.IsOpen());
}

// A refusal ends that mail only: the transaction is reset and the next mail goes
// over the same connection.
TEST_F(SmtpTest, RefusedRecipientKeepsTheConnectionForTheNextMail) {
  for (const char* to : {"refused@example.com", "first@example.com, refused@example.com"}) {
    SCOPED_TRACE(to);
    SmtpSink sink;
    SmtpClient c(LocalSettings(sink));
    // One refused recipient fails the whole mail, also when an earlier one was accepted, as in the
    // second case.
    EXPECT_EQ(Send(c, Mail(to)), "send: RCPT failed: 550");
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(Send(c, Mail("ok@example.com")), "");
    ASSERT_TRUE(sink.WaitForMails(1));
    EXPECT_EQ(sink.Count("RSET"), 1);
    EXPECT_EQ(sink.Connections(), 1);
    auto mails = sink.Mails();
    ASSERT_EQ(mails.size(), 1u);  // nothing reached the recipient before the refused one
    EXPECT_EQ(mails[0]["rcpt_tos"], nlohmann::json::array({"ok@example.com"}));
    EXPECT_EQ(mails[0]["connection"], 1);
  }
}

// A server that stops answering (or answers without end) costs the sender the
// stall or the total time-out, then the connection is given up and the next mail
// opens a new one.
TEST_F(SmtpTest, StalledServerCostsAtMostTheTimeOutAndTheNextMailReconnects) {
  struct Case {
    bool trickle;
    std::chrono::milliseconds at_least, below;
  };
  // The silent server must hit the 300 ms stall limit: the upper bound of 1200 ms lies below the
  // 1500 ms total, so the total limit cannot have ended the wait. The trickling server keeps bytes
  // moving and never stalls, so only the total limit ends it, hence at least 1400 ms.
  for (const Case& k : {Case{false, std::chrono::milliseconds(250), std::chrono::milliseconds(1200)},
                        Case{true, std::chrono::milliseconds(1400), std::chrono::milliseconds(3000)}}) {
    SCOPED_TRACE(k.trickle ? "trickling" : "silent");
    SmtpSink sink({.stall_at_mail = 1, .trickle = k.trickle});
    SmtpSettings s = LocalSettings(sink);
    s.stall_timeout = std::chrono::milliseconds(300);
    s.transfer_timeout = std::chrono::milliseconds(1500);
    SmtpClient c(s);
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = Send(c, Mail("a@example.com"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.rfind("send: Operation timed out", 0), 0u) << r;
    EXPECT_GE(took, k.at_least);
    EXPECT_LT(took, k.below);
    EXPECT_FALSE(c.IsOpen());
    // A mail that timed out is not tried again, unlike one that met a dropped connection. The next
    // mail is therefore the first to arrive, over connection 2.
    EXPECT_EQ(sink.Count("STALL"), 1);
    EXPECT_EQ(Send(c, Mail("b@example.com")), "");
    ASSERT_TRUE(sink.WaitForMails(1));
    EXPECT_EQ(sink.Connections(), 2);
    EXPECT_EQ(sink.Mails()[0]["connection"], 2);
  }
}

TEST_F(SmtpTest, ChooseMechanism) {
  using M = AuthMechanism;
  struct Case {
    std::vector<std::string> offered;
    M want;
  };
  // The order of the offer does not matter, nor does the case of "cram-md5". An offer with no
  // known mechanism, such as XOAUTH2 alone, falls back to PLAIN, while an empty offer gives None.
  for (const Case& k : std::vector<Case>{{{}, M::None},
                                         {{"PLAIN", "LOGIN"}, M::Plain},
                                         {{"LOGIN"}, M::Login},
                                         {{"LOGIN", "CRAM-MD5"}, M::CramMD5},
                                         {{"cram-md5"}, M::CramMD5},
                                         {{"XOAUTH2"}, M::Plain}}) {
    EXPECT_EQ(ChooseMechanism(k.offered), k.want) << ::testing::PrintToString(k.offered);
  }
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLocalHost(h)) << h;
  // The whole name has to match. A comparison by prefix would take localhost.example.com for this
  // machine.
  for (const char* h : {"127.0.0.2", "mail.example.com", "localhost.example.com"}) EXPECT_FALSE(IsLocalHost(h)) << h;
}

}  // namespace
}  // namespace orbisca::mail
