#include "mail/smtp.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "config/config.h"
#include "utils/ascii.h"

namespace orbisca::mail {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

const char* MechanismName(AuthMechanism m) {
  switch (m) {
    case AuthMechanism::CramMD5: return "CRAM-MD5";
    case AuthMechanism::Login: return "LOGIN";
    case AuthMechanism::Plain: return "PLAIN";
    case AuthMechanism::None: break;
  }
  return "";
}

// A bare IPv6 address needs brackets in a URL to keep its colons apart from the port: ::1 becomes
// [::1], while a host name is returned unchanged.
std::string HostForURL(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// SMTP's end of data: lines that begin with "." get one more, and the text ends
// with CR LF "." CR LF.
std::string DotStuffed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// One easy handle, the mail transactions over its connection, and what the
// worker learns from libcurl's part of the dialogue.
struct SmtpClient::Connection {
  // How the last mail ended.
  enum class End {
    Sent,
    Refused,   // the server answered with a refusal; the connection is fine
    Dropped,   // MAIL FROM met the end of the stream
    Broken,    // the connection failed later on
    TimedOut,  // the server stalled or the mail took too long
  };

  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::set<curl_socket_t> sockets;       // the handle's open sockets
  curl_socket_t sock = CURL_SOCKET_BAD;  // the connection the mails go over
  std::chrono::milliseconds transfer_timeout{0}, stall_timeout{0};

  bool in_ehlo = false;
  std::vector<std::string> ehlo;  // capability lines of the last EHLO answer

  std::string inbuf;  // received bytes not yet taken as reply lines
  std::chrono::steady_clock::time_point deadline;

  ~Connection() {
    if (easy) curl_easy_cleanup(easy);  // closes the sockets; QUIT is ours to send
  }

  void StartTransfer() { errbuf[0] = '\0'; }

  // Prefers the detailed text in errbuf and falls back to libcurl's general text for the code when
  // the buffer is empty.
  Error Failure(CURLcode rc) const {
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }

  std::vector<std::string> AuthOffered() const {
    std::vector<std::string> mechs;
    for (const auto& line : ehlo) {
      if (!StartsWithNoCase(line, "AUTH") || line.size() < 5 || (line[4] != ' ' && line[4] != '=')) continue;
      std::string rest = utils::ToUpperAscii(line.substr(5));
      size_t i = 0;
      while (i < rest.size()) {
        size_t j = rest.find(' ', i);
        if (j == std::string::npos) j = rest.size();
        if (j > i) mechs.push_back(rest.substr(i, j - i));
        i = j + 1;
      }
    }
    return mechs;
  }

  bool Offers(std::string_view keyword) const {
    return std::any_of(ehlo.begin(), ehlo.end(), [&](const std::string& line) {
      return StartsWithNoCase(line, keyword) && (line.size() == keyword.size() || line[keyword.size()] == ' ');
    });
  }

  // True when the server has closed the connection while it sat idle.
  bool PeerClosed() const {
    for (curl_socket_t fd : sockets) {
      pollfd p{fd, POLLIN, 0};
      // The zero timeout makes this a mere look; a socket with nothing pending counts as still
      // connected.
      if (poll(&p, 1, 0) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
      char c;
      // A readable socket has either data or the end of the stream. Peeking tells them apart, 0
      // being the end, without taking the byte away from libcurl.
      ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

  void OnTrace(curl_infotype type, std::string_view data) {
    if (type == CURLINFO_HEADER_OUT) {
      in_ehlo = StartsWithNoCase(data, "EHLO");
      if (in_ehlo) ehlo.clear();
      return;
    }
    if (type != CURLINFO_HEADER_IN) return;
    size_t i = 0;
    while (i < data.size()) {
      size_t j = data.find('\n', i);
      std::string_view line = data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      i = j == std::string_view::npos ? data.size() : j + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (in_ehlo && line.size() >= 4 && line.substr(0, 3) == "250") {
        ehlo.emplace_back(line.substr(4));
        if (line[3] == ' ') in_ehlo = false;
      }
    }
  }

  static int Trace(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    static_cast<Connection*>(self)->OnTrace(type, std::string_view(data, size));
    return 0;
  }

  // Stands in for libcurl's own socket creation so that PeerClosed knows the descriptors.
  // Close-on-exec keeps them out of programs this process starts.
  static curl_socket_t OpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<Connection*>(self)->sockets.insert(fd);
    return fd;
  }

  static int CloseSocket(void* self, curl_socket_t fd) {
    static_cast<Connection*>(self)->sockets.erase(fd);
    return close(fd);
  }

  static size_t Discard(char*, size_t size, size_t nitems, void*) { return size * nitems; }

  // libcurl connects, greets, upgrades and authenticates, then leaves the
  // connection to the calls below.
  Error Open() {
    StartTransfer();
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) return Failure(rc);
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
      return Error("no connection to the smtp server after connecting");
    }
    sock = s;
    return {};
  }

  // The result of one step of the exchange.
  enum class Io { Ok, Closed, Failed, Stalled, Expired, Weird };
  struct Step {
    Io io = Io::Ok;
    CURLcode rc = CURLE_OK;
    bool got_bytes = false;  // some of a reply arrived
  };

  // Waits until the socket is ready; Stalled or Expired when the time is up.
  Io Wait(short events) const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Io::Expired;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const bool stall_first = stall_timeout < left;
    const auto wait = std::max(std::chrono::milliseconds(1), std::min(stall_timeout, left));
    pollfd p{sock, events, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(wait.count()));
    } while (n < 0 && errno == EINTR);
    if (n > 0) return Io::Ok;
    if (n < 0) return Io::Failed;
    return stall_first ? Io::Stalled : Io::Expired;
  }

