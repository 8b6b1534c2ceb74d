// The iCalendar writer, fed with events made of the input.
//
// Input: fields separated by "|": the calendar's name, its product id, then per event
// summary|description|uid|timestamp|start|end|number of alarms, and per alarm time|description.
// Times are decimal Unix seconds (saturating at the ends of the 64-bit range); at most
// 64 events and 8 alarms per event are read.
//
// Checked: the document is the fixed head, the events and their alarms line by line in
// order, and "END:VCALENDAR", without carriage returns or a final line feed, whatever the
// texts hold (when the product id and the given UIDs hold no line break, as these are
// not escaped); escaped texts read back as they were; computed UIDs are the time of the
// timestamp and 45 hexadecimal digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical.h"

namespace {

namespace caldav = orbisca::caldav;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "ical: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class Fields {
 public:
  explicit Fields(std::string_view s) : s_(s) {}
  bool empty() const { return done_; }
  std::string Text() {
    if (done_) return {};
    const size_t bar = s_.find('|');
    std::string out(s_.substr(0, bar));
    if (bar == std::string_view::npos) {
      done_ = true;
    } else {
      s_.remove_prefix(bar + 1);
    }
    return out;
  }
  int64_t Int() { return std::strtoll(Text().c_str(), nullptr, 10); }

 private:
  std::string_view s_;
  bool done_ = false;
};

bool HasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What a reader of the escaped text gets: every line break as one line feed.
std::string Normalised(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) Fail("escaped text ends in a backslash", s);
    if (s[i] == 'n') {
      out += '\n';
    } else if (s[i] == '\\' || s[i] == ';' || s[i] == ',') {
      out += s[i];
    } else {
      Fail("unknown escape", s);
    }
  }
  return out;
}

// An escaped value: no line break, no unescaped ";" or ",", and it reads back.
void CheckEscaped(std::string_view escaped, std::string_view original) {
  if (HasBreak(escaped)) Fail("line break in an escaped text", escaped);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\') {
      ++i;
    } else if (escaped[i] == ';' || escaped[i] == ',') {
      Fail("unescaped separator", escaped);
    }
  }
  if (Unescaped(escaped) != Normalised(original)) Fail("escaped text does not read back", original);
}

class Doc {
 public:
  explicit Doc(std::string_view doc) : rest_(doc) {}
  void Expect(std::string_view prefix, std::string_view value) {
    const std::string_view line = Line();
    if (line.substr(0, prefix.size()) != prefix || line.substr(prefix.size()) != value) {
      Fail("unexpected line", std::string(line) + "\nwanted: " + std::string(prefix) + std::string(value));
    }
  }
  void End() {
    if (!done_) Fail("text after END:VCALENDAR", rest_);
  }

 private:
  std::string_view Line() {
    if (done_) Fail("document ends early");
    const size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
    }
    return line;
  }
  std::string_view rest_;
  bool done_ = false;
};

bool IsLowerHex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight-saving time, so local times cross its changes.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fields in(std::string_view(reinterpret_cast<const char*>(data), size));
  caldav::Config config;
  config.Name = in.Text();
  config.ProdID = in.Text();
  std::vector<caldav::Event> events;
  while (!in.empty() && events.size() < 64) {
    caldav::Event e;
    e.Summary = in.Text();
    e.Description = in.Text();
    e.UID = in.Text();
    e.TimestampUnix = in.Int();
    e.StartUnix = in.Int();
    e.EndUnix = in.Int();
    const int64_t alarms = in.Int();
    for (int64_t i = 0; i < alarms && i < 8 && !in.empty(); ++i) {
      caldav::Alarm a;
      a.TimeUnix = in.Int();
      a.Description = in.Text();
      e.Alarms.push_back(std::move(a));
    }
    events.push_back(std::move(e));
  }
  std::vector<std::string> given_uids;
  for (const auto& e : events) given_uids.push_back(e.UID);

  const std::string doc = caldav::ParseEvents(config, events);

  for (size_t i = 0; i < events.size(); ++i) {
    const caldav::Event& e = events[i];
    if (!given_uids[i].empty()) {
      if (e.UID != given_uids[i]) Fail("a given UID was changed", given_uids[i]);
      continue;
    }
    const std::string time = caldav::makeCalDavTimeFromUnixTime(e.TimestampUnix);
    if (e.UID.size() != time.size() + 45 || e.UID.substr(0, time.size()) != time ||
        !IsLowerHex(std::string_view(e.UID).substr(time.size())))
      Fail("computed UID malformed", e.UID);
  }

  const std::string name = caldav::EscapeText(config.Name);
  CheckEscaped(name, config.Name);
  if (doc.rfind("BEGIN:VCALENDAR\n", 0) != 0) Fail("document does not begin with BEGIN:VCALENDAR");
  if (doc.size() < 14 || doc.substr(doc.size() - 14) != "\nEND:VCALENDAR") Fail("document does not end right");

  bool breaks = HasBreak(config.ProdID);
  for (const auto& u : given_uids) breaks = breaks || HasBreak(u);
  if (breaks) return 0;  // unescaped values may start lines of their own

  if (doc.find('\r') != std::string::npos) Fail("carriage return in the document");
  Doc d(doc);
  d.Expect("BEGIN:VCALENDAR", "");
  d.Expect("VERSION:2.0", "");
  d.Expect("METHOD:PUBLISH", "");
  d.Expect("X-PUBLISHED-TTL:PT4H", "");
  d.Expect("X-WR-CALNAME:", name);
  d.Expect("PRODID:-//", config.ProdID + "//EN");
  for (const auto& e : events) {
    const std::string summary = caldav::EscapeText(e.Summary);
    const std::string description = caldav::EscapeText(e.Description);
    CheckEscaped(summary, e.Summary);
    CheckEscaped(description, e.Description);
    d.Expect("BEGIN:VEVENT", "");
    d.Expect("UID:", e.UID);
    d.Expect("SUMMARY:", summary);
    d.Expect("DESCRIPTION:", description);
    d.Expect("DTSTAMP:", caldav::makeCalDavTimeFromUnixTime(e.TimestampUnix));
    d.Expect("DTSTART:", caldav::makeCalDavTimeFromUnixTime(e.StartUnix));
    d.Expect("DTEND:", caldav::makeCalDavTimeFromUnixTime(e.EndUnix));
    for (const auto& a : e.Alarms) {
      const std::string trigger = caldav::calcAlarmDateFromReminder(e.StartUnix, a.TimeUnix);
      const __int128 diff = static_cast<__int128>(e.StartUnix) - a.TimeUnix;
      const auto minutes = static_cast<unsigned long long>((diff < 0 ? -diff : diff) / 60);
      if (trigger != (diff > 0 ? "-PT" : "PT") + std::to_string(minutes) + "M") Fail("wrong trigger", trigger);
      d.Expect("BEGIN:VALARM", "");
      d.Expect("TRIGGER:", trigger);
      d.Expect("ACTION:DISPLAY", "");
      const std::string desc = a.Description.empty() ? summary : caldav::EscapeText(a.Description);
      if (!a.Description.empty()) CheckEscaped(desc, a.Description);
      d.Expect("DESCRIPTION:", desc);
      d.Expect("END:VALARM", "");
    }
    d.Expect("END:VEVENT", "");
  }
  d.Expect("END:VCALENDAR", "");
  d.End();
  return 0;
}
