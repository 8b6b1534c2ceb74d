// Configuration: built-in defaults, the file "config.<ext>" of the working directory,
// and ORBISCA_* environment variables, in rising order of precedence.
//
// InitConfig runs once at start-up before other threads start; afterwards the getters
// may be called from any thread. Environment variables are looked up at every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orbisca::config {

// Registers the defaults, enables the environment lookup and reads the file. Fails only
// when the operating system's random source fails.
Error InitConfig();

// Typed getters; keys are dotted and case-insensitive ("service.JWTSecret").
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);
std::chrono::nanoseconds GetDuration(std::string_view key);

}  // namespace orbisca::config
