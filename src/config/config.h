// Configuration: built-in defaults, the file "config.<ext>" of the working directory,
// and ORBISCA_* environment variables, in rising order of precedence.
//
// InitConfig runs once at start-up before other threads start; afterwards the getters
// may be called from any thread. Environment variables are looked up at every call:
// the variable of "service.interface" is ORBISCA_SERVICE_INTERFACE, and an empty value
// counts as unset.
//
// The file is the first of config.json, .toml, .yaml, .yml, .properties, .props, .prop
// and .hcl found in the working directory; its keys may be nested ("service" holding
// "interface") or dotted ("service.interface"), in any case. A missing, unreadable or
// malformed file is reported on standard output, followed by "Using defaults.".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orbisca::config {

// Registers the defaults, enables the environment lookup and reads the file. Fails only
// when the operating system's random source fails (the default of service.JWTSecret),
// when the path of the running executable cannot be read (the default of
// service.rootpath) or when the file sets service.JWTSecret to the empty text; start-up
// must then end.
Error InitConfig();

// Typed getters; keys are dotted and case-insensitive ("service.JWTSecret"). None fails:
// a missing key or a value that does not fit gives the empty value ("", 0, false, 0).
//
// GetString: a text unchanged; a number or truth value from the file in its written form.
std::string GetString(std::string_view key);
// GetInt: a text with its base taken from the prefix ("0x20" -> 32, "010" -> 8, "abc" -> 0);
// a fractional number from the file cut to its whole part; true/false -> 1/0.
int64_t GetInt(std::string_view key);
// GetBool: a text is true for "1" "t" "T" "TRUE" "true" "True" and false otherwise
// ("yes" -> false); an integer is true when not 0.
bool GetBool(std::string_view key);
// GetDuration: a number, or a text without unit letters, counts nanoseconds ("45" -> 45ns);
// a text with units reads as such ("1h30m", "1.5s", "300ms", "2us", "2µs").
// mailer.queuetimeout holds seconds as a plain number: its reader multiplies the result
// by one second itself.
std::chrono::nanoseconds GetDuration(std::string_view key);

// Test hooks. Neither may run while another thread reads the configuration.
//
// InitConfigFrom is InitConfig searching `dir` (made absolute) instead of the working
// directory, and reading the link `exe_link` instead of /proc/self/exe for the default of
// service.rootpath.
Error InitConfigFrom(const std::string& dir, const std::string& exe_link = "/proc/self/exe");
// Forgets everything InitConfig set: no defaults, no file, no environment lookup.
void ResetForTest();

}  // namespace orbisca::config
