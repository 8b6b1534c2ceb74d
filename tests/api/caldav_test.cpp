// The calendar feed end to end: basic authentication and its refusals, exactly which
// tasks become events, the exact document, and two independent iCalendar readers that
// must read every event back as it was stored (a hostile task text included).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL, so
// the buffer needs that one extra byte. The call returns the length without the NUL, and the
// resize cuts it off. For the 10 bytes of "alice_cal:" the buffer is 4 * 4 + 1 = 17 and the result
// 16 characters long.
std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The stream is a temporary that is destroyed at the end of its statement, so the content is
// flushed and closed before the path is returned to a caller that hands it to another process.
// Binary mode keeps the line ends as given. A file of the same name is overwritten.
std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& content) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Written out unescaped, these line feeds would close the event and open a second one with its own
// summary.
constexpr const char* kEvilText = "Evil\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:Injected";
// Holds each character the text form has to escape: comma, semicolon, backslash and a line break,
// here as CR LF.
constexpr const char* kEvilDescription = "a,b;c\\d\r\nnext";

// One server and one set of rows serve all tests of the suite. The tests only read the feed, so
// they can run in any order; one that changed a task would break the exact documents expected by
// the others.
class Caldav : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    // Times in the document are local times of the server: pin its zone.
    StartServer({{"TZ", "UTC0"}});
    const std::string db = Db();
    alice_ = SeedUser(db, "alice_cal", "alice_cal@example.com");
    SeedUser(db, "bobby_cal", "bobby_cal@example.com", /*active=*/false);
    int64_t carol = SeedUser(db, "carol_cal", "carol_cal@example.com");

    int64_t ns = InsertNamespace(db, {.owner = alice_, .name = "Alice home"});
    int64_t list = InsertList(db, {.owner = alice_, .namespace_id = ns, .title = "Groceries"});
    // The reminder lies 900 seconds before the due time, which must come out as TRIGGER:-PT15M.
    // The last argument is the update time and becomes DTSTAMP: 1600000000 is 2020-09-13T12:26:40
    // UTC.
    AddTask(list, alice_, "Buy milk", "2 litres", false, 1700000000, 1700000000 - 900, 1600000000);
    // A reminder of 0 means none, so this event has no VALARM. It is due a day after the milk but
    // inserted later, so insertion order cannot pass for the expected order.
    AddTask(list, alice_, "Pay rent", "", true, 1700086400, 0, 1600000100);
    // A due time of 0 means undated. The reminder is set on purpose: it alone must not turn the
    // task into an event.
    AddTask(list, alice_, "Someday maybe", "no date", false, 0, 1700000000, 1600000300);
    // Here the reminder comes 600 seconds after the due time, which gives a trigger without a
    // minus sign, PT10M. This task was updated last yet is due first, so sorting by update time
    // would put it in the wrong place.
    AddTask(list, alice_, kEvilText, kEvilDescription, false, 1699990000, 1699990000 + 600, 1600000200);

    int64_t ns2 = InsertNamespace(db, {.owner = carol, .name = "Carol home"});
    int64_t list2 = InsertList(db, {.owner = carol, .namespace_id = ns2, .title = "Carol list"});
    AddTask(list2, carol, "Undated only", "", false, 0, 1700000000, 1600000000);
  }
  static void AddTask(int64_t list, int64_t by, const std::string& text, const std::string& description, bool done,
                      int64_t due, int64_t reminder, int64_t updated) {
    InsertTask(Db(), {.list = list,
                      .creator = by,
                      .text = text,
                      .description = description,
                      .done = done,
                      .due = due,
                      .reminder = reminder,
                      .updated = updated});
  }
  // Takes the header lines as they are, so a test can leave Authorization out or send a malformed
  // one.
  static Response Feed(const std::vector<std::string>& headers) {
    return server_->Request("GET", "/api/v1/tasks/caldav", "", headers);
  }
  static Response FeedOf(const std::string& user, const std::string& password, const std::string& scheme = "Basic") {
    return Feed({"Authorization: " + scheme + " " + Base64(user + ":" + password)});
  }
  // Rebuilds the identifier the server is expected to give an event: the update time followed by
  // the first 45 hex digits of the SHA-256 of the task text. The text goes in raw, not in its
  // escaped form, which matters for the hostile task.
  static std::string Uid(const std::string& stamp, const std::string& summary) {
    return stamp + HexDigest(EVP_sha256(), summary).substr(0, 45);
  }

  // Kept for the refusal test, which mints a bearer token for this account.
  static int64_t alice_;
};
int64_t Caldav::alice_ = 0;

