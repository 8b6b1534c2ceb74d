// Start-up and shutdown of the service.
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"

namespace {
constexpr const char* Version = "0.4";
}  // namespace

int main() {
  orbisca::log::InitLogger();
  if (auto err = orbisca::config::InitConfig()) {
    LOG_ERROR_TEXT(err.Text());
    return 1;
  }
  LOG_INFO("Orbisca version %s", Version);
  return 0;
}