  Step SendAll(std::string_view data) const {
    Step st;
    while (!data.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return {Io::Expired};
      size_t n = 0;
      CURLcode rc = curl_easy_send(easy, data.data(), data.size(), &n);
      if (rc == CURLE_AGAIN) {
        if (Io io = Wait(POLLOUT); io != Io::Ok) return {io};
        continue;
      }
      if (rc != CURLE_OK) return {Io::Failed, rc};
      data.remove_prefix(n);
    }
    return st;
  }

  // Reads one reply ("250-..." lines, then "250 ...") and gives its code.
  Step ReadReply(int* code) {
    Step st;
    for (;;) {
      for (size_t eol; (eol = inbuf.find('\n')) != std::string::npos;) {
        std::string line = inbuf.substr(0, eol);
        inbuf.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
          st.io = Io::Weird;
          return st;
        }
        if (line.size() == 3 || line[3] == ' ') {
          *code = std::stoi(line.substr(0, 3));
          return st;
        }
      }
      if (inbuf.size() > 64 * 1024) {  // a line without end
        st.io = Io::Weird;
        return st;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        st.io = Io::Expired;
        return st;
      }
      char buf[4096];
      size_t n = 0;
      CURLcode rc = curl_easy_recv(easy, buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) {
        st.io = Wait(POLLIN);
        if (st.io != Io::Ok) return st;
        continue;
      }
      if (rc != CURLE_OK) {
        st.io = Io::Failed;
        st.rc = rc;
        return st;
      }
      if (n == 0) {
        st.io = Io::Closed;
        return st;
      }
      st.got_bytes = true;
      inbuf.append(buf, n);
    }
  }

  Step Command(const std::string& line, int* code) {
    Step st = SendAll(line + "\r\n");
    if (st.io != Io::Ok) return st;
    return ReadReply(code);
  }

  Error StepError(const Step& st) const {
    switch (st.io) {
      case Io::Ok: break;
      case Io::Closed: return Error("connection closed by the server");
      case Io::Failed: return Error(st.rc != CURLE_OK ? curl_easy_strerror(st.rc) : std::strerror(errno));
      case Io::Stalled:
        return Error("Operation timed out: no data moved for " + std::to_string(stall_timeout.count()) + " ms");
      case Io::Expired: return Error("Operation timed out after " + std::to_string(transfer_timeout.count()) + " ms");
      case Io::Weird: return Error(curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY));
    }
    return {};
  }

  static End EndOf(const Step& st) {
    return st.io == Io::Stalled || st.io == Io::Expired ? End::TimedOut : End::Broken;
  }

  // Ends a refused transaction so that the connection takes the next mail.
  void Reset(End* end) {
    int code = 0;
    Step st = Command("RSET", &code);
    if (st.io == Io::Stalled || st.io == Io::Expired) *end = End::TimedOut;
  }

  // QUIT, waiting for the answer no longer than for any other.
  Error Quit() {
    deadline = std::chrono::steady_clock::now() + std::min(transfer_timeout, stall_timeout);
    inbuf.clear();
    int code = 0;
    return StepError(Command("QUIT", &code));
  }

  // Sends one mail over the open connection.
  Error Transfer(const Envelope& env, const std::string& text, End* end) {
    deadline = std::chrono::steady_clock::now() + transfer_timeout;
    inbuf.clear();
    int code = 0;

    std::string mail = "MAIL FROM:<" + env.from + ">";
    if (Offers("SIZE")) mail += " SIZE=" + std::to_string(text.size());
    bool utf8 = !IsAscii(env.from);
    for (const auto& to : env.to) utf8 = utf8 || !IsAscii(to);
    if (utf8 && Offers("SMTPUTF8")) mail += " SMTPUTF8";
    Step st = Command(mail, &code);
    if (st.io != Io::Ok) {
      *end = (st.io == Io::Closed || st.io == Io::Failed) && !st.got_bytes ? End::Dropped : EndOf(st);
      return StepError(st);
    }
    if (code / 100 != 2) {
      *end = End::Refused;
      return Error("MAIL failed: " + std::to_string(code));
    }

    for (const auto& to : env.to) {
      st = Command("RCPT TO:<" + to + ">", &code);
      if (st.io != Io::Ok) {
        *end = EndOf(st);
        return StepError(st);
      }
      if (code / 100 != 2) {
        *end = End::Refused;
        Reset(end);
        return Error("RCPT failed: " + std::to_string(code));
      }
    }

    st = Command("DATA", &code);
    if (st.io != Io::Ok) {
      *end = EndOf(st);
      return StepError(st);
    }
    if (code != 354) {
      *end = End::Refused;
      Reset(end);
      return Error("DATA failed: " + std::to_string(code));
    }
    st = SendAll(DotStuffed(text));
    if (st.io == Io::Ok) st = ReadReply(&code);
    if (st.io != Io::Ok) {
      *end = EndOf(st);
      return StepError(st);
    }
    if (code != 250) {
      *end = End::Refused;
      return Error(curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY));
    }
    *end = End::Sent;
    return {};
  }
};

