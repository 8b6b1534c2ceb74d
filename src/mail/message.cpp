/*
 * Turns the options of a mail into a Message, and a Message into the SMTP envelope and the text to
 * send. Compose sets the headers and body parts; GetEnvelope then takes the bare addresses out of
 * From and To, and Render writes the headers and the encoded bodies. Both go through
 * ParseAddresses, so the envelope and the header are read by the same rules. Text outside
 * printable ASCII becomes encoded words in headers and quoted-printable in bodies. Apart from the
 * configured sender, the results depend on the input, the time passed in, the local time zone and
 * random letters.
 */
#include "mail/message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>

#include "config/config.h"
#include "utils/ascii.h"
#include "utils/random.h"

namespace orbisca::mail {
namespace {

bool IsAddressHeader(std::string_view name) {
  for (std::string_view h : {"From", "To", "Cc", "Bcc", "Reply-To", "Sender"}) {
    if (utils::EqualFoldAscii(name, h)) return true;
  }
  return false;
}

const char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A value for error texts: quoted, with control characters escaped so that a
// hostile address cannot break a log line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += "0123456789abcdef"[c >> 4];
          out += "0123456789abcdef"[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A tab may stay, but CR and LF need encoding: a line feed in a subject comes out as =0A instead
// of ending the header line.
bool NeedsEncoding(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return true;
  }
  return false;
}

// Length of the UTF-8 sequence that starts with c; a stray byte counts alone.
size_t SequenceLength(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

// RFC 2047 Q-encoded words, each at most 75 characters, joined by folding white
// space. In a phrase (display name) fewer characters may stay as they are.
std::string EncodeWords(std::string_view v, bool phrase) {
  constexpr std::string_view kOpen = "=?UTF-8?q?", kClose = "?=";
  // 75 less 10 for the opening and 2 for the close leaves 63 characters, and one "é" takes six of
  // them (=C3=A9).
  constexpr size_t kMaxPayload = 75 - kOpen.size() - kClose.size();
  std::string out, word;
  auto flush = [&] {
    // Readers drop white space between neighbouring encoded words, so this fold adds no space to
    // the decoded text.
    if (!out.empty()) out += "\r\n ";
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  for (size_t i = 0; i < v.size();) {
    // The limit keeps a sequence cut off at the end of the value from reading past it.
    size_t n = std::min(SequenceLength(static_cast<unsigned char>(v[i])), v.size() - i);
    std::string enc;
    for (size_t k = i; k < i + n; ++k) {
      unsigned char c = static_cast<unsigned char>(v[k]);
      // '=', '?' and '_' have a meaning inside an encoded word, and '_' stands for a space, so
      // they must be written in hex.
      bool plain = phrase ? (std::isalnum(c) && c < 0x80) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/'
                          : c > 0x20 && c < 0x7f && c != '=' && c != '?' && c != '_';
      if (c == ' ') {
        enc += '_';
      } else if (plain) {
        enc += static_cast<char>(c);
      } else {
        AppendHex(enc, c);
      }
    }
    // A whole character is encoded before its length is checked, so its bytes never end up in two
    // words, which RFC 2047 forbids.
    if (!word.empty() && word.size() + enc.size() > kMaxPayload) flush();
    word += enc;
    i += n;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

bool IsAtext(unsigned char c) {
  if (std::isalnum(c) && c < 0x80) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // s[i - 1] exists, because a leading dot was refused above.
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f) return false;
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"') return false;
  }
  return true;
}

bool IsAddrSpec(std::string_view a) {
  // The last '@' divides the address, as a quoted local part may hold one itself:
  // "a@b"@example.com has the domain example.com.
  size_t at = a.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (!IsDotAtom(local) && !IsQuotedString(local)) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (unsigned char c : domain.substr(1, domain.size() - 2)) {
      if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return IsDotAtom(domain);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name is held without its quotes and backslashes and is empty when there is none; RenderName
// quotes or encodes it again. The address is kept as written, without angle brackets.
struct Address {
  std::string name;
  std::string addr;
};

// An empty value or a trailing comma leaves an empty element, which is no address, so success
// means at least one entry. On an error out may hold the elements read before it.
Error ParseAddresses(std::string_view value, std::vector<Address>* out) {
  out->clear();
  size_t i = 0;
  const size_t n = value.size();
  while (true) {
    // One element runs to the next comma outside quotes and angle brackets.
    size_t start = i, lt = std::string_view::npos, gt = std::string_view::npos;
    bool quoted = false;
    for (; i < n; ++i) {
      char c = value[i];
      if (quoted) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          quoted = false;
      } else if (c == '"' && lt == std::string_view::npos) {
        quoted = true;
      } else if (c == '<' && lt == std::string_view::npos) {
        lt = i;
      } else if (c == '>' && lt != std::string_view::npos && gt == std::string_view::npos) {
        gt = i;
      } else if (c == ',' && (lt == std::string_view::npos || gt != std::string_view::npos)) {
        break;
      }
    }
    // A backslash as the last character inside open quotes moves i one past n, hence the min.
    std::string_view elem = value.substr(start, std::min(i, n) - start);
    Address a;
    if (lt != std::string_view::npos) {
      if (gt == std::string_view::npos || !Trim(value.substr(gt + 1, std::min(i, n) - gt - 1)).empty()) {
        return Error("mail: invalid address " + Quote(elem));
      }
      std::string_view name = Trim(value.substr(start, lt - start));
      if (IsQuotedString(name)) {
        for (size_t k = 1; k + 1 < name.size(); ++k) {
          // IsQuotedString has made sure that a character follows each backslash before the
          // closing quote, so this step stays inside the name.
          if (name[k] == '\\') ++k;
          a.name += name[k];
        }
      } else {
        // Bytes from 0x80 up are let through, as RenderName encodes them later.
        for (unsigned char c : name) {
          if (c < 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>') {
            return Error("mail: invalid address " + Quote(elem));
          }
        }
        a.name = std::string(name);
      }
      a.addr = std::string(value.substr(lt + 1, gt - lt - 1));
    } else {
      a.addr = std::string(Trim(elem));
    }
    if (!IsAddrSpec(a.addr)) return Error("mail: invalid address " + Quote(elem));
    out->push_back(std::move(a));
    if (i >= n) break;
    ++i;  // the comma
  }
  return {};
}

// Picks the plainest form that works: "Ann Lee" stays bare, "Lee, Ann" is quoted because the comma
// would split the list, and a name with non-ASCII letters becomes encoded words.
std::string RenderName(const std::string& name) {
  if (NeedsEncoding(name)) return EncodeWords(name, true);
  bool atoms = true;
  for (unsigned char c : name) {
    if (c != ' ' && !IsAtext(c)) atoms = false;
  }
  if (atoms) return name;
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string RenderHeaderValue(std::string_view name, std::string_view value) {
  std::vector<Address> addrs;
  // An address header that does not parse is written as ordinary text rather than failing the mail
  // here; for From and To, GetEnvelope reports the error.
  if (IsAddressHeader(name) && ParseAddresses(value, &addrs).ok()) {
    std::string out;
    for (const auto& a : addrs) {
      if (!out.empty()) out += ", ";
      out += a.name.empty() ? a.addr : RenderName(a.name) + " <" + a.addr + ">";
    }
    return out;
  }
  return EncodeHeaderValue(value);
}

Result<std::string> MessageID(const Message& m) {
  std::string domain = "localhost";
  std::vector<std::string> from;
  if (const std::string* f = m.GetHeader("From"); f && ParseAddressList(*f, &from).ok()) {
    // A parsed list has a first address and that address has an '@'. A bracketed domain is no
    // dot-atom, so it leaves "localhost" in place.
    std::string_view d = std::string_view(from.front()).substr(from.front().rfind('@') + 1);
    if (IsDotAtom(d)) domain = std::string(d);
  }
  auto [letters, err] = utils::MakeRandomString(24);
  if (err) return {std::string(), err};
  return {"<" + letters + "@" + domain + ">", Error()};
}

void AppendPartHeaders(std::string& out, const MessagePart& p) {
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Content-Type: " + p.content_type + "; charset=UTF-8\r\n";
}

}  // namespace

// Replaces the value in place, so a name occurs once, whatever its case, and keeps the spelling
// and position it was first given.
void Message::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers_) {
    if (utils::EqualFoldAscii(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

// The pointer leads into headers_, so it must not be used after SetHeader adds a field, which may
// move the entries.
const std::string* Message::GetHeader(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (utils::EqualFoldAscii(n, name)) return &v;
  }
  return nullptr;
}

Error Message::GetEnvelope(Envelope* out) const {
  const std::string* from = GetHeader("From");
  const std::string* to = GetHeader("To");
  std::vector<std::string> senders;
  if (!from) return Error("mail: no \"From\" header");
  if (Error e = ParseAddressList(*from, &senders)) return e;
  if (senders.size() != 1) return Error("mail: \"From\" must hold one address");
  // Set before the recipients are checked, so after an error out may be half filled.
  out->from = senders.front();
  out->to.clear();
  if (!to) return Error("mail: no \"To\" header");
  return ParseAddressList(*to, &out->to);
}

Result<std::string> Message::Render(std::chrono::system_clock::time_point now) const {
  std::string out;
  auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (!GetHeader("Mime-Version")) add("Mime-Version", "1.0");
  if (!GetHeader("Date")) add("Date", FormatDate(now));
  // The identifier is drawn anew on each call, so rendering a message twice gives two different
  // mails unless the header was set.
  if (!GetHeader("Message-ID")) {
    auto [id, err] = MessageID(*this);
    if (err) return {std::string(), err};
    add("Message-ID", id);
  }
  for (const auto& [name, value] : headers_) {
    if (utils::EqualFoldAscii(name, "Bcc")) continue;  // blind copies are never written
    add(name, RenderHeaderValue(name, value));
  }
  if (parts_.size() == 1) {
    // With one part, its headers belong to the mail itself and must come before the blank line
    // that ends the header block.
    AppendPartHeaders(out, parts_.front());
    out += "\r\n";
    out += EncodeQuotedPrintable(parts_.front().body);
  } else if (parts_.size() > 1) {
    // Letters only: "--" plus them cannot come out of the quoted-printable bodies
    // by chance in practice.
    auto [boundary, err] = utils::MakeRandomString(30);
    if (err) return {std::string(), err};
    add("Content-Type", "multipart/alternative;\r\n boundary=" + boundary);
    out += "\r\n";
    for (const auto& p : parts_) {
      out += "--" + boundary + "\r\n";
      AppendPartHeaders(out, p);
      out += "\r\n";
      out += EncodeQuotedPrintable(p.body);
      // This line break counts as part of the next boundary, so a body need not end in one and
      // gains none.
      out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
  } else {
    out += "\r\n";
  }
  return {std::move(out), Error()};
}

Message Compose(const Opts& opts) {
  Message m;
  m.SetHeader("From", config::GetString("mailer.fromemail"));
  m.SetHeader("To", opts.To);
  m.SetHeader("Subject", opts.Subject);
  // Applied last, so a further header may replace the sender, recipient or subject set above.
  for (const auto& h : opts.Headers) m.SetHeader(h.Field, h.Content);
  switch (opts.ContentType) {
    case ContentTypePlain: m.parts().push_back({"text/plain", opts.Message}); break;
    case ContentTypeHTML: m.parts().push_back({"text/html", opts.Message}); break;
    case ContentTypeMultipart:
      // Plain text goes first because readers show the last alternative they can handle.
      m.parts().push_back({"text/plain", opts.Message});
      m.parts().push_back({"text/html", opts.HTMLMessage});
      break;
    default: break;  // no body at all
  }
  return m;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  size_t line = 0;
  auto emit = [&](std::string_view token) {
    // Tokens are never split: with 74 characters on the line, "=C3" would make 77, so the break
    // comes before it.
    if (line + token.size() > 75) {  // the soft break's "=" makes 76
      out += "=\r\n";
      line = 0;
    }
    out += token;
    line += token.size();
  };
  const size_t n = text.size();
  auto line_end_at = [&](size_t i) {
    return i == n || text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n');
  };
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // LF and CRLF both become CRLF, while a lone CR is data and comes out as =0D.
    if (c == '\n' || (c == '\r' && i + 1 < n && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    std::string token;
    // White space at the end of a line can be lost on the way, so "a " before a line end is
    // written as "a=20".
    if ((c == ' ' || c == '\t') && !line_end_at(i + 1)) {
      token = static_cast<char>(c);
    } else if (c > 0x20 && c < 0x7f && c != '=') {
      token = static_cast<char>(c);
    } else {
      AppendHex(token, c);
    }
    emit(token);
  }
  return out;
}

std::string EncodeHeaderValue(std::string_view value) {
  if (!NeedsEncoding(value)) return std::string(value);
  return EncodeWords(value, false);
}

Error ParseAddressList(std::string_view value, std::vector<std::string>* addrs) {
  // Parsed into a local list first, so addrs keeps its old content when there is an error.
  std::vector<Address> parsed;
  if (Error e = ParseAddresses(value, &parsed)) return e;
  addrs->clear();
  for (auto& a : parsed) addrs->push_back(std::move(a.addr));
  return {};
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  // Fixed tables, because the names strftime writes follow the locale and a mail date must be in
  // English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is taken off before the division, which would otherwise give negative hours and
  // minutes. An offset of -12600 seconds is -210 minutes and comes out as -0330.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

}  // namespace orbisca::mail
