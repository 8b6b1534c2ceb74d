// A server on the HTTP layer that answers every GET "/" with one fixed small JSON
// object, through the same kind of root middleware the service uses (request log
// switched to a sink that drops the line), to measure what the layer itself costs.
// Usage: orbisca_ceiling [address] [network threads] [worker threads]
#include <csignal>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "routes/http/middleware.h"
#include "routes/http/server.h"

namespace http = orbisca::routes::http;

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http::ServerOptions opts;
  if (argc > 2) opts.network_threads = std::atoi(argv[2]);
  if (argc > 3) opts.worker_threads = std::atoi(argv[3]);
  http::Server server(opts);
  server.Use(http::RequestLogger({.writer = [](std::string_view) {}, .colour = {}}));
  server.Use(http::CORS());
  server.GET(
      "/", [](http::Context& c) { return c.JSON(200, R"({"id":1,"title":"ceiling","done":false})"); },
      http::Runs::Inline);
  if (server.Start(argc > 1 ? argv[1] : "127.0.0.1:3457")) return 1;

  int sig = 0;
  sigwait(&set, &sig);
  return server.Shutdown(std::chrono::seconds(5)) ? 1 : 0;
}
