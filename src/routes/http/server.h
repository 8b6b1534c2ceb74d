// The HTTP/1.1 server: keep-alive connections served by network threads that read,
// write and run the handlers of routes that only compute; a route that may wait (a
// bcrypt hash, a database write) runs on a pool of worker threads, so it never holds
// up another connection.
//
// Everything is registered before Start and only read afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "routes/http/context.h"
#include "routes/http/middleware.h"
#include "routes/http/router.h"

namespace orbisca::routes::http {

// A connection that overruns a time limit is closed without an answer.
struct ServerOptions {
  using Duration = std::chrono::milliseconds;

  int network_threads = 0;  // 0: one per CPU; with every_route_waits one per two CPUs, at most 8
  int worker_threads = 0;   // 0: one per CPU, at least 8
  // Every handler may wait, reads too (each query crosses the network): none runs on a
  // network thread, whatever its route says.
  bool every_route_waits = false;
  size_t body_limit = 10 * 1024 * 1024;  // larger bodies are answered 413
  size_t header_limit = 64 * 1024;       // larger headers are answered 431
  // The whole header, counted from the accept or from a kept-alive connection's first byte.
  Duration header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for the first byte of its next request.
  Duration idle_timeout = std::chrono::seconds(30);
  // Reading a body and writing an answer: the longest pause without a byte moving, and the
  // grace after which the bytes must have moved at min_rate on average.
  Duration body_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  size_t min_rate = 1024;  // bytes per second; 0: pauses only
  // Open connections at most; 0: the descriptor limit (RLIMIT_NOFILE) less fd_reserve and
  // what the server's own threads use. Past the cap, a new connection makes the server close
  // an idle one (then one still reading a header, then the slowest body).
  size_t max_connections = 0;
  size_t fd_reserve = 128;  // descriptors left to the rest of the process (database, mail, cache)
  LineWriter out;           // the start line; empty: standard output
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stops at once if still running: open connections are cut and the destructor
  // waits for the handlers that are running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Root middleware, in the order added; runs for every request, routed or not.
  void Use(Middleware m);
  // A route group under prefix; the server keeps it.
  Group& AddGroup(std::string prefix);
  // Routes outside any group; see Runs for where their handlers run.
  void Add(std::string_view method, std::string_view path, Handler h, Runs runs = Runs::Worker) {
    root_.Add(method, path, std::move(h), runs);
  }
  void GET(std::string_view path, Handler h, Runs runs = Runs::Worker) { root_.GET(path, std::move(h), runs); }
  void POST(std::string_view path, Handler h, Runs runs = Runs::Worker) { root_.POST(path, std::move(h), runs); }
  void PUT(std::string_view path, Handler h, Runs runs = Runs::Worker) { root_.PUT(path, std::move(h), runs); }
  void DELETE(std::string_view path, Handler h, Runs runs = Runs::Worker) { root_.DELETE(path, std::move(h), runs); }
  void Any(std::string_view path, Handler h, Runs runs = Runs::Worker) { root_.Any(path, std::move(h), runs); }
  Router& router() { return router_; }

  // Replaces the central error handler (DefaultErrorHandler), e.g. to answer error
  // kinds of a higher layer with their own JSON; it may fall back to DefaultErrorHandler.
  void SetErrorHandler(ErrorHandler h) { error_handler_ = std::move(h); }

  // Listens on address (":3456" for every interface, "host:port", port 0 for a free
  // one), writes "⇨ http server started on <bound address>" and serves on threads of
  // its own. A failure is logged at error level and returned.
  Error Start(std::string_view address);
  // The bound port and address ("[::]:3456", "127.0.0.1:40123") once started.
  uint16_t Port() const;
  std::string Address() const;

  // Stops accepting, closes every connection not in a request's handler or answer (idle
  // ones and ones still sending a request), lets running requests finish and then closes
  // their connections. Fails with "context deadline exceeded" when connections
  // are still open at the deadline; the server is then left as it is.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);
  Error Shutdown(std::chrono::nanoseconds timeout) { return Shutdown(std::chrono::steady_clock::now() + timeout); }

  // Runs one request through the middleware and routes without the network and
  // returns what was answered; used by the network side and by tests.
  Response Serve(Request request);

  struct Net;  // the network side, in server.cpp

 private:
  friend struct Net;
  void Prepare();
  Error Listen(std::string_view address);
  // Runs c's request through the chain (the 413 one when too_large); the answer is in c.
  void Run(Context& c, bool too_large);

  ServerOptions options_;
  Router router_;
  Group root_{&router_, ""};
  std::deque<Group> groups_;
  std::vector<Middleware> middleware_;
  ErrorHandler error_handler_;
  Handler chain_;            // root middleware around the router
  Handler too_large_chain_;  // root middleware around the 413 answer
  std::unique_ptr<Net> net_;
};

}  // namespace orbisca::routes::http
