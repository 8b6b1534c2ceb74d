// The network side of the server; the only file that sees Boost.Asio and Beast.
#include <utility>  // before Asio: g++ 12 in C++20 needs it there

#include "routes/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "routes/http/worker_pool.h"

namespace orbisca::routes::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", made once per second per thread.
std::string_view DateHeader() {
  // Per-thread state needs no lock. The returned view points into buf, which a later call on the
  // same thread may rewrite, so the caller must copy it at once, as Head does.
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// A header value with CR and LF replaced, so no answer header can split the answer.
void AppendHeaderValue(std::string& out, std::string_view v) {
  const size_t from = out.size();
  out += v;
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// Statuses 1xx, 204 and 304 have no body in HTTP, so Head gives them no Content-Length and
// Dispatch drops whatever body the handler set.
bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

template <class Int>
void AppendDecimal(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The answer's bytes before the body, into h (its capacity is reused).
void Head(std::string& h, const Response& r, bool close, bool keep_alive_1_0, size_t content_length) {
  h.clear();
  h.reserve(256 + r.headers.size() * 48);
  h += "HTTP/1.1 "sv;
  AppendDecimal(h, r.status);
  h += ' ';
  std::string_view reason = StatusText(r.status);
  h += reason.empty() ? std::string_view("status code ") : reason;
  if (reason.empty()) AppendDecimal(h, r.status);
  h += "\r\n"sv;
  bool has_date = false;
  for (const auto& [k, v] : r.headers) {
    // The framing headers are the server's own.
    if (HeaderNameEqual(k, "Content-Length") || HeaderNameEqual(k, "Connection") ||
        HeaderNameEqual(k, "Transfer-Encoding")) {
      continue;
    }
    has_date = has_date || HeaderNameEqual(k, "Date");
    AppendHeaderValue(h, k);
    h += ": "sv;
    AppendHeaderValue(h, v);
    h += "\r\n"sv;
  }
  if (!has_date) {
    h += "Date: "sv;
    h += DateHeader();
    h += "\r\n"sv;
  }
  if (BodyAllowed(r.status)) {
    h += "Content-Length: "sv;
    AppendDecimal(h, content_length);
    h += "\r\n"sv;
  }
  if (close) {
    h += "Connection: close\r\n"sv;
  } else if (keep_alive_1_0) {
    h += "Connection: keep-alive\r\n"sv;
  }
  h += "\r\n"sv;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto& a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string PeerIP(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The ordinary ends of a connection: the client left, or Close here cancelled the operation. Write
// does not log these.
bool IsDisconnect(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == bhttp::error::end_of_stream;
}

// Whether the connection stays open after the answer, from the first Connection header.
bool KeepAlive(const Request& r, bool http_1_0) {
  std::string_view c = r.Header("Connection");
  bhttp::token_list tokens{beast::string_view(c.data(), c.size())};
  return http_1_0 ? tokens.exists("keep-alive") : !tokens.exists("close");
}

// Static storage, so the bytes outlast the asynchronous write that sends them.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Where to listen: a host (empty for every interface) and a port (0 for a free one).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "[IPv6 address]:port" or ":port"; an empty port is port 0. The error's
// text is what follows "listen tcp <address>: ".
Error ParseListenAddress(std::string_view address, ListenAddress& out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(port_text)) > 65535) {
      return Error("address " + port_text + ": invalid port");
    }
  }
  out.host = std::move(host);
  out.port = static_cast<uint16_t>(port);
  return {};
}

// The endpoints to try in turn: for every interface IPv6 with IPv4 mapped in, then IPv4
// alone for where IPv6 is missing; else the host's addresses.
Error ListenEndpoints(asio::io_context& ioc, const ListenAddress& at, std::vector<tcp::endpoint>& out) {
  if (at.host.empty()) {
    out.emplace_back(asio::ip::address_v6::any(), at.port);
    out.emplace_back(asio::ip::address_v4::any(), at.port);
    return {};
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(at.host, std::to_string(at.port), tcp::resolver::numeric_service, ec);
  if (ec) return Error("lookup " + at.host + ": " + ec.message());
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) return Error("lookup " + at.host + ": no such host");
  return {};
}

// An acceptor listening on the first endpoint that opens, binds and listens. Only the
// IPv6 endpoint for every interface may fail for the next to be tried, and only where
// IPv6 is not there at all. The error's text is what follows "listen tcp <address>: ".
Error OpenAcceptor(asio::io_context& ioc, const ListenAddress& at, tcp::acceptor& out) {
  std::vector<tcp::endpoint> candidates;
  if (Error err = ListenEndpoints(ioc, at, candidates)) return err;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ioc);
  std::string op;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    ec.clear();
    acceptor = tcp::acceptor(ioc);
    op = "socket";
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (at.host.empty() && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
      op = "bind";
      acceptor.bind(ep, ec);
    }
    if (!ec) {
      op = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    // Fall back to IPv4 only where IPv6 is not there at all.
    if (!ec ||
        !(at.host.empty() && i == 0 &&
          (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available))) {
      break;
    }
  }
  if (ec) return Error(op + ": " + ec.message());
  out = std::move(acceptor);
  return {};
}

// The connection cap when none is set: the descriptor limit less `reserve`, or half the
// limit where that leaves too few.
size_t DefaultConnectionCap(size_t reserve) {
  rlimit lim{};
  size_t limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) limit = lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : lim.rlim_cur;
  return limit > 2 * reserve ? limit - reserve : std::max<size_t>(limit / 2, 1);
}

}  // namespace

