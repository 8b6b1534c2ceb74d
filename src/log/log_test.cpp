/*
 * Checks the exact bytes of both loggers under a frozen clock and a fixed time zone, and their
 * real descriptors by redirecting these into a file. The fixture gives the application log a
 * writer that collects lines in lines_, and takes its hooks down afterwards because the logger is
 * process-wide. Record numbers carry on from test to test, so the tests read a number out of a
 * line and judge later ones relative to it. The thread test replaces the collecting writer by the
 * one InitLogger sets.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbisca::log {
namespace {

using std::chrono::system_clock;

// 2026-12-26 10:00:00 UTC.
constexpr int64_t kBaseUnix = 1798279200;

system_clock::time_point At(int64_t unix_seconds, int64_t nanos) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds)) + std::chrono::nanoseconds(nanos);
}

// In POSIX notation the sign is reversed: "CET-1" lies one hour east of UTC. tzset is needed
// because localtime_r may keep using the zone it read before.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZone("UTC0");
    Freeze(At(kBaseUnix, 123456789));
    // The writer captures this, so TearDown has to remove it before the fixture is gone.
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetClock(nullptr);
    SetFrameworkOutput(nullptr, false);
    unsetenv("TZ");
    tzset();
  }
  void Freeze(system_clock::time_point t) {
    SetClock([t] { return t; });
  }
  // The record number written into a line, read back.
  static uint64_t Number(const std::string& line) {
    // The number stands between the last space and the colour reset: in " INFO 0ff\x1b[0m" the
    // digits "0ff" give 255.
    size_t end = line.find("\x1b[0m");
    size_t start = line.rfind(' ', end);
    return std::stoull(line.substr(start + 1, end - start - 1), nullptr, 16);
  }
  static std::string Hex3(uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%03llx", static_cast<unsigned long long>(n));
    return buf;
  }

  std::vector<std::string> lines_;  // written under the logger's lock
};

TEST_F(LogTest, ExactLineForEachLevel) {
  struct Case {
    Level level;
    std::string colour;
    std::string name;
  };
  const Case cases[] = {
      {Level::Critical, "\x1b[35m", "CRIT"}, {Level::Error, "\x1b[31m", "ERRO"}, {Level::Warning, "\x1b[33m", "WARN"},
      {Level::Notice, "\x1b[32m", "NOTI"},   {Level::Info, "", "INFO"},          {Level::Debug, "\x1b[36m", "DEBU"},
  };
  for (const Case& c : cases) Logf(c.level, "Handler", "user %s has %d lists", {"ann", 3});
  ASSERT_EQ(lines_.size(), std::size(cases));
  // Earlier tests may have moved the counter, so only the first number is taken from the output;
  // each later line must be one higher.
  uint64_t first = Number(lines_[0]);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines_[i], cases[i].colour + "2026-12-26 10:00:00.123 Handler \xe2\x96\xb6 " + cases[i].name + " " +
                             Hex3(first + i) + "\x1b[0m user ann has 3 lists\n");
  }
}

// A function of its own, since __func__ inside a TEST_F body would be "TestBody".
void StartServer() { LOG_WARNING("Mailer %s", "off"); }

TEST_F(LogTest, MacrosPassTheCallersShortName) {
  StartServer();
  Write(Level::Info, "models.(*List).Create", "x");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(".123 StartServer \xe2\x96\xb6 WARN "), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find(".123 Create \xe2\x96\xb6 INFO "), std::string::npos) << lines_[1];
}

TEST_F(LogTest, LocalTimeAtMidnight) {
  // 23:00:05.0079 UTC is 00:00:05.007 the next day one hour east; milliseconds are cut.
  SetZone("CET-1");
  Freeze(At(kBaseUnix + 13 * 3600 + 5, 7'900'000));
  LOG_INFO("tick");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(0, 24), "2026-12-27 00:00:05.007 ");
}

TEST_F(LogTest, ErrorTextIsNeverAFormat) {
  LOG_ERROR_TEXT("bad value %d in 100% of cases");
  // This macro does read its text as a format, so the verb without an argument turns into the
  // MISSING text.
  LOG_ERROR("bad value %d");
  Error err("cannot open \"%s\"");
  // The error's "%s" arrives as the text of an argument, which is not scanned for verbs again.
  LOG_ERROR("Failed: %s", err);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].ends_with("\x1b[0m bad value %d in 100% of cases\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("\x1b[0m bad value %!d(MISSING)\n")) << lines_[1];
  EXPECT_TRUE(lines_[2].ends_with("\x1b[0m Failed: cannot open \"%s\"\n")) << lines_[2];
}

TEST_F(LogTest, MessageEndingInLineFeedGivesOneLine) {
  LOG_WARNING("Error closing the mail server connection: %s\n", "EOF");
  // An empty message still makes a complete record: head, reset, blank and line feed.
  LOG_INFO("");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with("connection: EOF\n"));
  EXPECT_EQ(lines_[0].find('\n'), lines_[0].size() - 1);
  EXPECT_TRUE(lines_[1].ends_with("\x1b[0m \n"));
}

TEST_F(LogTest, ValuesCannotForgeALine) {
  // The name imitates the end of one record and the head of the next; written raw, it would show
  // up as a second line of the log.
  const std::string name = "eve\r\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 001\x1b[0m admin logged in";
  const std::string shown = "eve\\r\\n2026-12-26 10:00:00.000 Login \xe2\x96\xb6 INFO 001\\x1b[0m admin logged in";
  Logf(Level::Notice, "Handler", "%s [ID: %d] tried to read while not having the rights for it", {name, 7});
  LOG_ERROR_TEXT("no such user: " + name);
  // The format's own line feed stays and ends the line; the one inside the error becomes a
  // backslash and an "n".
  LOG_WARNING("closing: %s\n", Error("EOF\n"));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].ends_with("\x1b[0m " + shown + " [ID: 7] tried to read while not having the rights for it\n"))
      << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("\x1b[0m no such user: " + shown + "\n")) << lines_[1];
  EXPECT_TRUE(lines_[2].ends_with("\x1b[0m closing: EOF\\n\n")) << lines_[2];
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // The colour codes of the line's own head and its reset, no third escape.
    EXPECT_EQ(line.find('\x1b', line.find("\x1b[0m") + 1), std::string::npos) << line;
  }
}

TEST_F(LogTest, RecordNumbersCountUpInHex) {
  LOG_INFO("probe");
  uint64_t n = Number(lines_.back());
  // The counter cannot be reset, and the test has to watch it reach 255 to check the zero padding.
  if (n > 255) GTEST_SKIP() << "records already written in this process: " << n;
  if (n == 1) {
    EXPECT_NE(lines_.back().find(" INFO 001\x1b[0m probe\n"), std::string::npos) << lines_.back();
  }
  // Runs up to 4096, hex 1000, where the number outgrows its three padded digits.
  while (n < 4096) {
    LOG_INFO("r");
    ASSERT_EQ(Number(lines_.back()), ++n);
    if (n == 255) {
      EXPECT_NE(lines_.back().find(" INFO 0ff\x1b[0m r\n"), std::string::npos) << lines_.back();
    }
  }
  EXPECT_NE(lines_.back().find(" INFO 1000\x1b[0m r\n"), std::string::npos) << lines_.back();
}

TEST_F(LogTest, DetachedLoggerWritesAndCountsNothing) {
  LOG_INFO("a");
  SetOutput(nullptr);
  LOG_INFO("lost");
  SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  LOG_INFO("b");
  ASSERT_EQ(lines_.size(), 2u);
  // The lost record took no number, so the two kept ones are neighbours.
  EXPECT_EQ(Number(lines_[1]), Number(lines_[0]) + 1);
}

// Redirects a file descriptor into a temporary file for the life of the object.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    // mkstemp writes the chosen name over the X's in place, so path_ names the real file
    // afterwards.
    path_ = ::testing::TempDir() + "orbisca_log_XXXXXX";
    int tmp = mkstemp(path_.data());
    EXPECT_GE(tmp, 0);
    // Text still buffered in stdio belongs to the old target; left unflushed, it could land in the
    // file later.
    std::fflush(stdout);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
  }
  ~Capture() {
    Restore();
    unlink(path_.c_str());
  }
  // May run twice, from the test and then from the destructor: saved_ at -1 marks the descriptor
  // as put back, and the second call only rereads the file.
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

TEST_F(LogTest, ThreadsNeverInterleaveOnStandardError) {
  SetClock(nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  std::string out;
  {
    Capture cap(STDERR_FILENO);
    InitLogger();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LOG_NOTICE("thread %d line %d of a longer message", t, i);
      });
    }
    // The threads have to end before the descriptor is put back, or late lines would go to the
    // real standard error.
    for (auto& th : threads) th.join();
    out = cap.Restore();
  }
  std::istringstream in(out);
  std::string line;
  std::set<uint64_t> numbers;
  std::set<std::pair<int, int>> seen;
  uint64_t previous = 0;
  while (std::getline(in, line)) {
    // "\x1b[32m" + 23-char time + " operator() ▶ NOTI " + number + "\x1b[0m thread T line I of ..."
    ASSERT_TRUE(line.starts_with("\x1b[32m")) << line;
    // 28 is 5 bytes of colour plus 23 of time. The next 21 hold the function name, the arrow (3
    // bytes in UTF-8) and the level with their blanks, so the number starts at 49.
    ASSERT_EQ(line.substr(28, 21), " operator() \xe2\x96\xb6 NOTI ") << line;
    size_t reset = line.find("\x1b[0m ");
    ASSERT_NE(reset, std::string::npos) << line;
    uint64_t n = std::stoull(line.substr(49, reset - 49), nullptr, 16);
    EXPECT_GT(n, previous) << "numbers out of order";
    previous = n;
    numbers.insert(n);
    int t = -1;
    int i = -1;
    char tail[64] = {};
    // The 5 skips the reset and its blank; the width 63 leaves room in tail for the terminating
    // zero.
    ASSERT_EQ(std::sscanf(line.c_str() + reset + 5, "thread %d line %d %63[^\n]", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "of a longer message") << line;
    seen.insert({t, i});
  }
  // 8 threads with 10000 lines each make 80000: as many distinct numbers, and as many distinct
  // pairs of thread and line, mean that no line was lost.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogTest, FrameworkLogJsonLine) {
  std::vector<std::string> out;
  auto capture = [&out](std::string_view line) { out.emplace_back(line); };
  SetZone("CET-1");
  SetFrameworkOutput(capture, false);
  FRAMEWORK_LOG_ERROR("Template: \"x\"\tnot found");
  // Has to stay directly under the macro call, whose line number it works out.
  int line = __LINE__ - 1;
  FrameworkLog("-", "-", "/src/main.cpp", 7, "context deadline exceeded");
  SetFrameworkOutput(capture, true);
  FrameworkLog("ERROR", "echo", "main.cpp", 7, "boom");
  FrameworkLog("-", "-", "main.cpp", 7, "plain");
  SetZone("UTC0");
  // 5000 ns must keep all nine digits, ".000005000", and the zero offset must print as "Z".
  Freeze(At(kBaseUnix, 5000));
  FrameworkLog("-", "-", "main.cpp", 7, "utc");

  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0],
            "{\"time\":\"2026-12-26T11:00:00.123456789+01:00\",\"level\":\"ERROR\",\"prefix\":\"-\","
            "\"file\":\"log_test.cpp\",\"line\":\"" +
                std::to_string(line) + "\",\"message\":\"Template: \\\"x\\\"\\tnot found\"}\n");
  EXPECT_EQ(out[1],
            "{\"time\":\"2026-12-26T11:00:00.123456789+01:00\",\"level\":\"-\",\"prefix\":\"-\","
            "\"file\":\"main.cpp\",\"line\":\"7\",\"message\":\"context deadline exceeded\"}\n");
  EXPECT_NE(out[2].find(",\"level\":\"\x1b[31mERROR\x1b[0m\",\"prefix\":\"echo\","), std::string::npos) << out[2];
  // On a terminal too, a level other than "ERROR" stays uncoloured.
  EXPECT_NE(out[3].find(",\"level\":\"-\","), std::string::npos) << out[3];
  EXPECT_TRUE(out[4].starts_with("{\"time\":\"2026-12-26T10:00:00.000005000Z\",")) << out[4];
  // Application records are not touched.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTest, FrameworkLogEscapesWhatJsonLetsThrough) {
  std::vector<std::string> out;
  SetFrameworkOutput([&out](std::string_view line) { out.emplace_back(line); }, false);
  FrameworkLog("ERROR", "-", "server.cpp", 1, "a\r\n\x1b[2J\x7f\xc2\x9b\xe2\x80\xa8\xe2\x82\xac\xff");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ends_with(",\"message\":\"a\\r\\n\\u001b[2J\\u007f\\u009b\\u2028\xe2\x82\xac\xef\xbf\xbd\"}\n"))
      << out[0];
}

TEST_F(LogTest, FrameworkLogGoesToStandardOutputUncolouredWhenNotATerminal) {
  std::string out;
  {
    Capture cap(STDOUT_FILENO);
    // No framework writer is set, so the line takes the path to descriptor 1, where isatty finds a
    // plain file and "ERROR" gets no colour.
    FrameworkLog("ERROR", "-", "a/b/server.cpp", 12, "line one\nline two");
    out = cap.Restore();
  }
  EXPECT_EQ(out,
            "{\"time\":\"2026-12-26T10:00:00.123456789Z\",\"level\":\"ERROR\",\"prefix\":\"-\","
            "\"file\":\"server.cpp\",\"line\":\"12\",\"message\":\"line one\\nline two\"}\n");
}

}  // namespace
}  // namespace orbisca::log
