// The service's middleware: request log, cross-origin responder, bearer-token check.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "routes/http/context.h"

namespace orbisca::routes::http {

// Writes one whole line; the default writes it to standard output with one write(2).
using LineWriter = std::function<void(std::string_view line)>;
void WriteStdout(std::string_view text);

struct RequestLogOptions {
  LineWriter writer;  // empty: standard output
  // Colour the status: Auto does when standard output is a terminal.
  enum class Colour { Auto, Never, Always } colour = Colour::Auto;
};

// One line per request after the chain has answered (errors are answered first, so
// the line shows the final status):
// "${time_rfc3339_nano}: ${remote_ip} ${method} ${status} ${uri} ${latency_human} - ${user_agent}\n"
Middleware RequestLogger(RequestLogOptions options = {});

// Answers every OPTIONS request with 204 and the cross-origin headers; adds
// "Vary: Origin" and "Access-Control-Allow-Origin: *" to every other answer.
Middleware CORS();

// The bearer-token check: "Authorization: Bearer <token>", HS256 under key. A missing
// or malformed header answers 400 {"message":"missing or malformed jwt"}, a token that
// fails verification 401 {"message":"invalid or expired jwt"}. The verified claims
// (a nlohmann::json object) are stored under kUserKey.
Middleware TokenCheck(std::string key);
inline constexpr std::string_view kUserKey = "user";

// A duration the way people read it, three units below a second, h/m/s above:
// "0s", "999ns", "12.5µs", "1.234ms", "1.5s", "2m3.5s".
std::string FormatHumanDuration(std::chrono::nanoseconds d);
// Local time in RFC 3339 with up to nine fractional digits, trailing zeros dropped,
// and the zone offset or "Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace orbisca::routes::http
