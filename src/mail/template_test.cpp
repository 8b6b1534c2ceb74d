// Templated mails: the template files, their data and the mails they make.
#include "mail/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "mail/mail.h"
#include "mail/mail_test_fixture.h"

namespace orbisca::mail {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Gives each test an empty template directory under a root of its own and points the service at
// that root. Tests put template files there, send through SendMailWithTemplate, and judge the
// outcome by the sink's mails and the logged template errors.
class TemplateTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    dir_ = root_.path() / "templates" / "mail";
    fs::create_directories(dir_);
    // The variable names the root, not the template directory; the service finds templates/mail
    // below it, so dir_ must keep that layout.
    SetEnv("ORBISCA_SERVICE_ROOTPATH", root_.path().string());
  }

  void Write(const std::string& name, const std::string& text) { WriteFile(dir_ / name, text); }

  // Copies the templates from the source tree, so that the test covers the real files and not
  // stand-alone samples.
  void CopyShippedTemplates() {
    for (const auto& e : fs::directory_iterator(fs::path(ORBISCA_SOURCE_DIR) / "templates" / "mail")) {
      fs::copy_file(e.path(), dir_ / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }

  static TemplateUser Ann() {
    TemplateUser u;
    u.ID = 42;
    // The markup and the ampersand make escaped and unescaped output differ. The tokens below are
    // letters only, so they look the same in a link either way.
    u.Username = "<b>Ann & Bob</b>";
    u.Email = "ann@example.com";
    u.EmailConfirmToken = "ConfirmToken" + std::string(20, 'c');
    u.PasswordResetToken = "ResetToken" + std::string(20, 'r');
    return u;
  }

  // The "Template: " lines of the framework logger.
  std::vector<std::string> TemplateErrors() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.Framework()) {
      auto j = nlohmann::json::parse(l);
      std::string msg = j["message"];
      // Other messages of the framework logger are passed over. The level is checked here, so each
      // caller also verifies that template failures are logged as errors.
      if (msg.rfind("Template: ", 0) == 0) {
        EXPECT_EQ(j["level"], "ERROR");
        out.push_back(msg);
      }
    }
    return out;
  }

  // Starts the daemon against a sink.
  void StartWith(const SmtpSink& sink) {
    SetEnv("ORBISCA_MAILER_HOST", "127.0.0.1");
    SetEnv("ORBISCA_MAILER_PORT", std::to_string(sink.port()));
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(StartMailDaemon().ok());
  }

  TempDir root_;
  fs::path dir_;
};

TEST_F(TemplateTest, ShippedTemplatesMakeTheAccountMails) {
  CopyShippedTemplates();
  // The address ends in a slash and the expected links continue directly with "?", so it must go
  // into the mail unchanged.
  SetEnv("ORBISCA_SERVICE_FRONTENDURL", "https://tasks.example.com/");
  SmtpSink sink;
  StartWith(sink);
  const TemplateUser u = Ann();
  struct Case {
    const char* name;
    std::string link;  // empty: no token link
  };
  const std::vector<Case> cases = {
      {"confirm-email", "https://tasks.example.com/?userEmailConfirm=" + u.EmailConfirmToken},
      {"reset-password", "https://tasks.example.com/?userPasswordReset=" + u.PasswordResetToken},
      {"password-changed", ""},
  };
  for (const auto& k : cases) {
    TemplateData data{{"User", u}};
    // The result is false here and also in the failure test below, so it does not tell success
    // from failure. The error log and the sink do that.
    EXPECT_FALSE(SendMailWithTemplate(u.Email, "Subject of " + std::string(k.name), k.name, data));
  }
  ASSERT_TRUE(sink.WaitForMails(cases.size()));
  auto mails = sink.Mails();
  EXPECT_TRUE(TemplateErrors().empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Mails arrive in the order they were sent, so index i belongs to the same case.
    const auto& m = mails[i];
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"ann@example.com"}));
    ASSERT_EQ(m["parts"].size(), 2u);
    const std::string plain = m["parts"][0]["body"], html = m["parts"][1]["body"];
    EXPECT_EQ(m["parts"][0]["content_type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(m["parts"][1]["content_type"], "text/html; charset=UTF-8");
    // The plain part takes values unchanged; the HTML part escapes them.
    EXPECT_NE(plain.find("<b>Ann & Bob</b>"), std::string::npos) << plain;
    EXPECT_EQ(html.find("<b>Ann"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;b&gt;Ann &amp; Bob&lt;/b&gt;"), std::string::npos) << html;
    if (!cases[i].link.empty()) {
      EXPECT_NE(plain.find(cases[i].link), std::string::npos) << plain;
      // The closing quote shows that the link ends right after the token and that none of its
      // characters were turned into entities.
      EXPECT_NE(html.find("href=\"" + cases[i].link + "\""), std::string::npos) << html;
    }
  }
}

TEST_F(TemplateTest, DataGainsBoundaryAndFrontendURL) {
  Write("m.plain.tmpl", "{{Boundary}}|{{FrontendURL}}|{{User.Username}}");
  Write("m.html.tmpl", "<p>{{Boundary}}</p>");
  // SendMailWithTemplate adds its values to the caller's map. Each call gets its own map, so that
  // the two boundaries can be compared afterwards.
  TemplateData first{{"User", Ann()}}, second{{"User", Ann()}};
  EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "s", "m", first));
  EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "s", "m", second));
  for (auto* d : {&first, &second}) {
    ASSERT_TRUE(d->count("Boundary"));
    const std::string b = std::get<std::string>(d->at("Boundary"));
    // 15 characters are "np" and 13 letters.
    EXPECT_EQ(b.size(), 15u);
    EXPECT_EQ(b.substr(0, 2), "np");
    EXPECT_TRUE(std::all_of(b.begin() + 2, b.end(), [](unsigned char c) { return std::isalpha(c); })) << b;
    // The key is present with an empty value. Were it missing, the template above would fail on
    // {{FrontendURL}}.
    EXPECT_EQ(std::get<std::string>(d->at("FrontendURL")), "");  // service.frontendurl unset
  }
  EXPECT_NE(std::get<std::string>(first["Boundary"]), std::get<std::string>(second["Boundary"]));
  EXPECT_TRUE(TemplateErrors().empty());
}

