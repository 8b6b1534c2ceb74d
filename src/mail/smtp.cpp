/*
 * Delivers mails over SMTP through a libcurl easy handle that stays open between sends. Send opens
 * a connection if there is none, running Probe first when a user name is set and no mechanism has
 * been picked, and then Transfer uploads the text. Callbacks on the handle record the protocol
 * trace and the open sockets in Connection; Send reads those records to tell a connect failure
 * from a send failure and to decide on its single retry. No lock guards this state, so calls on
 * one client must not overlap.
 */
#include "mail/smtp.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "config/config.h"

namespace orbisca::mail {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The prefix must be given in upper case, since only s is converted.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Upper(s.substr(0, prefix.size())) == prefix;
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

}  // namespace

// One easy handle and what the worker learns from its SMTP dialogue.
struct SmtpClient::Connection {
  CURL* easy = nullptr;
  // libcurl holds a pointer to this buffer, and the callbacks hold one to the whole object, so a
  // Connection must stay at one address while its handle lives.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::set<curl_socket_t> sockets;  // the handle's open sockets

  // The dialogue of the current transfer, read from libcurl's protocol trace.
  bool mail_from_sent = false;
  bool reply_after_mail_from = false;
  bool in_ehlo = false;
  std::vector<std::string> ehlo;  // capability lines of the last EHLO answer

  // A view of the caller's text, valid only while Transfer runs; offset is how much of it Read has
  // handed out.
  std::string_view upload;
  size_t offset = 0;

  // The cleanup still calls Trace and CloseSocket on this object, which works because the members
  // are destroyed only after the destructor body.
  ~Connection() {
    if (easy) curl_easy_cleanup(easy);  // QUIT, then the sockets close
  }

  // Clears what the last transfer left, so that Failure and Send judge the current one alone. The
  // capability list stays, since a reused connection sends no new EHLO.
  void StartTransfer() {
    errbuf[0] = '\0';
    mail_from_sent = reply_after_mail_from = false;
  }

  // Prefers the detailed text in errbuf and falls back to libcurl's general text for the code when
  // the buffer is empty.
  Error Failure(CURLcode rc) const {
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }

  std::vector<std::string> AuthOffered() const {
    std::vector<std::string> mechs;
    for (const auto& line : ehlo) {
      // A line "AUTH PLAIN LOGIN" yields PLAIN and LOGIN, and the form "AUTH=LOGIN" is taken too.
      // The test of character 4 keeps out longer keywords that merely begin with AUTH.
      if (!StartsWithNoCase(line, "AUTH") || line.size() < 5 || (line[4] != ' ' && line[4] != '=')) continue;
      std::string rest = Upper(line.substr(5));
      size_t i = 0;
      while (i < rest.size()) {
        size_t j = rest.find(' ', i);
        if (j == std::string::npos) j = rest.size();
        // Two spaces in a row make j equal to i, and no empty name is added.
        if (j > i) mechs.push_back(rest.substr(i, j - i));
        i = j + 1;
      }
    }
    return mechs;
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
      if (StartsWithNoCase(data, "EHLO")) {
        // After a STARTTLS upgrade the client greets again, and the list must hold just what the
        // server offers in its latest answer.
        ehlo.clear();
        in_ehlo = true;
      } else if (StartsWithNoCase(data, "MAIL FROM")) {
        mail_from_sent = true;
        in_ehlo = false;
      } else {
        in_ehlo = false;
      }
      return;
    }
    if (type != CURLINFO_HEADER_IN) return;
    // Any answer after MAIL FROM shows that the server was still there, which rules out the retry
    // in Send.
    if (mail_from_sent) reply_after_mail_from = true;
    size_t i = 0;
    while (i < data.size()) {
      size_t j = data.find('\n', i);
      std::string_view line = data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      i = j == std::string_view::npos ? data.size() : j + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      // "250-AUTH PLAIN" is stored as "AUTH PLAIN" and reading goes on; a space in place of the
      // hyphen marks the last line of the answer.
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

  static size_t Read(char* buf, size_t size, size_t nitems, void* self) {
    auto* c = static_cast<Connection*>(self);
    // The minimum stops the copy at the end of the text: 10 bytes with room for 8 go out as 8 and
    // then 2, and a further call returns 0, which means end of upload.
    size_t n = std::min(size * nitems, c->upload.size() - c->offset);
    std::memcpy(buf, c->upload.data() + c->offset, n);
    c->offset += n;
    return n;
  }

  static size_t Discard(char*, size_t size, size_t nitems, void*) { return size * nitems; }

  // Sends one mail over the handle's connection, opening one when it has none.
  Error Transfer(const Envelope& env, const std::string& text, bool* new_connection) {
    StartTransfer();
    upload = text;
    offset = 0;
    curl_slist* rcpt = nullptr;
    // curl_slist_append copies the string, so the temporary may vanish after the call.
    for (const auto& to : env.to) rcpt = curl_slist_append(rcpt, ("<" + to + ">").c_str());
    const std::string from = "<" + env.from + ">";
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Connection::Read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    CURLcode rc = curl_easy_perform(easy);
    // The handle outlives this call and keeps only a pointer to the list, so it must let go of the
    // list before that is freed.
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, nullptr);
    curl_slist_free_all(rcpt);
    long connects = 0;
    // A count of zero means that the transfer reused the connection already open.
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    *new_connection = connects > 0;
    return rc == CURLE_OK ? Error() : Failure(rc);
  }
};

