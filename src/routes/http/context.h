// What a handler sees of one request and how it answers: the request, the answer
// being built, the route parameters, a per-request value store and the answer
// helpers. None of it touches the network; the server fills a Context, runs the
// middleware chain on a worker thread and sends what the chain left in Response.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ascii.h"
#include "utils/error.h"
#include "utils/percent.h"

namespace orbisca::routes::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive comparison of header names.
inline bool HeaderNameEqual(std::string_view a, std::string_view b) { return utils::EqualFoldAscii(a, b); }

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  HeaderList headers;
  std::string body;
  std::string peer_ip;  // host part of the peer address, IPv4-mapped addresses as IPv4

  // The first value of a header, "" when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool committed = false;  // an answer has been set; later answers are refused

  std::string_view Header(std::string_view name) const;
  void SetHeader(std::string_view name, std::string_view value);  // replaces every earlier value
  void AddHeader(std::string_view name, std::string_view value);
};

// The framework's HTTP error: a status with a text message, or with a record already
// written as JSON. HTTP() gives the status and the message.
class HTTPStatusError final : public ErrorBase {
 public:
  HTTPStatusError(int status, std::string message, std::string json_body = {});
  std::string Text() const override;
  const HTTPError* HTTP() const override { return &http_; }
  int status() const { return http_.http_code; }
  const std::string& message() const { return http_.message; }
  // The record's JSON answered instead of {"message": ...}; empty for a text message.
  const std::string& json_body() const { return json_body_; }

 private:
  HTTPError http_;
  std::string json_body_;
};

// An HTTP error whose message is the status's reason phrase ("Forbidden" for 403).
Error NewHTTPError(int status);
Error NewHTTPError(int status, std::string message);
// An HTTP error answered with a record's JSON text as the body.
Error NewHTTPErrorJSON(int status, std::string json_body);

// The standard reason phrase of a status, "" for an unknown one.
std::string_view StatusText(int status);

using utils::ParseQuery;
using utils::PercentDecode;

// {"message": text}, compact or indented by two blanks; "<", ">", "&", U+2028, U+2029 and
// control characters escaped, invalid UTF-8 as U+FFFD.
std::string MessageJSON(std::string_view text, bool pretty);

class Context;
struct RouteMatch;  // router.h
using Handler = std::function<Error(Context&)>;
// Middleware runs around the rest of the chain; it calls next(c) to go on or
// answers itself.
using Middleware = std::function<Error(Context&, const Handler& next)>;
// Answers an error that the chain returned; see Context::HandleError.
using ErrorHandler = std::function<void(const Error&, Context&)>;

class Context {
 public:
  explicit Context(Request request);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  const std::string& Method() const { return request_.method; }
  // The request target as received (path and query).
  const std::string& URI() const { return request_.target; }
  // The path without the query string, as received.
  std::string_view Path() const;
  std::string_view QueryString() const;
  std::string_view Header(std::string_view name) const { return request_.Header(name); }
  const std::string& Body() const { return request_.body; }
  std::string_view ContentType() const { return request_.Header("Content-Type"); }
  // The client address: the first entry of X-Forwarded-For, else X-Real-IP, else the peer.
  std::string RemoteIP() const { return std::string(RemoteIPView()); }
  std::string_view RemoteIPView() const;

  // Route parameters in path order. A trailing wildcard is named "*".
  const std::vector<std::string>& ParamNames() const { return names_ ? *names_ : param_names_; }
  const std::vector<std::string>& ParamValues() const { return param_values_; }
  // The value of a route parameter, "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  void SetParams(std::vector<std::string> names, std::vector<std::string> values);
  // The route pattern that matched ("/api/v1/lists/:list"), "" when none.
  const std::string& RoutePath() const { return route_path_ ? *route_path_ : route_path_own_; }
  void SetRoutePath(std::string path) {
    route_path_own_ = std::move(path);
    route_path_ = nullptr;
  }
  // The route that matched, its pattern and names kept by the router (which outlives
  // every request), with the parameter values.
  void SetRoute(const std::string* path, const std::vector<std::string>* names, std::vector<std::string> values) {
    route_path_ = path;
    names_ = names;
    param_values_ = std::move(values);
  }
  // The route the server found for this request before the chain ran, for the router
  // to take instead of looking again; it must outlive the context. Null when none.
  void SetMatch(RouteMatch* m) { match_ = m; }
  RouteMatch* match() const { return match_; }

  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string QueryParam(std::string_view name) const;
  // True when the query string holds the parameter, with a value or without.
  bool HasQuery(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;

  // The per-request value store.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Answers. Each sets status, content type and body once; a second answer fails
  // with "response already committed" and changes nothing.
  Error JSON(int status, std::string json);    // "application/json; charset=UTF-8"
  Error String(int status, std::string text);  // "text/plain; charset=UTF-8"
  Error Blob(int status, std::string_view content_type, std::string bytes);
  Error NoContent(int status);
  void SetHeader(std::string_view name, std::string_view value) { response_.SetHeader(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { response_.AddHeader(name, value); }
  bool Committed() const { return response_.committed; }

  // Turns an error returned by the chain into the answer through the server's
  // central error handler (DefaultErrorHandler when the context has none).
  void HandleError(const Error& err);
  void SetErrorHandler(const ErrorHandler* handler) { error_handler_ = handler; }

 private:
  Error Commit(int status, std::string_view content_type, std::string body);

  Request request_;
  Response response_;
  std::vector<std::string> param_names_;
  const std::vector<std::string>* names_ = nullptr;  // the router's, instead of param_names_
  std::vector<std::string> param_values_;
  const std::string* route_path_ = nullptr;  // the router's, instead of route_path_own_
  std::string route_path_own_;
  RouteMatch* match_ = nullptr;
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::any>> store_;
  const ErrorHandler* error_handler_ = nullptr;
};

// The central error handler. Nothing is sent when the answer was already begun.
// A framework HTTP error answers its status with its record JSON or {"message": text};
// another error whose HTTP() is set answers its status and {"message": message};
// anything else 500 {"message":"Internal Server Error"}. A HEAD request gets no body.
void DefaultErrorHandler(const Error& err, Context& c);

}  // namespace orbisca::routes::http
