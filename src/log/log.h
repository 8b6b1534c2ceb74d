// The application logger and the Go-style printf formatter.
//
// One process-wide logger writes each record as one whole line to standard error
// (after InitLogger). Safe for concurrent use from any thread.
//
// Use the macros: they pass the calling function's short name.
//   LOG_INFO("Orbisca version %s", Version);
//   LOG_ERROR_TEXT(err.Text());   // an error's own text, never read as a format
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace orbisca::log {

// One argument of the formatter: a text, an integer, a float, a truth value.
// An Error formats as its text.
class Arg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;
  Arg(const char* s) : v_(std::string_view(s ? s : "")) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(bool b) : v_(b) {}
  Arg(int i) : v_(int64_t{i}) {}
  Arg(long i) : v_(int64_t{i}) {}
  Arg(long long i) : v_(int64_t{i}) {}
  Arg(unsigned i) : v_(uint64_t{i}) {}
  Arg(unsigned long i) : v_(uint64_t{i}) {}
  Arg(unsigned long long i) : v_(uint64_t{i}) {}
  Arg(double d) : v_(d) {}
  // Keeps the text alive for the duration of the call.
  Arg(const Error& e) : owned_(e.Text()), v_(std::string_view(owned_)) {}
  Arg(const Arg& o) : owned_(o.owned_), v_(o.v_) { if (!owned_.empty()) v_ = std::string_view(owned_); }
  Arg& operator=(const Arg&) = delete;

  const Value& value() const { return v_; }

 private:
  std::string owned_;
  Value v_;
};

// Go's fmt.Sprintf for the verbs %s %d %v %q %x %%; a verb without its argument
// gives "%!<verb>(MISSING)"; extra arguments give "%!(EXTRA ...)".
std::string Sprintf(std::string_view format, std::span<const Arg> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<Arg> args = {}) {
  return Sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

enum class Level { Critical, Error, Warning, Notice, Info, Debug };

// Attaches the logger's output to standard error. Before this call nothing is written.
void InitLogger();

// Writes one record whose message is taken as it is (no formatting).
void Write(Level level, std::string_view func, std::string_view message);

// Formats and writes one record.
void Logf(Level level, std::string_view func, std::string_view format, std::span<const Arg> args);
inline void Logf(Level level, std::string_view func, std::string_view format,
                 std::initializer_list<Arg> args = {}) {
  Logf(level, func, format, std::span<const Arg>(args.begin(), args.size()));
}

// The HTTP framework's own logger: one JSON object per line on standard output with the
// keys "time", "level", "prefix", "file", "line", "message". level is e.g. "ERROR" or "-".
void FrameworkLog(std::string_view level, std::string_view prefix, std::string_view file, int line,
                  std::string_view message);

}  // namespace orbisca::log

#define ORBISCA_LOGF(level, fmt, ...) \
  ::orbisca::log::Logf(::orbisca::log::Level::level, __func__, fmt, {__VA_ARGS__})
#define LOG_ERROR(fmt, ...) ORBISCA_LOGF(Error, fmt, ##__VA_ARGS__)
#define LOG_WARNING(fmt, ...) ORBISCA_LOGF(Warning, fmt, ##__VA_ARGS__)
#define LOG_NOTICE(fmt, ...) ORBISCA_LOGF(Notice, fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) ORBISCA_LOGF(Info, fmt, ##__VA_ARGS__)
// An error's own text, logged unchanged at error level.
#define LOG_ERROR_TEXT(text) ::orbisca::log::Write(::orbisca::log::Level::Error, __func__, text)
// The HTTP framework's shared logger at error level (prefix "-").
#define FRAMEWORK_LOG_ERROR(msg) ::orbisca::log::FrameworkLog("ERROR", "-", __FILE__, __LINE__, msg)