AuthMechanism ChooseMechanism(const std::vector<std::string>& offered) {
  if (offered.empty()) return AuthMechanism::None;
  auto has = [&](std::string_view m) {
    return std::any_of(offered.begin(), offered.end(), [&](const std::string& o) { return Upper(o) == m; });
  };
  if (has("CRAM-MD5")) return AuthMechanism::CramMD5;
  if (has("LOGIN") && !has("PLAIN")) return AuthMechanism::Login;
  // Reached also when the server offers only mechanisms not named here: XOAUTH2 alone gives Plain,
  // not None.
  return AuthMechanism::Plain;
}

bool IsLocalHost(std::string_view host) {
  return Upper(host) == "LOCALHOST" || host == "127.0.0.1" || host == "::1";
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

// Sets the options that hold for the whole life of a handle; those of a single mail are left to
// Transfer, and nothing connects yet. The result depends on mechanism_, so with a user name Probe
// has to come before a call that asks for credentials.
std::unique_ptr<SmtpClient::Connection> SmtpClient::NewConnection(bool with_credentials) const {
  auto c = std::make_unique<Connection>();
  c->easy = curl_easy_init();
  if (!c->easy) return nullptr;
  CURL* h = c->easy;
  const std::string url = std::string(settings_.implicit_tls ? "smtps://" : "smtp://") +
                          HostForURL(settings_.host) + ":" + std::to_string(settings_.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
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
  // The value 2 makes libcurl require that the certificate names the host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.skip_tls_verify ? 0L : 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());

  // When the probe found no AUTH at all, mechanism_ is None and the mail is sent without a login,
  // even with a user name set.
  const bool credentials = with_credentials && !settings_.username.empty() && mechanism_ != AuthMechanism::None;
  // PLAIN and LOGIN carry the password readable: only encrypted or to this machine.
  const bool needs_tls = credentials && mechanism_ != AuthMechanism::CramMD5 && !IsLocalHost(settings_.host);
  if (!settings_.implicit_tls) {
    // CURLUSESSL_ALL fails the transfer before the login when the server has no STARTTLS;
    // CURLUSESSL_TRY then goes on unencrypted.
    curl_easy_setopt(h, CURLOPT_USE_SSL, needs_tls ? static_cast<long>(CURLUSESSL_ALL)
                                                   : static_cast<long>(CURLUSESSL_TRY));
  }
  if (credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    // Pins libcurl to the chosen mechanism, on which the TLS decision above rests; otherwise it
    // would pick one itself.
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

SmtpClient::Result SmtpClient::Send(const Envelope& envelope, const std::string& text) {
  Result r;
  const bool was_open = open_ && conn_;
  if (!was_open) {
    conn_.reset();
    if (!settings_.username.empty() && !mechanism_chosen_) {
      if (Error e = Probe()) {
        r.connect = e;
        return r;
      }
    }
    conn_ = NewConnection(true);
    if (!conn_) {
      r.connect = Error("cannot make a libcurl handle");
      return r;
    }
  }
  bool new_connection = false;
  Error e = conn_->Transfer(envelope, text, &new_connection);
  if (!e) {
    open_ = true;
    return r;
  }
  // MAIL FROM is the border between the two kinds of failure: trouble with the greeting, TLS or
  // login on a new connection comes before it and leaves nothing open.
  if (!was_open && !conn_->mail_from_sent) {
    conn_.reset();
    open_ = false;
    r.connect = e;
    return r;
  }
  // No recipient or text has gone out at this point, so repeating the mail cannot deliver it
  // twice. If new_connection is set, libcurl has already reconnected by itself and there is no
  // second try.
  if (was_open && !new_connection && conn_->mail_from_sent && !conn_->reply_after_mail_from) {
    // MAIL FROM met the end of the stream: the server dropped the idle connection.
    conn_ = NewConnection(true);
    if (!conn_) {
      r.send = Error("cannot make a libcurl handle");
      return r;
    }
    e = conn_->Transfer(envelope, text, &new_connection);
  }
  // A refused mail does not end the connection; the next Send uses the same handle.
  open_ = true;
  r.send = e;
  return r;
}

Error SmtpClient::Close() {
  if (!open_) return {};
  open_ = false;
  Error e;
  // This has to precede the reset, because cleaning up the handle closes the very sockets that
  // PeerClosed examines.
  if (conn_ && conn_->PeerClosed()) e = Error("connection closed by the server");
  conn_.reset();
  return e;
}

}  // namespace orbisca::mail
