/*
 * Builds the calendar text by appending one property after another to a single string. ParseEvents
 * drives the other functions: the calendar name, summaries and descriptions go through EscapeText,
 * times are formatted in the process's local zone, and each alarm trigger is derived from its
 * event's start. Computed UIDs are written back into the caller's events.
 */
#include "caldav/ical.h"

#include <cstdio>
#include <ctime>

#include "utils/digest.h"

namespace orbisca::caldav {

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
      case ';':
      case ',':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\r':
        // Skips the LF of a CR LF pair, which would otherwise give a second break.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string makeCalDavTimeFromUnixTime(int64_t unixtime) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unixtime);
  if (localtime_r(&t, &tm) == nullptr) {
    // Only for times whose year does not fit the C library's calendar; keeps the
    // fixed width so the document stays well-formed.
    return "00000101T000000";
  }
  char buf[64];
  // The year is widened before 1900 is added, since the sum may not fit an int.
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02d", static_cast<long long>(tm.tm_year) + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string calcAlarmDateFromReminder(int64_t eventStartUnix, int64_t reminderUnix) {
  // The sign comes from the times, not from the rounded minutes: 30 seconds before the start gives
  // "-PT0M".
  std::string out = eventStartUnix > reminderUnix ? "-PT" : "PT";
  // Unsigned difference: no overflow even for times at the ends of the range.
  const uint64_t diff = eventStartUnix > reminderUnix
                            ? static_cast<uint64_t>(eventStartUnix) - static_cast<uint64_t>(reminderUnix)
                            : static_cast<uint64_t>(reminderUnix) - static_cast<uint64_t>(eventStartUnix);
  out += std::to_string(diff / 60);
  out += 'M';
  return out;
}

std::string ParseEvents(const Config& config, std::span<Event> events) {
  std::string doc;
  auto line = [&doc](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // The line feed goes before every line but the first, so the document ends without one.
    if (!doc.empty()) doc.push_back('\n');
    doc.append(a).append(b).append(c);
  };

  line("BEGIN:VCALENDAR");
  line("VERSION:2.0");
  line("METHOD:PUBLISH");
  line("X-PUBLISHED-TTL:PT4H");
  line("X-WR-CALNAME:", EscapeText(config.Name));
  line("PRODID:-//", config.ProdID, "//EN");

  for (Event& e : events) {
    if (e.UID.empty()) {
      // Digests the raw summary, before any escaping. Events with equal summary and timestamp get
      // the same UID.
      e.UID = makeCalDavTimeFromUnixTime(e.TimestampUnix) + utils::Sha256(e.Summary);
    }
    const std::string summary = EscapeText(e.Summary);
    line("BEGIN:VEVENT");
    line("UID:", e.UID);
    line("SUMMARY:", summary);
    line("DESCRIPTION:", EscapeText(e.Description));
    line("DTSTAMP:", makeCalDavTimeFromUnixTime(e.TimestampUnix));
    line("DTSTART:", makeCalDavTimeFromUnixTime(e.StartUnix));
    line("DTEND:", makeCalDavTimeFromUnixTime(e.EndUnix));
    for (const Alarm& a : e.Alarms) {
      line("BEGIN:VALARM");
      line("TRIGGER:", calcAlarmDateFromReminder(e.StartUnix, a.TimeUnix));
      line("ACTION:DISPLAY");
      line("DESCRIPTION:", a.Description.empty() ? summary : EscapeText(a.Description));
      line("END:VALARM");
    }
    line("END:VEVENT");
  }
  line("END:VCALENDAR");
  return doc;
}

}  // namespace orbisca::caldav
