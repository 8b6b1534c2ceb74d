// The iCalendar writer of the calendar feed. It knows nothing of tasks or users:
// callers fill plain records and get the whole document as one text.
//
// Times are written as floating local times of the server's time zone. Lines are
// joined by a single line feed, never folded, and the document has no final line
// feed. Text values (calendar name, summaries, descriptions) are escaped, so no
// value can end its line and start properties or components of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbisca::caldav {

struct Config {
  std::string Name;    // display name of the calendar
  std::string ProdID;  // name of the producing product
};

struct Alarm {
  int64_t TimeUnix = 0;     // when to remind, Unix seconds
  std::string Description;  // empty: the event's summary stands in
};

struct Event {
  std::string Summary;
  std::string Description;
  std::string UID;  // empty: computed by ParseEvents and written back
  std::vector<Alarm> Alarms;
  int64_t TimestampUnix = 0;  // last change, Unix seconds
  int64_t StartUnix = 0;
  int64_t EndUnix = 0;
};

// The whole document. Fills the UID of every event whose UID is empty with the
// calendar time of its TimestampUnix followed by Sha256 of its summary.
std::string ParseEvents(const Config& config, std::span<Event> events);

// Unix seconds as local time "YYYYMMDDTHHMMSS", without a zone designator.
std::string makeCalDavTimeFromUnixTime(int64_t unixtime);

// The alarm trigger relative to the event's start in whole minutes, rounded toward
// zero: "-PT15M" before the start, "PT0M" at it, "PT10M" after it.
std::string calcAlarmDateFromReminder(int64_t eventStartUnix, int64_t reminderUnix);

// A TEXT value escaped for iCalendar: backslash, ";" and "," get a backslash, and
// every line break (LF, CR LF, CR) becomes "\n".
std::string EscapeText(std::string_view text);

}  // namespace orbisca::caldav
