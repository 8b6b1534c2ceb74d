/*
 * Checks the calendar writer against exact text, from whole documents down to single escapes,
 * triggers and times. Times depend on the process's zone, so the fixture sets TZ before each test
 * and some tests switch it again. Longer documents are also split into lines and read by index, so
 * adding or removing a property in ParseEvents shifts those indexes as well as the literal
 * documents.
 */
#include "caldav/ical.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <vector>

namespace orbisca::caldav {
namespace {

// Central European zone as a POSIX rule, so the tests need no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// TZ belongs to the whole process, so SetUp puts UTC back before each test; otherwise a zone left
// by an earlier one would shift the expected times.
class ICal : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC0"); }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself, so without this call a changed variable could go
    // unnoticed.
    tzset();
  }
  // Cuts at line feeds only and drops them. An escaped break is a backslash and an "n", so it
  // stays inside its line.
  static std::vector<std::string> Lines(const std::string& doc) {
    std::vector<std::string> out;
    std::stringstream in(doc);
    for (std::string l; std::getline(in, l, '\n');) out.push_back(l);
    return out;
  }
  const Config config_{"Orbisca Calendar for alice", "Orbisca Todo App"};
};

// Repeats both values of config_ in their written form; the two have to change together.
constexpr const char* kHeader =
    "BEGIN:VCALENDAR\n"
    "VERSION:2.0\n"
    "METHOD:PUBLISH\n"
    "X-PUBLISHED-TTL:PT4H\n"
    "X-WR-CALNAME:Orbisca Calendar for alice\n"
    "PRODID:-//Orbisca Todo App//EN\n";

TEST_F(ICal, EmptyCalendarIsSevenLines) {
  std::vector<Event> none;
  EXPECT_EQ(ParseEvents(config_, none), std::string(kHeader) + "END:VCALENDAR");
}

TEST_F(ICal, WholeDocument) {
  std::vector<Event> events(2);
  events[0].Summary = "Buy milk";
  events[0].Description = "2 litres";
  events[0].TimestampUnix = 1538749800;  // 2018-10-05 14:30:00
  events[0].StartUnix = 1538753400;
  events[0].EndUnix = 1538753400 + 3600;
  // The empty description exercises the fallback to the summary. The offsets are 900 seconds
  // before the start and 600 after it, hence -PT15M and PT10M.
  events[0].Alarms = {{1538753400 - 15 * 60, ""}, {1538753400 + 10 * 60, "Check fridge"}};
  events[1].Summary = "Second";
  events[1].UID = "given-uid";

  const std::string uid = "20181005T143000df3db8a9ea05f22ce0238a243ce14e9e7829f22b5fdec";
  EXPECT_EQ(ParseEvents(config_, events), std::string(kHeader) +
                                              "BEGIN:VEVENT\n"
                                              "UID:" +
                                              uid +
                                              "\n"
                                              "SUMMARY:Buy milk\n"
                                              "DESCRIPTION:2 litres\n"
                                              "DTSTAMP:20181005T143000\n"
                                              "DTSTART:20181005T153000\n"
                                              "DTEND:20181005T163000\n"
                                              "BEGIN:VALARM\n"
                                              "TRIGGER:-PT15M\n"
                                              "ACTION:DISPLAY\n"
                                              "DESCRIPTION:Buy milk\n"
                                              "END:VALARM\n"
                                              "BEGIN:VALARM\n"
                                              "TRIGGER:PT10M\n"
                                              "ACTION:DISPLAY\n"
                                              "DESCRIPTION:Check fridge\n"
                                              "END:VALARM\n"
                                              "END:VEVENT\n"
                                              "BEGIN:VEVENT\n"
                                              "UID:given-uid\n"
                                              "SUMMARY:Second\n"
                                              "DESCRIPTION:\n"
                                              "DTSTAMP:19700101T000000\n"
                                              "DTSTART:19700101T000000\n"
                                              "DTEND:19700101T000000\n"
                                              "END:VEVENT\n"
                                              "END:VCALENDAR");
  // The computed UID is kept in the record; a given one stays as it was.
  EXPECT_EQ(events[0].UID, uid);
  EXPECT_EQ(uid.size(), 60u);
  EXPECT_EQ(events[1].UID, "given-uid");
}

