// The mail worker's SMTP client, on libcurl.
//
// One libcurl easy handle stands for the open connection. libcurl opens it (TLS,
// EHLO, STARTTLS, AUTH); the mail transactions and QUIT are written here over the
// handle's connection, because libcurl closes a connection after any failed
// transfer, a refused recipient included.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message.h"
#include "utils/error.h"

namespace orbisca::mail {

struct SmtpSettings {
  std::string host;
  int port = 587;
  std::string username;  // empty: no authentication
  std::string password;
  bool implicit_tls = false;  // TLS from the first byte
  bool skip_tls_verify = false;
  // A CA bundle to trust instead of the system's; lets tests check the host name
  // check against their own certificates.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  // One mail may take at most transfer_timeout, and the server may let at most
  // stall_timeout pass without moving a byte; after either the connection is
  // given up, so that a stalled server holds the worker for a bounded time only.
  std::chrono::milliseconds transfer_timeout{60'000};
  std::chrono::milliseconds stall_timeout{30'000};
};

// The settings from mailer.*: TLS from the first byte exactly on port 465.
SmtpSettings SettingsFromConfig();

enum class AuthMechanism { None, CramMD5, Login, Plain };

// CRAM-MD5 when offered, else LOGIN when offered without PLAIN, else PLAIN.
// None when nothing is offered.
AuthMechanism ChooseMechanism(const std::vector<std::string>& offered);

// "localhost", "127.0.0.1" or "::1": credentials may go there unencrypted.
bool IsLocalHost(std::string_view host);

class SmtpClient {
 public:
  explicit SmtpClient(SmtpSettings settings);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Whether a connection counts as open: from the first send that got past
  // connecting until Close, or until a send timed out.
  bool IsOpen() const { return open_; }

  struct Result {
    Error connect;  // set when no connection was open and opening one failed
    Error send;     // set when the server refused the mail or the connection broke
  };
  // Opens a connection when none is open, then sends the text. A connection that
  // the server dropped while idle is opened anew once. A refusal keeps the
  // connection for the next mail; a timeout gives it up.
  Result Send(const Envelope& envelope, const std::string& text);

  // QUIT and close. The error says when the server had already gone or QUIT
  // failed.
  Error Close();

  // The mechanism chosen at the first connection whose server offered AUTH.
  AuthMechanism mechanism() const { return mechanism_; }

 private:
  struct Connection;
  Error Probe();
  std::unique_ptr<Connection> NewConnection(bool with_credentials) const;
  Error Connect(bool probe);

  const SmtpSettings settings_;
  std::unique_ptr<Connection> conn_;
  bool open_ = false;
  bool mechanism_chosen_ = false;
  AuthMechanism mechanism_ = AuthMechanism::None;
};

}  // namespace orbisca::mail
