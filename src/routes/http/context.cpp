/*
 * Builds and reads the per-request Context: lookups in the request, the error values handlers
 * return, and the single answer written into Response. JSON, String, Blob and NoContent all go
 * through Commit, which accepts one answer and refuses later ones. An error that reaches
 * HandleError goes to the configured handler or to DefaultErrorHandler, which turns it into an
 * answer through the same helpers. Many lookups return views or pointers into the context's own
 * storage, so they must not outlive it.
 */
#include "routes/http/context.h"

#include <algorithm>

#include "utils/json_string.h"

namespace orbisca::routes::http {
namespace {

// The first match in list order wins. The view points into the list's own string, so changing the
// list can leave it dangling. A header present with an empty value looks the same as an absent
// one.
std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (HeaderNameEqual(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::Header(std::string_view name) const { return FindHeader(headers, name); }

std::string_view Response::Header(std::string_view name) const { return FindHeader(headers, name); }

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Dropping every match first leaves exactly one entry even after repeated AddHeader calls; the
  // new entry goes to the end of the list. Neither argument may be a view into this same list, as
  // the erase moves its strings.
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEqual(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

HTTPStatusError::HTTPStatusError(int status, std::string message, std::string json_body)
    : http_{status, 0, std::move(message)}, json_body_(std::move(json_body)) {}

std::string HTTPStatusError::Text() const {
  // For example "code=403, message=Forbidden"; a JSON body, when there is one, takes the place of
  // the message.
  return "code=" + std::to_string(http_.http_code) + ", message=" + (json_body_.empty() ? http_.message : json_body_);
}

Error NewHTTPError(int status) { return Error::Of(HTTPStatusError(status, std::string(StatusText(status)))); }

Error NewHTTPError(int status, std::string message) { return Error::Of(HTTPStatusError(status, std::move(message))); }

Error NewHTTPErrorJSON(int status, std::string json_body) {
  // The reason phrase still fills the message, so code that reads only HTTP() gets a text along
  // with the status.
  return Error::Of(HTTPStatusError(status, std::string(StatusText(status)), std::move(json_body)));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unlisted status such as 599 therefore gives NewHTTPError(599) an empty message, answered
    // as {"message":""}.
    default: return "";
  }
}

std::string MessageJSON(std::string_view text, bool pretty) {
  std::string out = pretty ? "{\n  \"message\": " : "{\"message\":";
  utils::AppendJSONString(out, text);
  out += pretty ? "\n}" : "}";
  return out;
}

Context::Context(Request request) : request_(std::move(request)) {
  response_.headers.reserve(8);  // the cross-origin ones, the content type and a few more
}

std::string_view Context::Path() const {
  std::string_view t = request_.target;
  // Without a '?' find returns npos, and substr then yields the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Context::QueryString() const {
  std::string_view t = request_.target;
  size_t q = t.find('?');
  // Splits at the first '?' only: "/a?b=1?c" gives "b=1?c".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Context::RemoteIPView() const {
  std::string_view forwarded = Header("X-Forwarded-For");
  // An empty header counts as absent and falls through to the next source. For "a, b" this returns
  // "a"; a single entry is returned whole.
  if (!forwarded.empty()) return forwarded.substr(0, forwarded.find(", "));
  std::string_view real = Header("X-Real-IP");
  if (!real.empty()) return real;
  return request_.peer_ip;
}

std::string Context::Param(std::string_view name) const {
  const std::vector<std::string>& names = ParamNames();
  // Names and values are set separately and may differ in length, so both bound the index.
  for (size_t i = 0; i < names.size() && i < param_values_.size(); ++i) {
    if (names[i] == name) return param_values_[i];
  }
  return {};
}

void Context::SetParams(std::vector<std::string> names, std::vector<std::string> values) {
  param_names_ = std::move(names);
  // Without this reset ParamNames() would go on returning the names of an earlier SetRoute, paired
  // with the new values.
  names_ = nullptr;
  param_values_ = std::move(values);
}

const std::vector<std::pair<std::string, std::string>>& Context::QueryParams() const {
  // Parsed on first use and kept. The flag, not an empty list, marks the work as done, so a
  // request without a query isn't parsed again. This const method writes members without a lock,
  // so two threads must not make the first call together.
  if (!query_parsed_) {
    query_ = ParseQuery(QueryString());
    query_parsed_ = true;
  }
  return query_;
}

std::string Context::QueryParam(std::string_view name) const {
  for (const auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return {};
}

bool Context::HasQuery(std::string_view name) const {
  // Compares keys because QueryParam gives "" both for "?pretty" and for no parameter at all.
  return std::any_of(QueryParams().begin(), QueryParams().end(), [&](const auto& kv) { return kv.first == name; });
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Appending may move the stored entries, so a pointer obtained from Get must not be kept across
  // a Set.
  store_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : store_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Error Context::Commit(int status, std::string_view content_type, std::string body) {
  // Checked before anything is written, so a refused answer leaves the first one intact.
  if (response_.committed) return Error("response already committed");
  response_.status = status;
  // An empty type, as NoContent passes, leaves any Content-Type set earlier in place.
  if (!content_type.empty()) response_.SetHeader("Content-Type", content_type);
  response_.body = std::move(body);
  response_.committed = true;
  return {};
}

Error Context::JSON(int status, std::string json) {
  return Commit(status, "application/json; charset=UTF-8", std::move(json));
}

Error Context::String(int status, std::string text) {
  return Commit(status, "text/plain; charset=UTF-8", std::move(text));
}

Error Context::Blob(int status, std::string_view content_type, std::string bytes) {
  return Commit(status, content_type, std::move(bytes));
}

Error Context::NoContent(int status) { return Commit(status, {}, {}); }

void Context::HandleError(const Error& err) {
  if (!err) return;
  // Both tests matter: the pointer may be null, and calling an empty std::function throws.
  if (error_handler_ && *error_handler_) {
    (*error_handler_)(err, *this);
  } else {
    DefaultErrorHandler(err, *this);
  }
}

void DefaultErrorHandler(const Error& err, Context& c) {
  if (c.Committed() || !err) return;
  int status = 500;
  std::string body;
  bool pretty = c.HasQuery("pretty");
  const HTTPError* h = err.HTTP();
  // Tested first because an HTTPStatusError also answers HTTP(), and the next branch would replace
  // its record with the plain message. The record is sent as written, whatever "pretty" says.
  if (const auto* he = err.As<HTTPStatusError>(); he && !he->json_body().empty()) {
    status = he->status();
    body = he->json_body();
  } else if (h && h->http_code >= 100 && h->http_code <= 999) {
    // Only three-digit codes get here; an http_code of 0, for instance, ends in the 500 below.
    status = h->http_code;
    body = MessageJSON(h->message, pretty);
  } else {
    // The error's own text is left out of the answer, and status keeps its initial 500.
    body = MessageJSON("Internal Server Error", pretty);
  }
  // Both fail only once an answer was begun, which is ruled out above.
  if (c.Method() == "HEAD") {
    (void)c.NoContent(status);
  } else {
    (void)c.JSON(status, std::move(body));
  }
}

}  // namespace orbisca::routes::http