// Parses one request straight into the Request the handlers get, with no header
// container of its own in between: names, values, method and target as received.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  Request request;
  bool http_1_0 = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    http_1_0 = version < 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (request.headers.empty()) request.headers.reserve(12);
    request.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  // The parser has refused a Content-Length above the body limit before this.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

class Connection;
using Clock = std::chrono::steady_clock;

// Accepting for this long without running out of descriptors ends an episode: the next
// shortage is logged again and the cap lowered for it is lifted.
constexpr auto kEpisodeGap = std::chrono::seconds(10);
// Sockets accepted beyond the cap while nothing could be closed for them (every
// connection is in a request): past this many the acceptor waits instead of taking more.
constexpr size_t kHeadroom = 16;

struct Server::Net {
  struct Thread {
    // Declared before the io_context so that it outlives the handlers the io_context
    // destroys at the end.
    std::unordered_set<Connection*> conns;  // touched only on this thread
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    size_t index = 0;
  };

  Server& server;
  std::deque<Thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::optional<WorkerPool> pool;
  tcp::endpoint bound;
  size_t next = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;                    // connections alive, guarded by mu
  std::atomic<size_t> sockets{0};  // accepted and not yet destroyed
  size_t cap = 0;                  // the connection cap
  // Touched only by the acceptor, on threads[0].
  size_t room = 0;                   // the cap, lowered while descriptors run short
  bool exhausted = false;            // an episode of running out of descriptors is on
  Clock::time_point exhausted_at{};  // its last failed accept
  Clock::duration backoff{};

  explicit Net(Server& s) : server(s) {}
  ~Net() {
    Stop();
    // Requests the pool never ran release their connections first, while the
    // io_contexts that own the sockets are still there.
    pool.reset();
    accept_retry.reset();
    acceptor.reset();
    // Destroying the io_contexts frees handlers still queued, and with them their connections,
    // which call ConnectionClosed. That needs mu and cv, which are declared after threads and
    // would be gone first if this were left to member destruction.
    threads.clear();
  }

  const ServerOptions& options() const { return server.options_; }
  void Run(Context& c, bool too_large) { server.Run(c, too_large); }
  Router::Match Find(const Context& c) const { return server.router_.Find(c.Method(), c.Path()); }

