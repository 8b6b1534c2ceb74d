// Composition and the MIME text, read back by a real MIME parser (the sink's).
#include "mail/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "mail/mail_test_fixture.h"

namespace orbisca::mail {
namespace {

using namespace testing;
using MessageTest = MailTest;

std::string Unfold(std::string s) {  // CR LF to LF, as the parser hands bodies back
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string HeaderOf(const nlohmann::json& mail, const std::string& name) {
  for (const auto& h : mail["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "<none>";
}

// Whether s fits the pattern: L a letter, l a lower-case letter, D a digit, S a sign.
bool Matches(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = pattern[i] == 'L'   ? std::isalpha(c)
              : pattern[i] == 'l' ? std::islower(c)
              : pattern[i] == 'D' ? std::isdigit(c)
              : pattern[i] == 'S' ? c == '+' || c == '-'
                                  : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Searches with the preceding CR LF, so the very first header of the block is not found. The 4
// added below covers that CR LF plus the colon and space. Of a folded value only the first line
// comes back.
std::string HeaderLine(const std::string& head, const std::string& name) {
  size_t i = head.find("\r\n" + name + ": ");
  if (i == std::string::npos) return "";
  i += name.size() + 4;
  return head.substr(i, head.find("\r\n", i) - i);
}

// The rendered message, which must not fail here.
std::string Rendered(const Message& m) {
  auto [text, err] = m.Render(std::chrono::system_clock::now());
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// What goes to the server, split into header block and body.
std::pair<std::string, std::string> Split(const std::string& text) {
  // The head keeps the CR LF that ends its last header, which HeaderLine relies on. The text must
  // hold a blank line; Render writes one with or without a body.
  size_t end = text.find("\r\n\r\n");
  return {text.substr(0, end + 2), text.substr(end + 4)};
}

// The last two cases pin the line limit. 100 letters break after 75, and 74 letters followed by a
// two-byte character break before =C3, since 74 + 3 passes 75.
TEST_F(MessageTest, QuotedPrintable) {
  const std::string long_line(100, 'a');
  struct Case {
    std::string in, out;
  };
  for (const Case& k : std::vector<Case>{
           {"plain text", "plain text"},
           {"a=b", "a=3Db"},
           {"line one\nline two\r\nthree", "line one\r\nline two\r\nthree"},
           {"trailing space \nand tab\t", "trailing space=20\r\nand tab=09"},
           {"Grüße", "Gr=C3=BC=C3=9Fe"},
           {"lone\rcr", "lone=0Dcr"},
           {long_line, std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
           {std::string(74, 'a') + "\xC3\xA4", std::string(74, 'a') + "=\r\n=C3=A4"},
       }) {
    EXPECT_EQ(EncodeQuotedPrintable(k.in), k.out) << k.in;
  }
}

TEST_F(MessageTest, HeaderValuesNeverCarryRawLineBreaks) {
  EXPECT_EQ(EncodeHeaderValue("Hello world"), "Hello world");
  EXPECT_EQ(EncodeHeaderValue("Grüße"), "=?UTF-8?q?Gr=C3=BC=C3=9Fe?=");
  // The value has 25 bytes, and CR and LF grow to three characters each, giving a payload of 29.
  // That fits in one word, so no folding occurs and the result must hold no line break at all.
  const std::string evil = EncodeHeaderValue("Hi\r\nBcc: evil@example.com");
  EXPECT_EQ(evil.find_first_of("\r\n"), std::string::npos) << evil;
  // Long values are folded into words of at most 75 characters.
  const std::string folded = EncodeHeaderValue(std::string(60, 'x') + "äöü" + std::string(60, 'y'));
  // The three umlauts take 18 characters encoded. The words therefore carry 60 x, then the umlauts
  // with 45 y, then the last 15 y, which makes them 72, 75 and 27 characters long.
  size_t start = 0;
  for (size_t end; (end = folded.find("\r\n ", start)) != std::string::npos; start = end + 3) {
    EXPECT_LE(end - start, 75u);
  }
  // The last word has no fold after it, so the loop does not reach it.
  EXPECT_LE(folded.size() - start, 75u);
}

TEST_F(MessageTest, AddressLists) {
  struct Case {
    std::string in;
    std::vector<std::string> out;  // empty: invalid
  };
  for (const Case& k : std::vector<Case>{
           {"user@example.com", {"user@example.com"}},
           {"Ann <ann@example.com>", {"ann@example.com"}},
           {"\"Doe, John\" <john@example.com>, b@example.org", {"john@example.com", "b@example.org"}},
           {"first.last+tag@sub.example.com", {"first.last+tag@sub.example.com"}},
           {"", {}},
           {"not an address", {}},
           {"a@example.com,", {}},
           {"a@b.c\r\nBcc: evil@example.com", {}},
           {"<a@b.c> trailing", {}},
           {"a..b@example.com", {}},
       }) {
    std::vector<std::string> got;
    Error e = ParseAddressList(k.in, &got);
    // An empty list can stand for refusal because a successful parse yields at least one address.
    if (k.out.empty()) {
      EXPECT_FALSE(e.ok()) << k.in;
    } else {
      EXPECT_TRUE(e.ok()) << k.in << ": " << e.Text();
      EXPECT_EQ(got, k.out) << k.in;
    }
  }
}

TEST_F(MessageTest, HeadersOfTheMessage) {
  Opts o;
  o.To = "user@example.com";
  o.Subject = "First";
  o.Message = "body";
  o.Headers = {{"Subject", "Second"}, {"X-Extra", "1"}};
  Message m = Compose(o);
  auto [head, body] = Split(Rendered(m));
  EXPECT_EQ(head.rfind("Mime-Version: 1.0\r\nDate: ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nFrom: orbisca@example.com\r\nTo: user@example.com\r\nSubject: Second\r\nX-Extra: 1\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("First"), std::string::npos);
  EXPECT_TRUE(Matches(HeaderLine(head, "Message-ID"), "<LLLLLLLLLLLLLLLLLLLLLLLL@example.com>")) << head;
  EXPECT_TRUE(Matches(HeaderLine(head, "Date"), "Lll, DD Lll DDDD DD:DD:DD SDDDD")) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_EQ(body, "body");
  for (size_t i = 0; (i = head.find('\n', i)) != std::string::npos; ++i) EXPECT_EQ(head[i - 1], '\r');
}

TEST_F(MessageTest, BodyByContentType) {
  struct Case {
    int type;
    std::vector<std::string> parts;
  };
  for (const Case& k : std::vector<Case>{{ContentTypePlain, {"text/plain"}},
                                         {ContentTypeHTML, {"text/html"}},
                                         {ContentTypeMultipart, {"text/plain", "text/html"}},
                                         {7, {}}}) {
    Opts o;
    o.To = "user@example.com";
    o.Message = "plain";
    o.HTMLMessage = "<p>html</p>";
    o.ContentType = static_cast<ContentType>(k.type);
    Message m = Compose(o);
    std::vector<std::string> types;
    for (const auto& p : m.parts()) types.push_back(p.content_type);
    EXPECT_EQ(types, k.parts) << k.type;
    if (k.type == ContentTypeHTML) {
      EXPECT_EQ(m.parts()[0].body, "plain");
    }
    if (k.parts.empty()) {
      auto [head, body] = Split(Rendered(m));
      EXPECT_EQ(body, "");
      EXPECT_EQ(head.find("Content-"), std::string::npos) << head;
      SmtpSink sink;
      SmtpClient c(LocalSettings(sink));
      ASSERT_EQ(Send(c, m), "");
      ASSERT_TRUE(sink.WaitForMails(1));
      EXPECT_EQ(sink.Mails()[0]["parts"][0]["body"], "");
      EXPECT_EQ(HeaderOf(sink.Mails()[0], "To"), "user@example.com");
    }
  }
}

TEST_F(MessageTest, MultipartMailAsReceived) {
  SmtpSink sink;
  SmtpClient c(LocalSettings(sink));
  // The first line encodes to 107 characters and needs a soft break. The second has an equals sign
  // and a trailing space, which both need escaping.
  const std::string plain = "Grüße, " + std::string(90, 'x') + "\nline two = end \n";
  const std::string html = "<p>Grüße <b>&amp;</b></p>\n<p>" + std::string(120, 'y') + "</p>";
  // The 80 letters at the end exceed the 63 a single encoded word can carry, so the parser has to
  // join several words back into one subject.
  const std::string subject = "Grüße ✓ and a long tail " + std::string(80, 's');
  Opts o;
  o.To = "user@example.com";
  o.Subject = subject;
  o.Message = plain;
  o.HTMLMessage = html;
  o.ContentType = ContentTypeMultipart;
  // The hidden address must show up neither in the headers nor among the recipients.
  o.Headers = {{"Bcc", "hidden@example.com"}};
  ASSERT_EQ(Send(c, Compose(o)), "");
  ASSERT_TRUE(sink.WaitForMails(1));
  auto m = sink.Mails()[0];
  EXPECT_EQ(m["defects"], nlohmann::json::array());
  EXPECT_EQ(m["content_type"], "multipart/alternative");
  EXPECT_EQ(HeaderOf(m, "Subject"), subject);
  EXPECT_EQ(HeaderOf(m, "Mime-Version"), "1.0");
  EXPECT_EQ(HeaderOf(m, "From"), "orbisca@example.com");
  EXPECT_EQ(HeaderOf(m, "To"), "user@example.com");
  EXPECT_EQ(HeaderOf(m, "Bcc"), "<none>");
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"user@example.com"}));
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["content_type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(m["parts"][1]["content_type"], "text/html; charset=UTF-8");
  for (const auto& p : m["parts"]) EXPECT_EQ(p["cte"], "quoted-printable");
  // The body was given with bare LF and travels with CR LF, so the line ends are converted before
  // comparing.
  EXPECT_EQ(Unfold(m["parts"][0]["body"]), plain);
  EXPECT_EQ(Unfold(m["parts"][1]["body"]), html);
  const std::string raw = m["raw"];
  for (size_t i = 0; (i = raw.find('\n', i)) != std::string::npos; ++i) ASSERT_EQ(raw[i - 1], '\r') << i;
}

// Covers two different outcomes. A subject with line breaks is encoded and the mail still goes
// out, while a To with line breaks makes the envelope fail.
TEST_F(MessageTest, LineBreaksInValuesAddNoHeadersOrRecipients) {
  SmtpSink sink;
  SmtpClient c(LocalSettings(sink));
  Opts o;
  o.To = "user@example.com";
  o.Subject = "Hi\r\nBcc: evil@example.com\r\nX-Injected: yes";
  o.Message = "body";
  ASSERT_EQ(Send(c, Compose(o)), "");
  ASSERT_TRUE(sink.WaitForMails(1));
  auto m = sink.Mails()[0];
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"user@example.com"}));
  EXPECT_EQ(HeaderOf(m, "X-Injected"), "<none>");
  EXPECT_EQ(HeaderOf(m, "Bcc"), "<none>");

  o.Subject = "Hi";
  o.To = "user@example.com\r\nBcc: evil@example.com";
  Envelope env;
  // The split at the last @ leaves a local part that holds the first address, the line break and
  // the Bcc text. It is neither a dot-atom nor a quoted string, so parsing fails and no server is
  // needed here.
  EXPECT_FALSE(Compose(o).GetEnvelope(&env).ok());
}

}  // namespace
}  // namespace orbisca::mail
