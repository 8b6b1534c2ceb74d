#include "routes/http/middleware.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "routes/http/jwt.h"

namespace orbisca::routes::http {
namespace {

// Appends v / 10^prec's fraction without trailing zeros (and without the point when
// it is zero); returns v / 10^prec.
uint64_t AppendFrac(std::string& digits_rev, uint64_t v, int prec) {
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

void AppendIntRev(std::string& digits_rev, uint64_t v) {
  if (v == 0) {
    digits_rev.push_back('0');
    return;
  }
  while (v > 0) {
    digits_rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

const char* StatusColour(int status) {
  if (status >= 500) return "\x1b[31m";
  if (status >= 400) return "\x1b[33m";
  if (status >= 300) return "\x1b[36m";
  return "\x1b[32m";
}

}  // namespace

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FormatHumanDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards, lowest digit first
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
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t len = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, len);
  if (nanos != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(z, sizeof z, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100), static_cast<int>(off / 60 % 60));
    out += z;
  }
  return out;
}

Middleware RequestLogger(RequestLogOptions options) {
  bool colour = options.colour == RequestLogOptions::Colour::Always ||
                (options.colour == RequestLogOptions::Colour::Auto && isatty(STDOUT_FILENO) == 1);
  LineWriter writer = options.writer ? std::move(options.writer) : LineWriter(WriteStdout);
  return [colour, writer](Context& c, const Handler& next) -> Error {
    auto start = std::chrono::steady_clock::now();
    if (Error err = next(c)) c.HandleError(err);
    auto latency = std::chrono::steady_clock::now() - start;

    std::string status = std::to_string(c.response().status);
    std::string line = FormatRFC3339Nano(std::chrono::system_clock::now());
    line += ": ";
    // The client's texts are escaped: a control character in them must not forge a line.
    log::AppendEscapedControls(line, c.RemoteIP());
    line += ' ';
    log::AppendEscapedControls(line, c.Method());
    line += ' ';
    if (colour) {
      line += StatusColour(c.response().status);
      line += status;
      line += "\x1b[0m";
    } else {
      line += status;
    }
    line += ' ';
    log::AppendEscapedControls(line, c.URI());
    line += ' ';
    line += FormatHumanDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
    line += " - ";
    log::AppendEscapedControls(line, c.Header("User-Agent"));
    line += '\n';
    writer(line);
    return {};
  };
}

Middleware CORS() {
  return [](Context& c, const Handler& next) -> Error {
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
    if (!requested.empty()) c.SetHeader("Access-Control-Allow-Headers", requested);
    return c.NoContent(204);
  };
}

Middleware TokenCheck(std::string key) {
  return [key = std::move(key)](Context& c, const Handler& next) -> Error {
    static constexpr std::string_view kScheme = "Bearer";
    std::string_view auth = c.Header("Authorization");
    if (auth.size() <= kScheme.size() + 1 || auth.substr(0, kScheme.size()) != kScheme) {
      return NewHTTPError(400, "missing or malformed jwt");
    }
    auto [claims, err] = VerifyHS256(auth.substr(kScheme.size() + 1), key);
    if (err) return NewHTTPError(401, "invalid or expired jwt");
    c.Set(std::string(kUserKey), std::move(claims));
    return next(c);
  };
}

}  // namespace orbisca::routes::http
