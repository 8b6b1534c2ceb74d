// Start-up and shutdown of the service: the steps run in a fixed order, then the
// main thread waits for SIGINT (and only SIGINT) and shuts the HTTP server down.
#include <csignal>
#include <cstdlib>

#include <pthread.h>

#include <chrono>

#include "config/config.h"
#include "db/engine.h"
#include "docs/swagger.h"
#include "docs/viewer.h"
#include "log/log.h"
#include "mail/mail.h"
#include "models/records.h"
#include "routes/routes.h"

namespace {

constexpr const char* Version = "0.4";
constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// SIGINT is blocked from the first instruction on, so every thread started later
// inherits the block and only the main thread ever takes the signal (in sigwait).
void BlockInterrupt(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// Waits for SIGINT. One that arrived during start-up ends the process by the
// default action, as if nothing had been blocked.
void WaitForInterrupt(const sigset_t& set) {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT)) {
    std::signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

int main() {
  using namespace orbisca;
  sigset_t interrupt;
  BlockInterrupt(&interrupt);

  log::InitLogger();
  if (auto err = config::InitConfig()) {
    LOG_ERROR_TEXT(err.Text());
    return 1;
  }
  if (auto err = db::SetEngine(models::Tables())) {
    LOG_ERROR_TEXT(err.Text());
    return 1;
  }
  if (auto err = mail::StartMailDaemon()) {
    LOG_ERROR_TEXT(err.Text());
    return 1;
  }
  LOG_INFO("Orbisca version %s", Version);
  docs::SwaggerInfo().Version = Version;

  auto server = routes::NewServer();
  routes::RegisterRoutes(*server, {.viewer = docs::Viewer});
  // The server runs on threads of its own; a listening failure is logged by Start
  // and ends the process, which must not stay up without serving.
  if (auto err = server->Start(config::GetString("service.interface"))) return 1;

  WaitForInterrupt(interrupt);
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  LOG_INFO("Shutting down...");
  if (auto err = server->Shutdown(deadline)) {
    log::FrameworkLog("-", "-", __FILE__, __LINE__, err.Text());
    std::_Exit(1);
  }
  return 0;
}
