// Outgoing mail: composition, the queue and its SMTP worker.
//
// Request threads compose mails and hand them to the process-wide queue; one
// background worker sends them over a single SMTP connection. Neither call below
// ever talks to the SMTP server, and neither reports what becomes of the mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace orbisca::mail {

class MailQueue;

// The kind of body. Other values are allowed and give a mail without a body.
enum ContentType : int {
  ContentTypePlain = 0,      // text/plain only
  ContentTypeHTML = 1,       // text/html only
  ContentTypeMultipart = 2,  // text/plain with a text/html alternative
};

// One further header field.
struct header {
  std::string Field;
  std::string Content;
};

// The options of one mail.
struct Opts {
  std::string To;
  std::string Subject;
  std::string Message;      // plain text, or the only body of a one-part mail
  std::string HTMLMessage;  // HTML alternative of a multipart mail
  mail::ContentType ContentType = ContentTypePlain;
  std::string Boundary;  // the boundary value given to the templates; not used here
  std::vector<header> Headers;
};

// How long a hand-off waits for room in a full queue (or, with length 0, for the
// worker to take the mail) before the mail is dropped: a stalled SMTP server must
// not hold up requests.
inline constexpr std::chrono::milliseconds kHandOffWait{500};

// Composes the mail and puts it on the queue, waiting at most kHandOffWait while
// the queue is full; a mail that finds no room is dropped with an error line.
// Without a running worker (mail not configured) the mail is dropped at once.
void SendMail(const Opts& opts);

// The account as the mail templates see it, under "User".
struct TemplateUser {
  int64_t ID = 0;
  std::string Username;
  std::string Password;  // the stored hash
  std::string Email;
  bool IsActive = false;
  std::string PasswordResetToken;
  std::string EmailConfirmToken;
  int64_t Created = 0;  // Unix seconds
  int64_t Updated = 0;
};

// Template data: "User" holds the account. Integers are written in decimal and
// truth values as "true" or "false".
using TemplateValue = std::variant<std::string, int64_t, bool, TemplateUser>;
using TemplateData = std::map<std::string, TemplateValue>;

// Fills <rootpath>/templates/mail/<name>.plain.tmpl and <name>.html.tmpl with data
// and sends the result as a multipart mail. Adds "Boundary" and "FrontendURL" to
// data. A template failure logs "Template: <error>" through the framework logger
// and sends nothing; a failing random source (for the boundary) is returned.
Error SendMailWithTemplate(const std::string& to, const std::string& subject, const std::string& template_name,
                           TemplateData& data);

// Creates the queue (capacity mailer.queuelength) and, when mailer.host is set,
// starts the worker. A negative queue length is refused.
Error StartMailDaemon();

// The process-wide queue; null before StartMailDaemon.
std::shared_ptr<MailQueue> Queue();

}  // namespace orbisca::mail