TEST_F(TemplateTest, FailuresLogTheReasonAndSendNothing) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string error;  // expected in the "Template: " line
  };
  // Loading parses each .tmpl file, so broken.tmpl stops the mail although m does not include it.
  // A template that includes itself must end at a depth limit instead of recursing without end.
  const std::vector<Case> cases = {
      {"no plain template", {{"m.html.tmpl", "<p>hi</p>"}}, "m.plain.tmpl"},
      {"no html template", {{"m.plain.tmpl", "hi"}}, "m.html.tmpl"},
      {"no template files", {}, "no template files"},
      {"a field the account lacks",
       {{"m.plain.tmpl", "{{User.Nickname}}"}, {"m.html.tmpl", "x"}},
       "no value for \"User.Nickname\""},
      {"another template does not parse",
       {{"m.plain.tmpl", "hi"}, {"m.html.tmpl", "x"}, {"broken.tmpl", "{{#User}} never closed"}},
       "broken.tmpl"},
      {"included template missing", {{"m.plain.tmpl", "{{> footer.tmpl}}"}, {"m.html.tmpl", "x"}}, "footer.tmpl"},
      {"template includes itself", {{"m.plain.tmpl", "a{{> m.plain.tmpl}}"}, {"m.html.tmpl", "x"}}, "too deep"},
  };
  SmtpSink sink;
  StartWith(sink);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Files left from an earlier case could hide a failure: m.html.tmpl from the first case would
    // complete the second, which writes only m.plain.tmpl.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, text] : k.files) Write(name, text);
    const size_t before = TemplateErrors().size();
    TemplateData data{{"User", Ann()}};
    EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "s", "m", data));
    auto errors = TemplateErrors();
    // The log grows over all cases, so the count is taken relative to the one before. Each failed
    // mail adds exactly one line, already there when the call returns.
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_NE(errors.back().find(k.error), std::string::npos) << errors.back();
  }
  // Had any of them been queued, it would arrive before this one.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Write("m.plain.tmpl", "good");
  Write("m.html.tmpl", "<p>good</p>");
  TemplateData data{{"User", Ann()}};
  EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "the good one", "m", data));
  ASSERT_TRUE(sink.WaitForMails(1));
  // The line breaks on both sides make this match the whole header line.
  EXPECT_NE(sink.Mails()[0]["raw"].get<std::string>().find("\r\nSubject: the good one\r\n"), std::string::npos);
  EXPECT_EQ(sink.Mails().size(), 1u);
}

TEST_F(TemplateTest, TemplatesIncludeEachOtherAndAreReadAnewForEveryMail) {
  Write("m.plain.tmpl", "Hello {{User.Username}}{{> footer.tmpl}}");
  Write("m.html.tmpl", "<p>{{User.Username}}</p>{{> footer.tmpl}}");
  Write("footer.tmpl", "\n-- sent to {{User.Email}} (id {{User.ID}}, active {{User.IsActive}})");
  TemplateSet set;
  ASSERT_TRUE(TemplateSet::Load(dir_, &set).ok());
  std::string out;
  // No template reads Count; data that goes unused is not an error.
  TemplateData data{{"User", Ann()}, {"Count", int64_t{3}}};
  ASSERT_TRUE(set.Fill("m.plain.tmpl", data, &out).ok());
  // The included footer sees the same data. The number 42 is written in decimal and the flag,
  // which Ann() leaves unset, as "false".
  EXPECT_EQ(out, "Hello <b>Ann & Bob</b>\n-- sent to ann@example.com (id 42, active false)");

  SmtpSink sink;
  StartWith(sink);
  EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "s", "m", data));
  // Changed as soon as the first call returns, perhaps before that mail is delivered. The first
  // mail must still carry the old footer, so templates are filled during the call and not at
  // delivery.
  Write("footer.tmpl", "\n-- changed");
  EXPECT_FALSE(SendMailWithTemplate("ann@example.com", "s", "m", data));
  ASSERT_TRUE(sink.WaitForMails(2));
  auto mails = sink.Mails();
  EXPECT_NE(mails[0]["parts"][0]["body"].get<std::string>().find("sent to ann@example.com"), std::string::npos);
  EXPECT_NE(mails[1]["parts"][0]["body"].get<std::string>().find("-- changed"), std::string::npos);
  EXPECT_NE(mails[1]["parts"][1]["body"].get<std::string>().find("-- changed"), std::string::npos);
}

}  // namespace
}  // namespace orbisca::mail
