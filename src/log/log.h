// The application logger and the Go-style printf formatter.
//
// One process-wide logger writes each record as one whole line to standard error
// (after InitLogger). Safe for concurrent use from any thread.
//
// Use the macros: they pass the calling function's short name.
//   LOG_INFO("Orbisca version %s", Version);
//   LOG_ERROR_TEXT(err.Text());   // an error's own text, never read as a format
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace orbisca::log {

// One argument of the formatter: a text, an integer, a float, a truth value.
// An Error formats as its text. Each argument also carries the name its type has
// in the formatter's messages ("%!d(string=abc)").
class Arg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;
  Arg(const char* s) : v_(std::string_view(s ? s : "")), type_("string") {}
  Arg(char* s) : Arg(static_cast<const char*>(s)) {}
  Arg(std::string_view s) : v_(s), type_("string") {}
  Arg(const std::string& s) : v_(std::string_view(s)), type_("string") {}
  Arg(bool b) : v_(b), type_("bool") {}
  Arg(int i) : v_(int64_t{i}), type_("int") {}
  Arg(long i) : v_(int64_t{i}), type_("int64") {}
  Arg(long long i) : v_(int64_t{i}), type_("int64") {}
  Arg(unsigned i) : v_(uint64_t{i}), type_("uint") {}
  Arg(unsigned long i) : v_(uint64_t{i}), type_("uint64") {}
  Arg(unsigned long long i) : v_(uint64_t{i}), type_("uint64") {}
  Arg(double d) : v_(d), type_("float64") {}
  // Keeps the text alive for the duration of the call.
  Arg(const Error& e) : owned_(e.Text()), owns_(true), v_(std::string_view(owned_)), type_("string") {}
  Arg(const Arg& o) : owned_(o.owned_), owns_(o.owns_), v_(o.v_), type_(o.type_) {
    if (owns_) v_ = std::string_view(owned_);
  }
  Arg& operator=(const Arg&) = delete;
  // Any other pointer would silently turn into a bool.
  template <class T>
  Arg(T*) = delete;

  const Value& value() const { return v_; }
  std::string_view type() const { return type_; }

 private:
  std::string owned_;
  bool owns_ = false;
  Value v_;
  const char* type_;
};

// Go's fmt.Sprintf for the verbs used here, with Go's texts for faulty calls:
//   %v  default form          %s  text            %d  decimal integer
//   %q  quoted text or rune   %x %X  hex of an integer or of a text's bytes
//   %o %b  octal and binary   %c  the rune of an integer   %t  truth value
//   %e %f %g  floats          %%  one "%"
// Flags "-+# 0", width and precision (digits or "*") work as in Go; argument
// indexes ("%[1]d") are not supported.
// Faults: a verb without its argument gives "%!d(MISSING)" (no argument is read
// that was not passed), a verb that does not fit the argument "%!d(string=abc)",
// a "%" at the end "%!(NOVERB)", extra arguments "%!(EXTRA int=1, string=a)".
std::string Sprintf(std::string_view format, std::span<const Arg> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<Arg> args = {}) {
  return Sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

// A value made safe to write into a log line: it can neither end the line nor drive a
// terminal. Control characters (C0, DEL, C1) and U+2028/U+2029 are written as escapes
// ("\n", "\r", "\t", "\x1b", "\x7f", "\u0085"), each byte that starts no valid UTF-8
// sequence as "\xNN"; everything else, the backslash included, stays byte for byte.
std::string EscapeControls(std::string_view text);
void AppendEscapedControls(std::string& out, std::string_view text);

// Sprintf with every text the arguments put in passed through EscapeControls; the format's
// own text (a final line feed, say) is kept. The messages of Logf are made this way.
std::string SprintfEscaped(std::string_view format, std::span<const Arg> args);

enum class Level { Critical, Error, Warning, Notice, Info, Debug };

// Attaches the logger's output to standard error. Before this call nothing is written.
void InitLogger();

// Writes one record whose message is taken as it is (no formatting, no escaping).
void Write(Level level, std::string_view func, std::string_view message);

// Formats and writes one record; the arguments' texts are escaped (SprintfEscaped).
void Logf(Level level, std::string_view func, std::string_view format, std::span<const Arg> args);
inline void Logf(Level level, std::string_view func, std::string_view format, std::initializer_list<Arg> args = {}) {
  Logf(level, func, format, std::span<const Arg>(args.begin(), args.size()));
}

// The HTTP framework's own logger: one JSON object per line on standard output with the
// keys "time", "level", "prefix", "file", "line", "message". level is e.g. "ERROR" or "-".
// file may be a path; its base name is written.
void FrameworkLog(std::string_view level, std::string_view prefix, std::string_view file, int line,
                  std::string_view message);

// Local time in RFC 3339 form with nine digits of nanoseconds:
// "2026-12-26T10:00:00.123456789+01:00" ("Z" for a zero offset).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Seams for tests. A Writer receives one whole line per call.
using Clock = std::function<std::chrono::system_clock::time_point()>;
using Writer = std::function<void(std::string_view line)>;
// Replaces the time source of both loggers; an empty Clock restores the system clock.
void SetClock(Clock clock);
// Replaces the application log's output; an empty Writer detaches it (nothing is written).
void SetOutput(Writer writer);
// Replaces the framework logger's output and says whether it counts as a terminal;
// an empty Writer restores standard output.
void SetFrameworkOutput(Writer writer, bool terminal);

}  // namespace orbisca::log

#define ORBISCA_LOGF(level, fmt, ...) ::orbisca::log::Logf(::orbisca::log::Level::level, __func__, fmt, {__VA_ARGS__})
#define LOG_ERROR(fmt, ...) ORBISCA_LOGF(Error, fmt, ##__VA_ARGS__)
#define LOG_WARNING(fmt, ...) ORBISCA_LOGF(Warning, fmt, ##__VA_ARGS__)
#define LOG_NOTICE(fmt, ...) ORBISCA_LOGF(Notice, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) ORBISCA_LOGF(Info, fmt, ##__VA_ARGS__)
// An error's own text, logged at error level as it is, but for its control characters.
#define LOG_ERROR_TEXT(text) \
  ::orbisca::log::Write(::orbisca::log::Level::Error, __func__, ::orbisca::log::EscapeControls(text))
// The HTTP framework's shared logger at error level (prefix "-").
#define FRAMEWORK_LOG_ERROR(msg) ::orbisca::log::FrameworkLog("ERROR", "-", __FILE__, __LINE__, msg)
