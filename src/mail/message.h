// A composed mail and its MIME text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/mail.h"
#include "utils/error.h"
#include "utils/result.h"

namespace orbisca::mail {

struct MessagePart {
  std::string content_type;  // "text/plain" or "text/html"
  std::string body;
};

// Who the SMTP dialogue names: MAIL FROM and RCPT TO.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

class Message {
 public:
  // Sets a header; a header of the same name (in any case) keeps its place and
  // takes the new value.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of a header, or null.
  const std::string* GetHeader(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // No parts: no body. Two parts: alternatives, plain text first.
  std::vector<MessagePart>& parts() { return parts_; }
  const std::vector<MessagePart>& parts() const { return parts_; }

  // Sender and recipients from the "From" and "To" headers.
  Error GetEnvelope(Envelope* out) const;

  // The MIME text with CR LF line ends; "Date" is the given moment. Fails only when
  // the random source of the Message-ID or the boundary does.
  Result<std::string> Render(std::chrono::system_clock::time_point now) const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<MessagePart> parts_;
};

// The message SendMail puts on the queue.
Message Compose(const Opts& opts);

// Quoted-printable body text (RFC 2045): lines of at most 76 characters, LF or
// CR LF in the input become CR LF.
std::string EncodeQuotedPrintable(std::string_view text);

// A header value made safe to write: kept as it is when it is printable US-ASCII,
// else RFC 2047 encoded words (Q encoding, UTF-8), so that no CR or LF of the value
// ever reaches the header raw.
std::string EncodeHeaderValue(std::string_view value);

// An address header value ("a@b.c, Name <d@e.f>"): the addr-specs in order.
Error ParseAddressList(std::string_view value, std::vector<std::string>* addrs);

// RFC 5322 date: "Mon, 02 Jan 2006 15:04:05 -0700", local time.
std::string FormatDate(std::chrono::system_clock::time_point t);

}  // namespace orbisca::mail