AuthMechanism ChooseMechanism(const std::vector<std::string>& offered) {
  if (offered.empty()) return AuthMechanism::None;
  auto has = [&](std::string_view m) {
    return std::any_of(offered.begin(), offered.end(),
                       [&](const std::string& o) { return utils::EqualFoldAscii(o, m); });
  };
  if (has("CRAM-MD5")) return AuthMechanism::CramMD5;
  if (has("LOGIN") && !has("PLAIN")) return AuthMechanism::Login;
  return AuthMechanism::Plain;
}

bool IsLocalHost(std::string_view host) {
  return utils::EqualFoldAscii(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

SmtpSettings SettingsFromConfig() {
  SmtpSettings s;
  s.host = config::GetString("mailer.host");
  s.port = static_cast<int>(config::GetInt("mailer.port"));
  s.username = config::GetString("mailer.username");
  s.password = config::GetString("mailer.password");
  s.implicit_tls = s.port == 465;
  s.skip_tls_verify = config::GetBool("mailer.skiptlsverify");
  return s;
}

SmtpClient::SmtpClient(SmtpSettings settings) : settings_(std::move(settings)) {
  // The global setup belongs to the process, so it runs once however many clients are made, and
  // before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SmtpClient::~SmtpClient() = default;

std::unique_ptr<SmtpClient::Connection> SmtpClient::NewConnection(bool with_credentials) const {
  auto c = std::make_unique<Connection>();
  c->easy = curl_easy_init();
  if (!c->easy) return nullptr;
  CURL* h = c->easy;
  const std::string url = std::string(settings_.implicit_tls ? "smtps://" : "smtp://") + HostForURL(settings_.host) +
                          ":" + std::to_string(settings_.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // Bounds on what libcurl does itself: connecting, the probe, QUIT at cleanup.
  const long stall_seconds = static_cast<long>((settings_.stall_timeout.count() + 999) / 1000);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.transfer_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, stall_seconds));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, stall_seconds));
  c->transfer_timeout = settings_.transfer_timeout;
  c->stall_timeout = settings_.stall_timeout;
  // The worker closes idle connections itself; libcurl's own limit (two minutes)
  // would otherwise open a new one behind its back.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 100L * 365 * 24 * 3600);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->errbuf);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the trace below, prints nothing
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Connection::Trace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, c.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Connection::OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, c.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Connection::CloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, c.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Connection::Discard);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings_.skip_tls_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.skip_tls_verify ? 0L : 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());

  const bool credentials = with_credentials && !settings_.username.empty() && mechanism_ != AuthMechanism::None;
  // PLAIN and LOGIN carry the password readable: only encrypted or to this machine.
  const bool needs_tls = credentials && mechanism_ != AuthMechanism::CramMD5 && !IsLocalHost(settings_.host);
  if (!settings_.implicit_tls) {
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     needs_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  }
  if (credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    const std::string options = std::string("AUTH=") + MechanismName(mechanism_);
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, options.c_str());
  }
  return c;
}

