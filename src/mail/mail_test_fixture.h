// The fixture the mail tests share: a clean configuration read from an empty
// directory, mailer variables unset, both loggers captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>

#include "config/config.h"
#include "mail/message.h"
#include "mail/test_smtp_sink.h"
#include "mail/worker.h"

namespace orbisca::mail::testing {

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"ORBISCA_MAILER_HOST", "ORBISCA_MAILER_PORT", "ORBISCA_MAILER_USERNAME", "ORBISCA_MAILER_PASSWORD",
          "ORBISCA_MAILER_SKIPTLSVERIFY", "ORBISCA_MAILER_FROMEMAIL", "ORBISCA_MAILER_QUEUELENGTH",
          "ORBISCA_MAILER_QUEUETIMEOUT", "ORBISCA_SERVICE_ROOTPATH", "ORBISCA_SERVICE_FRONTENDURL"}) {
      // Done before the configuration is read, so that neither the shell's values nor those an
      // earlier test set with SetEnv, which last for the whole process, leak into this test.
      unsetenv(v);
    }
    config::ResetForTest();
    ASSERT_TRUE(config::InitConfigFrom(config_dir_.path().string()).ok());
  }

  void TearDown() override {
    // Runs while logs_ and config_dir_ still exist, as members are destroyed only after TearDown.
    // The captured lines are printed only for a failed test.
    StopMailDaemonForTest();
    if (HasFailure()) {
      for (const auto& l : logs_.App()) std::cerr << "log: " << l;
      for (const auto& l : logs_.Framework()) std::cerr << "framework: " << l;
    }
  }

  static void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Settings for a sink on loopback without TLS; short connect time-out.
  static SmtpSettings LocalSettings(const SmtpSink& sink, const std::string& host = "127.0.0.1") {
    // The port is the sink's own, while host can be replaced to reach the same sink under another
    // name.
    SmtpSettings s;
    s.host = host;
    s.port = sink.port();
    s.connect_timeout = std::chrono::seconds(5);
    return s;
  }

  // Compose takes the sender from the configuration, so this needs SetUp to have run.
  static Message Mail(const std::string& to = "user@example.com", const std::string& subject = "Hello",
                      const std::string& body = "Hi there") {
    Opts o;
    o.To = to;
    o.Subject = subject;
    o.Message = body;
    return Compose(o);
  }

  // Gives "" on success, otherwise the first stage that failed with its error text, so that a test
  // can compare one string.
  static std::string Send(SmtpClient& c, const Message& m) {
    Envelope env;
    if (Error e = m.GetEnvelope(&env)) return "envelope: " + e.Text();
    auto [text, rerr] = m.Render(std::chrono::system_clock::now());
    if (rerr) return "render: " + rerr.Text();
    auto r = c.Send(env, text);
    if (r.connect) return "connect: " + r.connect.Text();
    if (r.send) return "send: " + r.send.Text();
    return "";
  }

  LogCapture logs_;
  TempDir config_dir_;
};

}  // namespace orbisca::mail::testing
