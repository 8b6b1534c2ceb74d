// The process as a whole: start-up lines, SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "support/harness.h"

namespace orbisca::testing {
namespace {

// Runs the server as a separate process and checks its log at start, its end on a signal, and how
// it takes a missing, malformed or refused configuration. WaitFor polls the captured stderr every
// 20 ms up to 1500 times, about 30 seconds, and returns false if the text never shows up. Most
// tests assert on it first, so that they read output or send a signal only once the version line
// is there.
bool WaitFor(const Server& s, const std::string& needle) {
  for (int i = 0; i < 1500; ++i) {
    if (s.Stderr().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Process, StartLinesFollowTheLogFormat) {
  Server s({}, false);
  ASSERT_TRUE(WaitFor(s, "Orbisca version 0.4"));
  std::string err = s.Stderr();
  // colour? time, function, marker, level, number, reset, message
  std::regex line(R"(^(\x1b\[3[1-6]m)?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+ ▶ (CRIT|ERRO|WARN|NOTI|INFO|DEBU) )"
                  R"([0-9a-f]{3,}\x1b\[0m .*$)");
  size_t start = 0;
  int lines = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // Stopping here also protects the loop: npos + 1 wraps to 0, which would start the scan again
    // without end.
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    std::string l = err.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    start = end + 1;
    ++lines;
  }
  // An empty log would pass the loop without a single check.
  EXPECT_GE(lines, 1);
  EXPECT_NE(err.find("INFO "), std::string::npos);
  EXPECT_NE(err.find(" ▶ INFO "), std::string::npos);
}

// The signal tests wait until the server listens: an interrupt before the main thread
// waits for it ends the process by the default action.
TEST(Process, InterruptShutsDownCleanly) {
  Server s;
  ASSERT_TRUE(WaitFor(s, "Orbisca version"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int st = s.Interrupt();
  // The value is a raw wait status, and its exit code has meaning only if the process exited by
  // itself.
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(s.Stderr().find("Shutting down..."), std::string::npos);
}

TEST(Process, TerminationIsNotCaught) {
  Server s;
  ASSERT_TRUE(WaitFor(s, "Orbisca version"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int st = s.Terminate();
  // With the default action for SIGTERM there is no exit code; the status names the signal
  // instead.
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(s.Stderr().find("Shutting down..."), std::string::npos);
}

TEST(Process, MalformedConfigFallsBackToDefaults) {
  Server s(
      ServerOptions{{}, {{"config.json", "{not json"}, {"config.yaml", "service:\n  interface: broken\n"}}, false});
  ASSERT_TRUE(WaitFor(s, "Orbisca version"));
  std::string out = s.Stdout();
  EXPECT_NE(out.find("While parsing config: "), std::string::npos) << out;
  EXPECT_NE(out.find("Using defaults.\n"), std::string::npos) << out;
}

TEST(Process, MissingConfigIsReported) {
  Server s({}, false);
  ASSERT_TRUE(WaitFor(s, "Orbisca version"));
  std::string out = s.Stdout();
  // The two lines are matched as one text, so the fallback notice must directly follow the
  // searched directory.
  EXPECT_NE(out.find("Config File \"config\" Not Found in \"[" + s.dir() + "]\"\nUsing defaults.\n"), std::string::npos)
      << out;
}

TEST(Process, EmptyTokenKeyInTheFileRefusesToStart) {
  // The empty variable counts as unset, so the file's empty text is what applies.
  Server s(
      ServerOptions{{{"ORBISCA_SERVICE_JWTSECRET", ""}}, {{"config.json", R"({"service":{"JWTSecret":""}})"}}, false});
  int st = s.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::string err = s.Stderr();
  std::regex line(R"(^\x1b\[31m\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} main ▶ ERRO [0-9a-f]{3,}\x1b\[0m )"
                  R"(Invalid service\.JWTSecret: the key that signs the login tokens must not be empty\n$)");
  // regex_match covers the whole of stderr, so this error must be the only line logged.
  EXPECT_TRUE(std::regex_match(err, line)) << err;
  EXPECT_EQ(s.Stdout().find("http server started"), std::string::npos) << s.Stdout();
}

}  // namespace
}  // namespace orbisca::testing