// Compares the whole body, so the order of events, the order of lines and every line end count.
// Events run by due time, latest first, and each ends one hour after it starts: 1700086400 is
// 2023-11-15T22:13:20, so DTEND is 23:13:20. An empty description still has its line, and an alarm
// repeats the summary as its description. Lines end in a bare line feed, and none follows
// END:VCALENDAR.
TEST_F(Caldav, DatedTasksOnlyLatestFirstWithEscapedTexts) {
  Response r = FeedOf("alice_cal", "password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8");
  const std::string want =
      "BEGIN:VCALENDAR\n"
      "VERSION:2.0\n"
      "METHOD:PUBLISH\n"
      "X-PUBLISHED-TTL:PT4H\n"
      "X-WR-CALNAME:Orbisca Calendar for alice_cal\n"
      "PRODID:-//Orbisca Todo App//EN\n"
      // A done task is an event like any other.
      "BEGIN:VEVENT\n"
      "UID:" +
      Uid("20200913T122820", "Pay rent") +
      "\n"
      "SUMMARY:Pay rent\n"
      "DESCRIPTION:\n"
      "DTSTAMP:20200913T122820\n"
      "DTSTART:20231115T221320\n"
      "DTEND:20231115T231320\n"
      "END:VEVENT\n"
      "BEGIN:VEVENT\n"
      "UID:" +
      Uid("20200913T122640", "Buy milk") +
      "\n"
      "SUMMARY:Buy milk\n"
      "DESCRIPTION:2 litres\n"
      "DTSTAMP:20200913T122640\n"
      "DTSTART:20231114T221320\n"
      "DTEND:20231114T231320\n"
      "BEGIN:VALARM\n"
      "TRIGGER:-PT15M\n"
      "ACTION:DISPLAY\n"
      "DESCRIPTION:Buy milk\n"
      "END:VALARM\n"
      "END:VEVENT\n"
      // The hostile text stays one escaped value inside its own event.
      "BEGIN:VEVENT\n"
      "UID:" +
      Uid("20200913T123000", kEvilText) +
      "\n"
      R"(SUMMARY:Evil\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:Injected)"
      "\n"
      R"(DESCRIPTION:a\,b\;c\\d\nnext)"
      "\n"
      "DTSTAMP:20200913T123000\n"
      "DTSTART:20231114T192640\n"
      "DTEND:20231114T202640\n"
      "BEGIN:VALARM\n"
      "TRIGGER:PT10M\n"
      "ACTION:DISPLAY\n"
      R"(DESCRIPTION:Evil\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:Injected)"
      "\n"
      "END:VALARM\n"
      "END:VEVENT\n"
      "END:VCALENDAR";
  EXPECT_EQ(r.body, want);
  // 15 characters of time stamp plus 45 hex digits.
  EXPECT_EQ(Uid("20200913T122820", "Pay rent").size(), 60u);
}

// The account is valid and has a task, only none with a due time. That is a success with the
// calendar's head and end, not an error.
TEST_F(Caldav, NoDatedTaskGivesTheBareCalendar) {
  Response r = FeedOf("carol_cal", "password");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "BEGIN:VCALENDAR\nVERSION:2.0\nMETHOD:PUBLISH\nX-PUBLISHED-TTL:PT4H\n"
            "X-WR-CALNAME:Orbisca Calendar for carol_cal\nPRODID:-//Orbisca Todo App//EN\nEND:VCALENDAR");
}

TEST_F(Caldav, SchemeInAnyLetterCase) {
  for (const char* scheme : {"basic", "BASIC", "bAsIc"}) {
    Response r = FeedOf("carol_cal", "password", scheme);
    EXPECT_EQ(r.status, 200) << scheme;
  }
}

// Status, body, challenge and content type must be identical in all cases, so the answer does not
// tell an unknown user from a wrong password or an unconfirmed account.
TEST_F(Caldav, EveryRefusalLooksTheSame) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;
  };
  // Most cases are one step away from a request that would succeed. The bearer token is minted for
  // a real account, so it is the scheme that is refused; "no colon" decodes well but cannot be
  // split into name and password; "two blanks" carries correct credentials after one blank too
  // many.
  const Case cases[] = {
      {"no header", {}},
      {"bearer token", {"Authorization: Bearer " + MintToken(alice_, "alice_cal", "alice_cal@example.com")}},
      {"wrong password", {"Authorization: Basic " + Base64("alice_cal:wrong")}},
      {"unknown user", {"Authorization: Basic " + Base64("nobody_cal:password")}},
      {"unconfirmed account", {"Authorization: Basic " + Base64("bobby_cal:password")}},
      {"no colon", {"Authorization: Basic " + Base64("alice_calpassword")}},
      {"empty password", {"Authorization: Basic " + Base64("alice_cal:")}},
      {"not base64", {"Authorization: Basic !!!!"}},
      {"two blanks", {"Authorization: Basic  " + Base64("alice_cal:password")}},
  };
  for (const Case& c : cases) {
    Response r = Feed(c.headers);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, "Unauthorized.") << c.what;
    EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"Orbisca cal\"") << c.what;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8") << c.what;
  }
}

