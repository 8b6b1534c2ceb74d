/*
 * Turns log calls into whole lines for two separate outputs: coloured text records for the
 * application and JSON objects for the HTTP framework. Logf expands its arguments and hands the
 * result to Write, which numbers, stamps and emits it; FrameworkLog builds its line itself,
 * without a number. Both share one process-wide state and hold its lock from reading the clock
 * until the writer returns. Application records are dropped until InitLogger or SetOutput supplies
 * a writer, while the framework log falls back to standard output.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/fd_write.h"

namespace orbisca::log {
namespace {

using std::chrono::system_clock;

// The writers and the clock are called with mu held, so none of them may log or call a setter: the
// mutex is not recursive and the thread would block on itself.
struct State {
  // Guards the outputs and the clock, and makes numbering and writing one step, so
  // lines appear in the order of their numbers and never interleave.
  std::mutex mu;
  Writer out;            // empty: detached
  Clock clock;           // empty: the system clock
  Writer framework_out;  // empty: standard output
  bool framework_terminal = false;
  std::atomic<uint64_t> records{0};
};

// Made on first use, so loggers at static initialisation find it ready.
State& TheState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

system_clock::time_point Now(const State& s) { return s.clock ? s.clock() : system_clock::now(); }

struct LocalTime {
  std::tm tm{};
  int64_t nanos = 0;
};

LocalTime ToLocal(system_clock::time_point t) {
  // Floor, not truncation, keeps nanos in 0..999999999 before 1970 too: a quarter second before
  // the epoch gives second -1 and nanos 750000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime lt;
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

std::string_view Colour(Level level) {
  switch (level) {
    case Level::Critical: return "\x1b[35m";
    case Level::Error: return "\x1b[31m";
    case Level::Warning: return "\x1b[33m";
    case Level::Notice: return "\x1b[32m";
    case Level::Info: return "";
    case Level::Debug: return "\x1b[36m";
  }
  return "";
}

std::string_view ShortLevel(Level level) {
  switch (level) {
    case Level::Critical: return "CRIT";
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Notice: return "NOTI";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
  }
  return "";
}

// The name without its enclosing module or type.
std::string_view ShortName(std::string_view func) {
  // Cuts after the last dot or colon: "models.(*List).Create" and "List::Create" both give
  // "Create".
  size_t cut = func.find_last_of(".:");
  return cut == std::string_view::npos ? func : func.substr(cut + 1);
}

std::string FormatLine(Level level, std::string_view func, uint64_t number, system_clock::time_point t,
                       std::string_view message) {
  LocalTime lt = ToLocal(t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, static_cast<int>(lt.nanos / 1000000));
  char num[24];
  // Three is the least width, not the limit: 10 gives "00a", 4096 gives "1000". The sixteen digits
  // of the largest 64-bit value still fit.
  std::snprintf(num, sizeof num, "%03llx", static_cast<unsigned long long>(number));

  std::string line;
  line.reserve(64 + func.size() + message.size());
  line += Colour(level);
  line += stamp;
  line += ' ';
  line += ShortName(func);
  line += " \u25b6 ";
  line += ShortLevel(level);
  line += ' ';
  line += num;
  line += "\x1b[0m ";
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

// JSON escapes the C0 controls; DEL, the C1 controls and U+2028/U+2029, which it lets
// through, are escaped too, so that no message drives a terminal or breaks the line.
std::string JsonString(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD; with the library's default handler dump would throw, and a stray
  // byte in a message would break off the log call.
  std::string json = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Each character escaped below starts with one of these three bytes, so a text without them is
  // finished here.
  if (json.find_first_of("\x7f\xc2\xe2") == std::string::npos) return json;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size() + 16);
  // Going byte by byte works because the dump is valid UTF-8, where 0xC2 and 0xE2 can only start a
  // sequence.
  for (size_t i = 0; i < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    auto next = [&](size_t k) -> unsigned {
      return i + k < json.size() ? static_cast<unsigned char>(json[i + k]) : 0u;
    };
    unsigned code = 0;
    size_t len = 0;
    if (c == 0x7F) {
      code = 0x7F;
      len = 1;
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) < 0xA0) {
      code = next(1);
      len = 2;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      code = 0x2028u + (next(2) - 0xA8u);
      len = 3;
    }
    if (len == 0) {
      out += json[i];
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    // The loop's own ++i steps over one byte; this skips the rest of the sequence.
    i += len - 1;
  }
  return out;
}

}  // namespace

void InitLogger() {
  SetOutput([](std::string_view line) { utils::WriteAll(STDERR_FILENO, line); });
}

void SetOutput(Writer writer) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.out = std::move(writer);
}

void SetClock(Clock clock) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.clock = std::move(clock);
}

void SetFrameworkOutput(Writer writer, bool terminal) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.framework_out = std::move(writer);
  s.framework_terminal = terminal;
}

void Write(Level level, std::string_view func, std::string_view message) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  // Leaves before the counter moves, so records dropped while detached leave no gap in the
  // numbers.
  if (!s.out) return;
  uint64_t number = s.records.fetch_add(1, std::memory_order_relaxed) + 1;
  s.out(FormatLine(level, func, number, Now(s), message));
}

void Logf(Level level, std::string_view func, std::string_view format, std::span<const Arg> args) {
  // The text is formatted before Write takes the lock, so long formatting does not hold up other
  // threads.
  Write(level, func, SprintfEscaped(format, args));
}

std::string FormatRFC3339Nano(system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lld", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                        lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, static_cast<long long>(lt.nanos));
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff counts seconds east of UTC: 3600 becomes 60 minutes and "+01:00", -12600 becomes
  // -210 and "-03:30".
  long off = lt.tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[32];
    long mag = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 60, mag % 60);
    out += zone;
  }
  return out;
}

void FrameworkLog(std::string_view level, std::string_view prefix, std::string_view file, int line,
                  std::string_view message) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  bool terminal = s.framework_out ? s.framework_terminal : ::isatty(STDOUT_FILENO) == 1;
  size_t slash = file.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);

  std::string out = "{\"time\":";
  out += JsonString(FormatRFC3339Nano(Now(s)));
  out += ",\"level\":";
  if (terminal && level == "ERROR") {
    out += "\"\x1b[31mERROR\x1b[0m\"";
  } else {
    out += JsonString(level);
  }
  out += ",\"prefix\":";
  out += JsonString(prefix);
  out += ",\"file\":";
  out += JsonString(base);
  out += ",\"line\":\"";
  out += std::to_string(line);
  out += "\",\"message\":";
  out += JsonString(message);
  out += "}\n";

  if (s.framework_out) {
    s.framework_out(out);
  } else {
    std::fflush(stdout);  // keep order with lines printed through stdio
    utils::WriteAll(STDOUT_FILENO, out);
  }
}

}  // namespace orbisca::log
