/*
 * Keeps routes in a tree with one node per path segment and answers lookups by walking it. Adding
 * a route cuts its path into segments and creates the nodes it lacks; a lookup cuts the request
 * path the same way and backtracks through the tree. A match holds pointers into the stored routes
 * and nothing here locks, so routes are to be added before requests are looked up. Dispatching
 * reuses a match already made for the request or looks one up, then runs its handler.
 */
#include "routes/http/router.h"

#include <stdexcept>

namespace orbisca::routes::http {
namespace {

// The segments of a path after its leading "/": "/" is one empty segment. Each is a
// view into path.
void Split(std::string_view path, std::vector<std::string_view>& segs) {
  segs.clear();
  // Leaves segs empty, which Find reports as not found.
  if (path.empty() || path[0] != '/') return;
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    // A trailing slash counts: "/a/" gives "a" and "", so it differs from "/a".
    segs.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
}

// Falls back to the raw text when PercentDecode refuses it, so a malformed escape does not fail
// the lookup.
std::string Decode(std::string_view raw) {
  std::string out;
  if (raw.find('%') == std::string_view::npos || !PercentDecode(raw, out, false)) return std::string(raw);
  return out;
}

}  // namespace

struct Router::Node {
  struct Route {
    std::string method;  // "" for every method
    Handler handler;
    // In path order, paired by position with the values Find collects.
    std::vector<std::string> names;
    std::string path;
    Runs runs = Runs::Worker;
  };
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // Shared by every parameter name at this position, which is why the names are kept per route.
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::vector<Route> routes;

  Node* Literal(std::string_view seg) const {
    for (const auto& [k, n] : literals) {
      if (k == seg) return n.get();
    }
    return nullptr;
  }
};

Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
  // Wraps from the last to the first: with {A, B} the handler goes into B, then that into A, so A
  // runs first.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = [m = *it, next = std::move(handler)](Context& c) { return m(c, next); };
  }
  return handler;
}

Error ErrNotFound() { return NewHTTPError(404); }
Error ErrMethodNotAllowed() { return NewHTTPError(405); }
Error NotFoundHandler(Context&) { return ErrNotFound(); }

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Add(std::string_view method, std::string_view path, Handler handler, Runs runs) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("route path must begin with /: " + std::string(path));
  std::vector<std::string_view> segs;
  Split(path, segs);
  Node* node = root_.get();
  std::vector<std::string> names;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg == "*") {
      if (i + 1 != segs.size()) throw std::invalid_argument("wildcard must end the route: " + std::string(path));
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
      names.emplace_back("*");
    } else if (!seg.empty() && seg[0] == ':') {
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      names.emplace_back(seg.substr(1));
    } else {
      // Stored as written but compared with decoded request segments, so a literal is matched in
      // its unescaped form.
      Node* next = node->Literal(seg);
      if (!next) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
  }
  // "/:a" and "/:b" end at the same node, so for one method the later replaces the earlier, names
  // included.
  for (auto& r : node->routes) {
    if (r.method == method) {
      r.handler = std::move(handler);
      r.names = std::move(names);
      r.path = std::string(path);
      r.runs = runs;
      return;
    }
  }
  node->routes.push_back({std::string(method), std::move(handler), std::move(names), std::string(path), runs});
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  m.router = this;
  m.method = method;
  m.path = path;
  // Reused: Find runs for every request and never within itself.
  thread_local std::vector<std::string_view> segs;
  Split(path, segs);
  if (segs.empty()) return m;

  // Depth-first: literal, then parameter, then wildcard; values collects the
  // parameter values along the way.
  std::vector<std::string> values;
  auto walk = [&](auto& self, const Node* node, size_t i) -> const Node* {
    // A node without routes is only a prefix. With "/a/b" and "/:x" added, "/a" fails under the
    // literal and then matches with x = "a".
    if (i == segs.size()) return node->routes.empty() ? nullptr : node;
    std::string decoded;
    std::string_view seg = segs[i];
    // Decoded only after the split, so an escaped slash stays inside its segment.
    if (seg.find('%') != std::string_view::npos && PercentDecode(seg, decoded, false)) seg = decoded;
    if (const Node* lit = node->Literal(seg)) {
      if (const Node* r = self(self, lit, i + 1)) return r;
    }
    if (node->param && !seg.empty()) {
      values.emplace_back(seg);
      if (const Node* r = self(self, node->param.get(), i + 1)) return r;
      // Drops the value of the failed branch, keeping values in step with the route's names.
      values.pop_back();
    }
    if (node->wildcard && !node->wildcard->routes.empty()) {
      values.push_back(Decode(path.substr(static_cast<size_t>(segs[i].data() - path.data()))));
      return node->wildcard.get();
    }
    return nullptr;
  };
  const Node* node = walk(walk, root_.get(), 0);
  if (!node) return m;

  const Node::Route* found = nullptr;
  for (const auto& r : node->routes) {
    if (r.method == method) {
      found = &r;
      break;
    }
    // Keeps looking, since a route for the exact method may come later and wins.
    if (r.method.empty()) found = &r;
  }
  if (!found) {
    m.outcome = Outcome::MethodNotAllowed;
    return m;
  }
  m.outcome = Outcome::Found;
  m.handler = &found->handler;
  m.route_path = &found->path;
  m.names = &found->names;
  m.values = std::move(values);
  m.runs = found->runs;
  return m;
}

Error Router::Dispatch(Context& c) const {
  // Declared out here because m may point to it until the handler returns.
  Match own;
  Match* m = c.match();
  // Found by the server before the middleware ran; the request it was found for cannot
  // have changed since, but a match of another router or request is not taken.
  if (!m || m->router != this || m->method != c.Method() || m->path != c.Path()) {
    own = Find(c.Method(), c.Path());
    m = &own;
  }
  switch (m->outcome) {
    case Outcome::NotFound: return ErrNotFound();
    case Outcome::MethodNotAllowed: return ErrMethodNotAllowed();
    case Outcome::Found: break;
  }
  c.SetRoute(m->route_path, m->names, std::move(m->values));
  return (*m->handler)(c);
}

void Group::Add(std::string_view method, std::string_view path, Handler h, Runs runs) {
  // The prefix is joined as plain text before the path is checked, so with prefix "/api" an empty
  // path registers "/api" itself.
  router_->Add(method, prefix_ + std::string(path), Chain(middleware_, std::move(h)), runs);
}

}  // namespace orbisca::routes::http