// What each reader gives back, per event in document order.
struct Read {
  // Times are ISO text without a zone, and trigger is empty for an event without an alarm.
  std::string summary, description, start, end, trigger;
  bool operator==(const Read&) const = default;
};

// Both reader scripts must print a JSON array whose objects have all five of these keys as
// strings.
std::vector<Read> Parse(const std::string& json_text) {
  std::vector<Read> out;
  for (const auto& e : nlohmann::json::parse(json_text))
    out.push_back({e["summary"], e["description"], e["start"], e["end"], e["trigger"]});
  return out;
}

// The same list serves both readers: the values of the seeded tasks after unescaping, in feed
// order.
const std::vector<Read>& Expected() {
  static const std::vector<Read> want = {
      {"Pay rent", "", "2023-11-15T22:13:20", "2023-11-15T23:13:20", ""},
      {"Buy milk", "2 litres", "2023-11-14T22:13:20", "2023-11-14T23:13:20", "-PT15M"},
      // A CR LF comes back as a line feed: the text form has one line break only.
      {kEvilText, "a,b;c\\d\nnext", "2023-11-14T19:26:40", "2023-11-14T20:26:40", "PT10M"},
  };
  return want;
}

TEST_F(Caldav, PythonIcalendarReadsEveryEventBack) {
  Response r = FeedOf("alice_cal", "password");
  ASSERT_EQ(r.status, 200);
  std::string ics = WriteTemp(server_->dir(), "feed.ics", r.body);
  // The library gives the trigger as a time difference, so minutes() turns it back into the
  // iCalendar form: -900 seconds becomes -PT15M and 600 becomes PT10M. The script must not contain
  // a closing parenthesis followed by a double quote, which would end the raw string.
  std::string script = WriteTemp(server_->dir(), "read.py", R"(
import json, sys
from icalendar import Calendar
cal = Calendar.from_ical(open(sys.argv[1], 'rb').read())
def minutes(td):
    secs = int(td.total_seconds())
    return ('-' if secs < 0 else '') + 'PT%dM' % (abs(secs) // 60)
out = []
for ev in cal.walk('VEVENT'):
    alarms = ev.walk('VALARM')
    out.append({'summary': str(ev['SUMMARY']), 'description': str(ev['DESCRIPTION']),
                'start': ev['DTSTART'].dt.isoformat(), 'end': ev['DTEND'].dt.isoformat(),
                'trigger': minutes(alarms[0]['TRIGGER'].dt) if alarms else ''})
print(json.dumps(out))
)");
  // Debian's interpreter, where python3-icalendar is installed.
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "needs Debian's python3 with python3-icalendar";
  int status = 0;
  std::string out = RunCommand("/usr/bin/python3 " + script + " " + ics, &status);
  // Stops here on failure, since the output would then be an error text and no JSON for Parse.
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(Parse(out), Expected());
}

TEST_F(Caldav, IcalJsReadsEveryEventBack) {
  Response r = FeedOf("alice_cal", "password");
  ASSERT_EQ(r.status, 200);
  std::string modules = std::string(ORBISCA_BINARY_DIR) + "/src/docs/viewer/node_modules";
  ASSERT_EQ(access((modules + "/ical.js").c_str(), R_OK), 0) << "the build installs ical.js into " << modules;
  std::string ics = WriteTemp(server_->dir(), "feed.ics", r.body);
  // The script lies outside the tree that holds ical.js, so a plain require would not find it;
  // createRequire resolves from the directory in the first argument, and the added slash marks it
  // as a directory. The .cjs ending makes node treat the file as CommonJS.
  std::string script = WriteTemp(server_->dir(), "read.cjs", R"(
const { createRequire } = require('module');
const ICAL = createRequire(process.argv[2] + '/')('ical.js');
const text = require('fs').readFileSync(process.argv[3], 'utf8');
const cal = new ICAL.Component(ICAL.parse(text));
const out = cal.getAllSubcomponents('vevent').map((ev) => {
  const alarm = ev.getFirstSubcomponent('valarm');
  return {
    summary: ev.getFirstPropertyValue('summary'),
    description: ev.getFirstPropertyValue('description'),
    start: ev.getFirstPropertyValue('dtstart').toString(),
    end: ev.getFirstPropertyValue('dtend').toString(),
    trigger: alarm ? alarm.getFirstPropertyValue('trigger').toString() : '',
  };
});
console.log(JSON.stringify(out));
)");
  int status = 0;
  std::string out = RunCommand("node " + script + " " + modules + " " + ics, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(Parse(out), Expected());
}

}  // namespace
}  // namespace orbisca::testing