  // Takes the listening acceptor, starts the worker pool and accepting, then the threads.
  void Start(tcp::acceptor listener, size_t workers, size_t spinners);
  void Accept();
  void RetryAccept(Clock::duration after);
  void OnAcceptError(boost::system::error_code ec);
  // Closes the connection of t best given up for a new one (not `except`); when t has
  // none, asks the following threads, `hops` threads in all. Runs on t.
  void Shed(Thread& t, const Connection* except, size_t hops);
  void ConnectionOpened() {
    std::lock_guard lock(mu);
    ++open;
  }
  void ConnectionClosed() {
    sockets.fetch_sub(1);
    std::lock_guard lock(mu);
    if (--open == 0) cv.notify_all();
  }
  // Closes the listener and every connection not busy with a request; busy ones
  // close once their answer is written.
  void BeginShutdown();
  // Ends all at once: cuts every connection, stops the threads, waits for the
  // handlers that are running.
  void Stop();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase : uint8_t {
    kFresh,   // accepted, no byte yet
    kIdle,    // kept alive after an answer, no byte of the next request yet
    kHeader,  // reading a header
    kBody,    // reading a body (the 100 Continue included)
    kBusy,    // the handler runs
    kWrite,   // writing the answer
    kDrain,   // answered; reading what the client still sends before closing
  };

