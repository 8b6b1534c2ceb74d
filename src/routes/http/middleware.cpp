/*
 * Builds the three middlewares as closures over their settings and formats the time and latency
 * for the request log. The logger lets the chain run, has a returned error answered, and only then
 * reads the status and hands one finished line to its writer, so it sees the work of whatever is
 * registered after it. CORS sets its headers before going on and ends OPTIONS requests itself;
 * TokenCheck goes on only once the claims are stored in the Context. The formatters append to the
 * caller's string, so a line grows in one buffer.
 */
#include "routes/http/middleware.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <ctime>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "routes/http/jwt.h"
#include "utils/fd_write.h"

namespace orbisca::routes::http {
namespace {

// A short text built backwards, lowest digit first.
struct Reversed {
  // The longest duration, "-2562047h47m16.854775808s" for the lowest 64-bit count, takes 25
  // characters; the appending methods rely on that bound.
  char d[64];
  size_t n = 0;
  void push_back(char c) { d[n++] = c; }
  void operator+=(const char* s) {
    while (*s) d[n++] = *s++;
  }
};

// Appends v / 10^prec's fraction without trailing zeros (and without the point when
// it is zero); returns v / 10^prec.
uint64_t AppendFrac(Reversed& digits_rev, uint64_t v, int prec) {
  // Digits come lowest first, so the trailing zeros are met first and skipped until print turns
  // on. With v = 12500 and prec = 3 two zeros are dropped, '5' and '.' are pushed and 12 is
  // returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits_rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits_rev.push_back('.');
  return v;
}

void AppendIntRev(Reversed& digits_rev, uint64_t v) {
  // The loop below writes nothing for 0, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    digits_rev.push_back('0');
    return;
  }
  while (v > 0) {
    digits_rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

void AppendHumanDuration(std::string& out, std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Without this case zero would take the nanosecond branch and read "0ns".
  if (n == 0) {
    out += "0s";
    return;
  }
  bool neg = n < 0;
  // The sign is dropped in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  Reversed rev;
  if (u < 1'000'000'000ULL) {
    int prec;
    rev.push_back('s');
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFrac(rev, u, prec);
    AppendIntRev(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFrac(rev, u, 9);
    // For 123.5 s AppendFrac has pushed ".5" and returned 123: 123 % 60 gives the 3, 123 / 60 the
    // 2 minutes, and the text reads "2m3.5s". Hours are not reduced further, so there is no unit
    // for days.
    AppendIntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntRev(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  for (size_t i = rev.n; i > 0; --i) out.push_back(rev.d[i - 1]);
}

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// tm as strftime's "%Y-%m-%dT%H:%M:%S" writes it.
void AppendDateTime(std::string& out, const struct tm& tm) {
  const int year = tm.tm_year + 1900;
  // Two calls of Append2 write exactly four digits; other years are left to strftime, whose result
  // is the length to append.
  if (year < 1000 || year > 9999) {
    char buf[64];
    out.append(buf, strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    return;
  }
  Append2(out, year / 100);
  Append2(out, year % 100);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
}

// The zone's offset: "Z" or "+05:30".
void AppendZone(std::string& out, long off) {
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  // The sign goes first and is then removed, since / and % of a negative offset would give
  // negative digits. 19800 seconds become 5 and 30.
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 3600 % 100));
  out.push_back(':');
  Append2(out, static_cast<int>(off / 60 % 60));
}

// ".123456789" without trailing zeros; nothing for 0.
void AppendNanos(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char buf[10];
  buf[0] = '.';
  // All nine places are filled, so leading zeros survive: 5 gives ".000000005", while 120000000 is
  // cut back to ".12". The cut stops at a digit because nanos is not 0 here.
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  size_t len = 10;
  while (buf[len - 1] == '0') --len;
  out.append(buf, len);
}

void SplitNanos(std::chrono::system_clock::time_point t, int64_t& secs, int64_t& nanos) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns_total / 1'000'000'000;
  nanos = ns_total % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ns becomes
  // second -1 with 999999999 ns, which AppendNanos can write.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
}

// FormatRFC3339Nano for the request log: the local time of a second is worked out once
// per second and thread, like the answer's Date header.
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  // No second of a nanosecond clock reaches INT64_MIN, so the first call on a thread fills the
  // cache. The fraction is left out of it and written anew for each line.
  thread_local int64_t last = INT64_MIN;
  thread_local std::string date, zone;
  int64_t secs, nanos;
  SplitNanos(t, secs, nanos);
  if (secs != last) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    localtime_r(&tt, &tm);
    date.clear();
    AppendDateTime(date, tm);
    zone.clear();
    AppendZone(zone, tm.tm_gmtoff);
    last = secs;
  }
  out += date;
  AppendNanos(out, nanos);
  out += zone;
}

const char* StatusColour(int status) {
  // Red, yellow, cyan and green; the tests run from the highest class down, so each needs only a
  // lower bound.
  if (status >= 500) return "\x1b[31m";
  if (status >= 400) return "\x1b[33m";
  if (status >= 300) return "\x1b[36m";
  return "\x1b[32m";
}

}  // namespace

void WriteStdout(std::string_view text) { utils::WriteAll(STDOUT_FILENO, text); }

std::string FormatHumanDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendHumanDuration(out, d);
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  int64_t secs, nanos;
  SplitNanos(t, secs, nanos);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out;
  AppendDateTime(out, tm);
  AppendNanos(out, nanos);
  AppendZone(out, tm.tm_gmtoff);
  return out;
}