// libcurl authenticates in the same step as it greets the server, so the
// mechanism is chosen beforehand from the EHLO answer of a short session of its own.
Error SmtpClient::Probe() {
  // Made without credentials, because the mechanism that decides whether TLS is required is not
  // known yet.
  auto c = NewConnection(false);
  if (!c) return Error("cannot make a libcurl handle");
  c->StartTransfer();
  curl_easy_setopt(c->easy, CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = curl_easy_perform(c->easy);
  if (rc != CURLE_OK) return c->Failure(rc);
  const auto offered = c->AuthOffered();
  // With no AUTH offered the choice stays open, so the next new connection probes again.
  if (!offered.empty()) {
    mechanism_ = ChooseMechanism(offered);
    mechanism_chosen_ = true;
  }
  return {};
}

// A new connection in place of the old one; probe first when the mechanism is
// still to be chosen.
Error SmtpClient::Connect(bool probe) {
  conn_.reset();
  if (probe && !settings_.username.empty() && !mechanism_chosen_) {
    if (Error e = Probe()) return e;
  }
  conn_ = NewConnection(true);
  if (!conn_) return Error("cannot make a libcurl handle");
  curl_easy_setopt(conn_->easy, CURLOPT_CONNECT_ONLY, 1L);
  if (Error e = conn_->Open()) {
    conn_.reset();
    return e;
  }
  return {};
}

SmtpClient::Result SmtpClient::Send(const Envelope& envelope, const std::string& text) {
  using End = Connection::End;
  Result r;
  const bool was_open = open_ && conn_;
  if (!was_open) {
    if (Error e = Connect(true)) {
      open_ = false;
      r.connect = e;
      return r;
    }
  }
  End end = End::Sent;
  Error e = conn_->Transfer(envelope, text, &end);
  if (end == End::Dropped && was_open) {
    // MAIL FROM met the end of the stream: the server dropped the idle connection.
    if (Error ce = Connect(false)) {
      open_ = true;
      r.send = ce;
      return r;
    }
    e = conn_->Transfer(envelope, text, &end);
  }
  if (end == End::TimedOut) {
    // Whatever the server is stuck on, the next mail gets a fresh connection.
    conn_.reset();
    open_ = false;
  } else {
    open_ = true;
  }
  r.send = e;
  return r;
}

Error SmtpClient::Close() {
  if (!open_) return {};
  open_ = false;
  Error e;
  if (conn_) e = conn_->PeerClosed() ? Error("connection closed by the server") : conn_->Quit();
  conn_.reset();
  return e;
}

}  // namespace orbisca::mail