  Connection(Server::Net& net, Server::Net::Thread& thread, tcp::socket socket)
      : net_(net), thread_(thread), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    net_.ConnectionOpened();
    thread_.conns.insert(this);
  }
  ~Connection() {
    thread_.conns.erase(this);
    net_.ConnectionClosed();
  }

  void Begin() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    peer_ip_ = PeerIP(socket_);
    Enter(Phase::kFresh);
    Arm(since_ + net_.options().header_timeout);
    ReadHeader();
  }

  // In a handler or writing its answer: what shutdown waits for and shedding spares.
  bool InRequest() const { return phase_ == Phase::kBusy || phase_ == Phase::kWrite; }

  // The order in which connections are given up for new ones, lowest first: idle ones,
  // oldest first; then those in a header, oldest first; then bodies, slowest first.
  // None for a connection in a request or closed already.
  std::optional<std::pair<int, double>> ShedKey(Clock::time_point now) const {
    if (closed_) return std::nullopt;
    double since = std::chrono::duration<double>(since_.time_since_epoch()).count();
    switch (phase_) {
      case Phase::kFresh:
      case Phase::kIdle:
      case Phase::kDrain: return std::pair{0, since};
      case Phase::kHeader: return std::pair{1, since};
      case Phase::kBody:
        return std::pair{
            2, static_cast<double>(moved_) / std::max(1e-3, std::chrono::duration<double>(now - since_).count())};
      default: return std::nullopt;
    }
  }

  void Close() {
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel(ec);
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void Enter(Phase p) {
    phase_ = p;
    since_ = Clock::now();
    moved_ = 0;
  }

  // One timer per connection, re-armed only when a deadline comes earlier than its
  // pending wait: a later one is looked at when the wait ends.
  void Arm(Clock::time_point deadline) {
    deadline_ = deadline;
    if (waiting_ && expiry_ <= deadline) return;
    waiting_ = true;
    expiry_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->OnTimer();
    });
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }
  void OnTimer() {
    waiting_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return Arm(deadline_);
    Close();
  }

  // Bytes of a body or an answer moved: the deadline is the pause limit after the last
  // of them, and no later than the grace plus the time min_rate would have needed.
  void Progress(size_t n, ServerOptions::Duration timeout) {
    moved_ += n;
    Clock::time_point deadline = Clock::now() + timeout;
    if (size_t rate = net_.options().min_rate) {
      double seconds = std::min(static_cast<double>(moved_) / static_cast<double>(rate), 1e7);  // no overflow
      auto needed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      deadline = std::min(deadline, since_ + timeout + needed);
    }
    Arm(deadline);
  }

  void ReadHeader() {
    if (net_.stopping && buffer_.size() == 0) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(net_.options().header_limit, UINT32_MAX)));
    parser_->body_limit(net_.options().body_limit);
    if (buffer_.size() > 0) {  // pipelined: the next request has begun
      Enter(Phase::kHeader);
      Arm(since_ + net_.options().header_timeout);
      return ReadHeaderRest();
    }
    if (phase_ != Phase::kFresh) {
      Enter(Phase::kIdle);
      Arm(since_ + net_.options().idle_timeout);
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->Close();
      // A fresh connection's header time counts from the accept.
      if (self->phase_ == Phase::kIdle) self->Arm(Clock::now() + self->net_.options().header_timeout);
      self->Enter(Phase::kHeader);
      self->ReadHeaderRest();
    });
  }

  void ReadHeaderRest() {
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(boost::system::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Dispatch(false);
    Enter(Phase::kBody);
    Arm(since_ + net_.options().body_timeout);
    parser_->eager(true);
    if (utils::EqualFoldAscii(parser_->request.Header("Expect"), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch(false);
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (ec) return self->OnReadError(ec);
                             self->Progress(n, self->net_.options().body_timeout);
                             self->ReadBody();
                           });
  }

  // Errors of both the header and the body read end here. An oversized body still goes through a
  // worker, so that middleware sees the request and the 413 is built like other answers; a
  // connection that sent nothing is closed without an answer.
  void OnReadError(boost::system::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      drain_ = true;
      return Dispatch(true);
    }
    if (IsDisconnect(ec) || !parser_ || !parser_->got_some()) return Close();
    if (ec == bhttp::error::header_limit) return WriteRaw(431);
    WriteRaw(400);
  }

  // A request the parser refused: a short plain answer, then the connection ends.
  void WriteRaw(int status) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    head_ = "HTTP/1.1 " + text +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n\r\n" + text;
    body_.clear();
    close_ = true;
    drain_ = true;
    Write();
  }

  // After an answer to a request whose rest was not read: stop sending and read what
  // the client still sends (up to a bound) before closing, so that closing with
  // unread data does not reset the connection before the client has read the answer.
  void Drain() {
    if (phase_ != Phase::kDrain) {
      Enter(Phase::kDrain);
      Arm(since_ + net_.options().body_timeout);
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
    }
    socket_.async_read_some(asio::buffer(scratch_.get(), kScratch),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->Close();
                              self->Drain();
                            });
  }

  // Runs the request here when its route only computes, else hands it to a worker; the
  // answer is written from this connection's thread either way.
  void Dispatch(bool too_large) {
    Enter(Phase::kBusy);
    Disarm();
    Request& r = parser_->request;
    if (too_large) r.body = std::string();
    r.peer_ip = peer_ip_;
    keep_alive_ = !too_large && KeepAlive(r, parser_->http_1_0);
    http_1_0_ = parser_->http_1_0;
    ctx_.emplace(std::move(r));
    parser_.reset();
    // One large request should not pin its read buffer for the connection's life.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();

    bool here = too_large;
    if (!too_large) {
      // Found once, here; the router takes this match instead of looking again.
      match_ = net_.Find(*ctx_);
      ctx_->SetMatch(&match_);
      here = match_.runs == Runs::Inline && !net_.options().every_route_waits;
    }
    if (here) {
      Answer(too_large);
      return Write();
    }
    // The worker touches only the request's state; this thread leaves it alone until
    // the answer is posted back.
    net_.pool->Post([self = shared_from_this(), too_large] {
      self->Answer(too_large);
      Connection* c = self.get();
      asio::post(c->socket_.get_executor(), [self = std::move(self)] { self->Write(); });
    });
  }

  // Runs the chain and makes the answer's bytes, then drops the request.
  void Answer(bool too_large) {
    const bool head_only = ctx_->Method() == "HEAD";
    net_.Run(*ctx_, too_large);
    Response& res = ctx_->response();
    close_ = !keep_alive_ || net_.stopping;
    Head(head_, res, close_, keep_alive_ && http_1_0_, res.body.size());
    if (head_only || !BodyAllowed(res.status)) {
      body_.clear();
    } else {
      body_ = std::move(res.body);
    }
    ctx_.reset();
    match_ = {};
  }

  void Write() {
    Enter(Phase::kWrite);
    Arm(since_ + net_.options().write_timeout);
    WriteSome();
  }

  void WriteSome() {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_)};
    if (moved_ < head_.size()) {
      bufs[0] += moved_;
    } else {
      bufs[0] = {};
      bufs[1] += moved_ - head_.size();
    }
    socket_.async_write_some(bufs, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) {
        if (!IsDisconnect(ec)) FRAMEWORK_LOG_ERROR("write: " + ec.message());
        return self->Close();
      }
      self->Progress(n, self->net_.options().write_timeout);
      if (self->moved_ < self->head_.size() + self->body_.size()) return self->WriteSome();
      self->OnWritten();
    });
  }

  void OnWritten() {
    head_.clear();          // kept: the next head fits
    body_ = std::string();  // not kept: an answer's body may be large
    if (drain_ && !net_.stopping) return Drain();
    if (close_ || net_.stopping) return Close();
    ReadHeader();
  }

  Server::Net& net_;
  Server::Net::Thread& thread_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> parser_;
  std::string peer_ip_;
  std::string head_, body_;
  // The request being answered: made and dropped on this thread, used by a worker
  // in between when its route may wait.
  std::optional<Context> ctx_;
  Router::Match match_;
  bool keep_alive_ = false;
  bool http_1_0_ = false;
  Phase phase_ = Phase::kFresh;
  Clock::time_point since_{};                              // the phase began
  size_t moved_ = 0;                                       // bytes of body or answer in this phase
  Clock::time_point deadline_ = Clock::time_point::max();  // closed when reached
  Clock::time_point expiry_{};                             // the pending timer wait ends
  bool waiting_ = false;                                   // a timer wait is pending
  bool closed_ = false;
  bool close_ = false;
  bool drain_ = false;
  static constexpr size_t kScratch = 16 * 1024;
  static constexpr size_t kDrainLimit = 256 * 1024;
  std::unique_ptr<char[]> scratch_;
  size_t drained_ = 0;
};

