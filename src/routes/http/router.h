// Routing by method and path. Segments are literals, parameters (":list", one
// non-empty segment) or a trailing wildcard ("*", the rest of the path, which may be
// empty). A literal beats a parameter, which beats the wildcard; the first of them
// whose subtree matches the whole path decides, and a path matched by a route that
// lacks the request's method answers 405 without trying the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "routes/http/context.h"

namespace orbisca::routes::http {

// Wraps handler in the middleware, the first of the list outermost.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler);

// The answers of the router itself.
Error ErrNotFound();          // 404 {"message":"Not Found"}
Error ErrMethodNotAllowed();  // 405 {"message":"Method Not Allowed"}
// A handler that answers 404, for catch-all routes.
Error NotFoundHandler(Context& c);

class Router;

// Where a route's handler runs. Inline: on the network thread that read the request,
// for handlers that only compute; one that waited there (on a lock, a disk write, a
// password hash, the network) would hold up every connection of that thread. Worker:
// handed to the worker pool, which may wait.
enum class Runs : uint8_t { Worker, Inline };

// A route found for a request: what the router answers without running it.
struct RouteMatch {
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  Outcome outcome = Outcome::NotFound;
  const Router* router = nullptr;
  std::string_view method, path;  // what it was found for (the arguments of Find)
  const Handler* handler = nullptr;
  const std::string* route_path = nullptr;
  const std::vector<std::string>* names = nullptr;
  std::vector<std::string> values;
  Runs runs = Runs::Inline;  // unrouted requests are answered by the router itself
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route; one with the same method and path replaces the earlier one.
  // An empty method matches every method that has no route of its own.
  void Add(std::string_view method, std::string_view path, Handler handler, Runs runs = Runs::Worker);

  using Outcome = RouteMatch::Outcome;
  using Match = RouteMatch;
  // The match points into the router and into method and path, which must outlive it.
  Match Find(std::string_view method, std::string_view path) const;

  // Takes the match c carries (Context::SetMatch) when this router found it for c's
  // method and path, else finds the route; stores its parameters in c and runs it, or
  // returns ErrNotFound / ErrMethodNotAllowed.
  Error Dispatch(Context& c) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// Routes under a common prefix behind middleware of their own. A route runs behind
// the middleware the group held when the route was added.
class Group {
 public:
  Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  void Add(std::string_view method, std::string_view path, Handler h, Runs runs = Runs::Worker);
  void GET(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("GET", path, std::move(h), runs); }
  void HEAD(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("HEAD", path, std::move(h), runs); }
  void POST(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("POST", path, std::move(h), runs); }
  void PUT(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("PUT", path, std::move(h), runs); }
  void PATCH(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("PATCH", path, std::move(h), runs); }
  void DELETE(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("DELETE", path, std::move(h), runs); }
  // Every method.
  void Any(std::string_view path, Handler h, Runs runs = Runs::Worker) { Add("", path, std::move(h), runs); }

  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

}  // namespace orbisca::routes::http