TEST_F(ICal, UidFollowsSummaryAndTimestamp) {
  std::vector<Event> events(3);
  for (Event& e : events) {
    e.Summary = "Same text";
    e.TimestampUnix = 1600000000;
  }
  // Moves the time part from 20200913T122640 to 20200913T122641 and leaves the digest alone.
  events[2].TimestampUnix += 1;  // the task was updated a second later
  ParseEvents(config_, events);
  EXPECT_EQ(events[0].UID, events[1].UID);
  EXPECT_NE(events[0].UID, events[2].UID);
  // Skips the 15 characters of YYYYMMDDTHHMMSS, so only the digests are compared.
  EXPECT_EQ(events[0].UID.substr(15), events[2].UID.substr(15));

  // Digest of the raw summary, not of its escaped form.
  std::vector<Event> punct(1);
  // The comma and semicolon make a digest of the escaped text differ from the expected one; the
  // zero timestamp gives the 1970 prefix.
  punct[0].Summary = "Call Bob, then Alice; done";
  ParseEvents(config_, punct);
  EXPECT_EQ(punct[0].UID,
            "19700101T000000"
            "8546e072ce9029244be6f4d65ec41e873d8729afc730a");
}

TEST_F(ICal, EscapeText) {
  struct Case {
    std::string in, out;
  };
  // Only CR followed by LF counts as one break, so LF CR gives two. UTF-8 bytes above 0x7f match
  // no special case and pass through. The last literals are split before "e" because \x9fe would
  // read as one hex escape.
  const Case cases[] = {
      {"", ""},
      {"plain text: with colon\tand tab", "plain text: with colon\tand tab"},
      {"a\\b", "a\\\\b"},
      {"a;b,c", "a\\;b\\,c"},
      {"\\n", "\\\\n"},  // a literal backslash-n stays distinguishable from a line break
      {"one\ntwo", "one\\ntwo"},
      {"one\r\ntwo", "one\\ntwo"},
      {"one\rtwo", "one\\ntwo"},
      {"\n\r", "\\n\\n"},
      {"\r\r\n", "\\n\\n"},
      {"end\r", "end\\n"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeText(c.in), c.out) << c.in;
}

// Text values cannot start lines of their own, so a task text cannot add events
// or alarms to the calendar of anyone who sees it.
TEST_F(ICal, TextValuesCannotInjectLines) {
  const std::string evil = "x\nEND:VEVENT\r\nBEGIN:VEVENT\rSUMMARY:evil, really; \\";
  const std::string escaped = "x\\nEND:VEVENT\\nBEGIN:VEVENT\\nSUMMARY:evil\\, really\\; \\\\";
  Config config{"Orbisca Calendar for " + evil, "Orbisca Todo App"};
  std::vector<Event> events(1);
  events[0].Summary = evil;
  events[0].Description = evil;
  events[0].Alarms = {{0, ""}, {0, evil}};

  const std::string doc = ParseEvents(config, events);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  const std::vector<std::string> lines = Lines(doc);
  // 6 header lines, 7 from BEGIN:VEVENT to DTEND, 5 for each of the 2 alarms and 2 closing lines
  // make 25; an unescaped line feed would raise the count. Stopping here on a mismatch keeps the
  // indexes below, up to 21, in range.
  ASSERT_EQ(lines.size(), 6u + 7u + 2u * 5u + 2u);
  EXPECT_EQ(lines[4], "X-WR-CALNAME:Orbisca Calendar for " + escaped);
  EXPECT_EQ(lines[8], "SUMMARY:" + escaped);
  EXPECT_EQ(lines[9], "DESCRIPTION:" + escaped);
  EXPECT_EQ(lines[16], "DESCRIPTION:" + escaped);  // alarm falling back to the summary
  EXPECT_EQ(lines[21], "DESCRIPTION:" + escaped);
  int begins = 0;
  // Compares whole lines, since the escaped texts still contain BEGIN:VEVENT in the middle.
  for (const std::string& l : lines) begins += l == "BEGIN:VEVENT";
  EXPECT_EQ(begins, 1);
}

TEST_F(ICal, AlarmTrigger) {
  constexpr int64_t kStart = 1538753400;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t start, reminder;
    const char* trigger;
  };
  // The extreme pair is 2^64 - 1 seconds apart, more than a signed subtraction can hold; divided
  // by 60 that is 307445734561825860, remainder dropped. Likewise 90 seconds give 1 minute, not 2.
  const Case cases[] = {
      {kStart, kStart - 15 * 60, "-PT15M"},  {kStart, kStart, "PT0M"},      {kStart, kStart + 10 * 60, "PT10M"},
      {kStart, kStart - 30, "-PT0M"},  // less than a minute before: still marked as before
      {kStart, kStart - 90, "-PT1M"},        {kStart, kStart + 59, "PT0M"}, {kStart, kStart - 2 * 86400, "-PT2880M"},
      {kStart, 0, "-PT25645890M"},           {0, kStart, "PT25645890M"},    {kMax, kMin, "-PT307445734561825860M"},
      {kMin, kMax, "PT307445734561825860M"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calcAlarmDateFromReminder(c.start, c.reminder), c.trigger) << c.start << " " << c.reminder;
  }
}