void Server::Net::Accept() {
  // Over the cap with nothing to close: wait for requests to end.
  if (sockets.load() >= room + kHeadroom) return RetryAccept(std::chrono::milliseconds(10));
  Thread& t = threads[next];
  next = (next + 1) % threads.size();
  acceptor->async_accept(t.ioc, [this, &t](boost::system::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) return OnAcceptError(ec);
    if (exhausted && Clock::now() - exhausted_at > kEpisodeGap) {
      exhausted = false;
      room = cap;
    }
    backoff = {};
    bool over = sockets.fetch_add(1) + 1 > room;
    // The socket belongs to t's io_context; start it there.
    asio::post(t.ioc, [this, &t, s = std::move(socket), over]() mutable {
      auto c = std::make_shared<Connection>(*this, t, std::move(s));
      if (over) Shed(t, c.get(), threads.size());
      c->Begin();
    });
    Accept();
  });
}

void Server::Net::RetryAccept(Clock::duration after) {
  accept_retry->expires_after(after);
  accept_retry->async_wait([this](boost::system::error_code ec) {
    if (!ec && !stopping) Accept();
  });
}

void Server::Net::OnAcceptError(boost::system::error_code ec) {
  bool short_of_descriptors = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                              ec == asio::error::no_memory ||
                              ec == boost::system::error_code(ENFILE, boost::system::system_category());
  if (!short_of_descriptors) {
    FRAMEWORK_LOG_ERROR("accept: " + ec.message());
    return RetryAccept(std::chrono::milliseconds(50));
  }
  // One line per episode. The rest of the process holds more descriptors than its
  // reserve: keep the connections below the count that just failed, and close one per
  // thread now so the waiting clients get in.
  auto now = Clock::now();
  if (!exhausted || now - exhausted_at > kEpisodeGap) FRAMEWORK_LOG_ERROR("accept: " + ec.message());
  exhausted = true;
  exhausted_at = now;
  size_t n = sockets.load();
  room = std::min(room, n > threads.size() ? n - threads.size() : size_t{1});
  for (auto& t : threads) asio::post(t.ioc, [this, &t] { Shed(t, nullptr, 1); });
  backoff = std::clamp<Clock::duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(200));
  RetryAccept(backoff);
}