Middleware RequestLogger(RequestLogOptions options) {
  // Decided once, when the middleware is built, not for each request.
  bool colour = options.colour == RequestLogOptions::Colour::Always ||
                (options.colour == RequestLogOptions::Colour::Auto && isatty(STDOUT_FILENO) == 1);
  // Calling an empty std::function throws, so the default is put in here.
  LineWriter writer = options.writer ? std::move(options.writer) : LineWriter(WriteStdout);
  return [colour, writer](Context& c, const Handler& next) -> Error {
    // The steady clock is not moved by changes of the system time, so the latency cannot come out
    // negative.
    auto start = std::chrono::steady_clock::now();
    // The error must be answered before the status is read below; it counts as dealt with, hence
    // the empty Error returned at the end.
    if (Error err = next(c)) c.HandleError(err);
    auto latency = std::chrono::steady_clock::now() - start;

    const int code = c.response().status;
    char status[16];
    const size_t status_len = static_cast<size_t>(std::to_chars(status, status + sizeof status, code).ptr - status);
    const std::string_view agent = c.Header("User-Agent");
    std::string line;
    line.reserve(96 + c.URI().size() + agent.size());
    // The time logged is that of the finished answer, not of the request's arrival.
    AppendLogTime(line, std::chrono::system_clock::now());
    line += ": ";
    // The client's texts are escaped: a control character in them must not forge a line.
    log::AppendEscapedControls(line, c.RemoteIPView());
    line += ' ';
    log::AppendEscapedControls(line, c.Method());
    line += ' ';
    if (colour) {
      line += StatusColour(code);
      line.append(status, status_len);
      line += "\x1b[0m";
    } else {
      line.append(status, status_len);
    }
    line += ' ';
    log::AppendEscapedControls(line, c.URI());
    line += ' ';
    AppendHumanDuration(line, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
    line += " - ";
    log::AppendEscapedControls(line, agent);
    line += '\n';
    writer(line);
    return {};
  };
}

Middleware CORS() {
  return [](Context& c, const Handler& next) -> Error {
    // The headers are set before next runs, so an answer made from an error later on carries them
    // too.
    if (c.Method() != "OPTIONS") {
      c.AddHeader("Vary", "Origin");
      c.SetHeader("Access-Control-Allow-Origin", "*");
      return next(c);
    }
    c.AddHeader("Vary", "Origin");
    c.AddHeader("Vary", "Access-Control-Request-Method");
    c.AddHeader("Vary", "Access-Control-Request-Headers");
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
    std::string_view requested = c.Header("Access-Control-Request-Headers");
    // The requested list is sent back as it came; without one the header is left out.
    if (!requested.empty()) c.SetHeader("Access-Control-Allow-Headers", requested);
    return c.NoContent(204);
  };
}

Middleware TokenCheck(std::string key) {
  return [key = std::move(key)](Context& c, const Handler& next) -> Error {
    static constexpr std::string_view kScheme = "Bearer";
    std::string_view auth = c.Header("Authorization");
    // The token needs at least one character: "Bearer " has 7 and answers 400, "Bearer x" has 8
    // and goes on to verification. The scheme is compared with its case.
    if (auth.size() <= kScheme.size() + 1 || auth.substr(0, kScheme.size()) != kScheme) {
      return NewHTTPError(400, "missing or malformed jwt");
    }
    // The overload without a time is used, so expiry follows the process clock.
    auto [claims, err] = VerifyHS256(auth.substr(kScheme.size() + 1), key);
    if (err) return NewHTTPError(401, "invalid or expired jwt");
    // Stored before next runs; a handler gets the claims back by asking for a nlohmann::json under
    // kUserKey.
    c.Set(std::string(kUserKey), std::move(claims));
    return next(c);
  };
}

}  // namespace orbisca::routes::http