TEST_F(ICal, LocalTimeOfTheServerZone) {
  struct Case {
    const char* tz;
    int64_t secs;
    const char* text;
  };
  // 253402300799 is the last second with a four-digit year in UTC. 1546300800 is midnight UTC on 1
  // January 2019, so a zone five hours behind still shows 31 December.
  const Case cases[] = {
      {"UTC0", 0, "19700101T000000"},
      {"UTC0", -1, "19691231T235959"},
      {"UTC0", 1538749800, "20181005T143000"},
      {"UTC0", 253402300799, "99991231T235959"},
      {kBerlin, 1538742600, "20181005T143000"},  // summer time, UTC+2
      {kBerlin, 1546300800, "20190101T010000"},  // winter time, UTC+1
      {"EST5EDT,M3.2.0,M11.1.0", 1546300800, "20181231T190000"},
  };
  for (const Case& c : cases) {
    // Has to precede the conversion. The last zone stays in force for the check after the loop,
    // which looks only at the length.
    UseZone(c.tz);
    EXPECT_EQ(makeCalDavTimeFromUnixTime(c.secs), c.text) << c.tz << " " << c.secs;
  }
  // Beyond the C library's calendar the width still holds.
  EXPECT_EQ(makeCalDavTimeFromUnixTime(std::numeric_limits<int64_t>::max()).size(), 15u);
}

// Start and end are converted each on its own: across the end of summer time an
// event of one hour starts and ends at the same wall-clock time.
TEST_F(ICal, DaylightSavingChangeBetweenStartAndEnd) {
  UseZone(kBerlin);
  std::vector<Event> events(1);
  events[0].Summary = "Night shift";
  // This is 00:30 UTC, shown at UTC+2. The clocks go back at 01:00 UTC, so the end, 01:30 UTC, is
  // shown at UTC+1.
  events[0].StartUnix = 1540686600;                // 2018-10-28 02:30 CEST
  events[0].EndUnix = events[0].StartUnix + 3600;  // 02:30 CET
  const std::vector<std::string> lines = Lines(ParseEvents(config_, events));
  ASSERT_GE(lines.size(), 13u);
  EXPECT_EQ(lines[11], "DTSTART:20181028T023000");
  EXPECT_EQ(lines[12], "DTEND:20181028T023000");
}

}  // namespace
}  // namespace orbisca::caldav