void Server::Net::Shed(Thread& t, const Connection* except, size_t hops) {
  auto now = Clock::now();
  Connection* victim = nullptr;
  std::pair<int, double> best{};
  for (Connection* c : t.conns) {
    if (c == except) continue;
    auto key = c->ShedKey(now);
    if (key && (!victim || *key < best)) {
      victim = c;
      best = *key;
    }
  }
  if (victim) return victim->Close();
  if (hops <= 1) return;
  Thread& n = threads[(t.index + 1) % threads.size()];
  asio::post(n.ioc, [this, &n, hops] { Shed(n, nullptr, hops - 1); });
}

void Server::Net::BeginShutdown() {
  stopping = true;
  asio::post(threads[0].ioc, [this] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (accept_retry) accept_retry->cancel();
  });
  for (auto& t : threads) {
    asio::post(t.ioc, [&t] {
      std::vector<Connection*> done;
      for (Connection* c : t.conns) {
        if (!c->InRequest()) done.push_back(c);
      }
      for (Connection* c : done) c->Close();
    });
  }
}

void Server::Net::Stop() {
  // Shutdown and the destructor both end up here; the second call does nothing.
  if (stopped) return;
  stopped = true;
  stopping = true;
  for (auto& t : threads) {
    asio::post(t.ioc, [this, &t] {
      boost::system::error_code ec;
      if (&t == &threads[0]) {
        if (acceptor) acceptor->close(ec);
        if (accept_retry) accept_retry->cancel();
      }
      // Close only cancels; the handlers that release a connection run later, so conns does not
      // change during this loop.
      for (Connection* c : t.conns) c->Close();
    });
    // The posted close above still counts as work, so run() cannot return before it has been
    // executed.
    t.work.reset();
  }
  // Let the closes above run, then end the loops.
  for (auto& t : threads) {
    // Not joinable when Listen failed before starting the threads.
    if (t.thread.joinable()) t.thread.join();
  }
  // Handlers still running finish here. Their answers are posted to loops that have ended and are
  // freed with the io_contexts.
  if (pool) pool->Stop();
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// The network goes first, because its threads and workers still use the router, the chains and the
// options.
Server::~Server() { net_.reset(); }

void Server::Use(Middleware m) { middleware_.push_back(std::move(m)); }

Group& Server::AddGroup(std::string prefix) { return groups_.emplace_back(&router_, std::move(prefix)); }

void Server::Prepare() {
  // Built once, by the first Serve or Listen, so middleware passed to Use after that does not run.
  if (chain_) return;
  Router* router = &router_;
  // A handler's exception becomes an unexpected error, answered 500.
  chain_ = Chain(middleware_, [router](Context& c) -> Error {
    // Caught inside the chain, so middleware sees a throwing handler as a returned error. An
    // exception from middleware itself gets as far as Run.
    try {
      return router->Dispatch(c);
    } catch (const std::exception& e) {
      FRAMEWORK_LOG_ERROR(std::string("handler failed: ") + e.what());
      return Error(e.what());
    }
  });
  too_large_chain_ = Chain(middleware_, [](Context&) { return NewHTTPError(413); });
}

void Server::Run(Context& c, bool too_large) {
  c.SetErrorHandler(&error_handler_);
  try {
    if (Error err = (too_large ? too_large_chain_ : chain_)(c)) c.HandleError(err);
  } catch (const std::exception& e) {
    FRAMEWORK_LOG_ERROR(std::string("request failed: ") + e.what());
    if (!c.Committed()) DefaultErrorHandler(Error(e.what()), c);
  }
}

Response Server::Serve(Request request) {
  Prepare();
  Context c(std::move(request));
  Run(c, false);
  return std::move(c.response());
}

Error Server::Start(std::string_view address) {
  Error err = Listen(address);
  if (err) LOG_ERROR_TEXT(err.Text());
  return err;
}

Error Server::Listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  if (net_) return Error(prefix + "server already started");
  ListenAddress at;
  if (Error err = ParseListenAddress(address, at)) return Error(prefix + err.Text());

  Prepare();
  auto net = std::make_unique<Net>(*this);
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // Network threads run the handlers of routes that only compute: one per CPU. When
  // every handler goes to the workers, they only read and write: a few suffice.
  const bool all_to_workers = options_.every_route_waits;
  int n_net = options_.network_threads > 0 ? options_.network_threads
              : all_to_workers             ? static_cast<int>(std::clamp(cpus / 2, 1u, 8u))
                                           : static_cast<int>(cpus);
  // Handlers are CPU-bound (SQLite, JSON; bcrypt waits elsewhere, see utils/password_work.h):
  // more workers than CPUs only stretch each request and keep one more malloc arena with
  // its peak allocation per thread.
  int n_work = options_.worker_threads > 0 ? options_.worker_threads : std::max(8, static_cast<int>(cpus));
  for (int i = 0; i < n_net; ++i) net->threads.emplace_back().index = static_cast<size_t>(i);

  asio::io_context& ioc0 = net->threads[0].ioc;
  tcp::acceptor acceptor(ioc0);
  if (Error err = OpenAcceptor(ioc0, at, acceptor)) return Error(prefix + err.Text());
  boost::system::error_code ec;
  net->bound = acceptor.local_endpoint(ec);
  // Each network thread holds an epoll, an event and a timer descriptor; a worker may
  // hold a database file with its journal and a cache connection.
  net->cap = options_.max_connections != 0
                 ? options_.max_connections
                 : DefaultConnectionCap(options_.fd_reserve + 4 * static_cast<size_t>(n_net + n_work));
  net->Start(std::move(acceptor), static_cast<size_t>(n_work), std::clamp<size_t>(cpus / 4, 1, 4));
  net_ = std::move(net);

  std::string line = "⇨ http server started on " + EndpointText(net_->bound) + "\n";
  if (options_.out) {
    options_.out(line);
  } else {
    WriteStdout(line);
  }
  return {};
}

