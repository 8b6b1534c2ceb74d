// Text rules of the configuration getters and of its messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisca::config::detail {

// A signed integer whose base follows from its prefix: "0x"/"0X" hexadecimal, a leading
// "0" octal, else decimal. nullopt for anything else or a value outside int64.
std::optional<int64_t> ParseIntWithPrefix(std::string_view s);

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"): "1h30m", "-1.5s", ".5ms". A lone "0"
// needs no unit. nullopt when it does not parse or leaves int64 nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDurationText(std::string_view s);

// The text between double quotes; quotes, backslashes, control and other non-printing
// characters and bytes that are not UTF-8 are written as backslash escapes.
std::string Quote(std::string_view s);

// The shortest decimal text that reads back as d, never in exponent form
// (1.5 -> "1.5", 1e21 -> "1000000000000000000000").
std::string FormatFloat(double d);

}  // namespace orbisca::config::detail