void Server::Net::Start(tcp::acceptor listener, size_t workers, size_t spinners) {
  room = cap;
  acceptor.emplace(std::move(listener));
  accept_retry.emplace(threads[0].ioc);
  pool.emplace(workers, spinners);
  for (auto& t : threads) t.work.emplace(t.ioc.get_executor());
  Accept();
  for (auto& t : threads) {
    t.thread = std::thread([&t] {
      for (;;) {
        try {
          t.ioc.run();
          return;
        } catch (const std::exception& e) {
          FRAMEWORK_LOG_ERROR(std::string("network thread: ") + e.what());
        }
      }
    });
  }
}

uint16_t Server::Port() const { return net_ ? net_->bound.port() : 0; }

std::string Server::Address() const { return net_ ? EndpointText(net_->bound) : std::string(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!net_) return {};
  net_->BeginShutdown();
  {
    std::unique_lock lock(net_->mu);
    // On timeout nothing is cut: busy connections may still finish, and the destructor ends the
    // rest. Called from inside a handler this would wait for that handler's own connection until
    // the deadline.
    if (!net_->cv.wait_until(lock, deadline, [&] { return net_->open == 0; })) {
      return Error("context deadline exceeded");
    }
  }
  net_->Stop();
  return {};
}

}  // namespace orbisca::routes::http
