// Login, token test and the account endpoints against the real server binary, with a real
// SMTP server on loopback for the account mails.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mail/test_smtp_sink.h"
#include "support/api_fixture.h"

namespace orbisca::testing {
namespace {

using mail::testing::Eventually;
using mail::testing::SmtpSink;
using nlohmann::json;

constexpr const char* kJSON = "Content-Type: application/json";

// Sends no token. An empty type adds no Content-Type line to the request's headers.
Response Post(const Server& s, const std::string& path, const std::string& body, const std::string& type = kJSON) {
  std::vector<std::string> headers;
  if (!type.empty()) headers.push_back(type);
  return s.Request("POST", "/api/v1" + path, body, headers);
}

// The false turns parse exceptions off: a body that is not JSON gives a discarded value, for which
// is_object() is false, so the caller can report the raw text.
json Body(const Response& r) { return json::parse(r.body, nullptr, false); }

// The error kind's answer: status and code.
void ExpectKind(const Response& r, long status, int code) {
  EXPECT_EQ(r.status, status) << r.body;
  json j = Body(r);
  // Inside a helper ASSERT leaves only the helper; the calling test goes on.
  ASSERT_TRUE(j.is_object()) << r.body;
  // A missing code reads as 0, which no caller expects, so it fails here too.
  EXPECT_EQ(j.value("code", 0), code) << r.body;
  EXPECT_EQ(j.size(), 2u) << r.body;
}

// A handler's own answer {"message": text}.
void ExpectMessage(const Response& r, long status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  // Compares the whole serialized body, so an extra member or different spacing fails as well.
  EXPECT_EQ(r.body, json({{"message", message}}).dump()) << r.body;
}

std::string Login(const Server& s, const std::string& name, const std::string& password) {
  Response r = Post(s, "/login", json({{"username", name}, {"password", password}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return Body(r).value("token", "");
}

std::string Base64Url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL.
  // For a 32-byte MAC that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n leaves out the NUL: 44 characters for 32 bytes, of which the last is "=" and goes next,
  // leaving 43.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string FromBase64Url(std::string text) {
  // Undoes the URL alphabet and then restores the padding, because EVP_DecodeBlock takes only the
  // standard alphabet in groups of four.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // For a padded MAC of 44 characters n is 33; its single "=" then takes one byte off, which gives
  // 32.
  out.resize(n);
  while (!text.empty() && text.back() == '=') {  // DecodeBlock counts the padding as zero bytes
    text.pop_back();
    out.pop_back();
  }
  return out;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[32];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, exactly the size of mac.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// A token over any claims, signed under the test key.
std::string SignClaims(const json& claims) {
  // The signature covers the encoded text with its dot, not the JSON behind it, so the very same
  // string is signed and sent.
  const std::string signing = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims.dump());
  return signing + "." + Base64Url(HmacSha256(Server::kSecret, signing));
}

std::map<std::string, std::string> MailEnv(const SmtpSink& sink) {
  // The sink's port is needed here, so a test creates the sink before the server; as locals go in
  // reverse order, the sink also outlives it.
  return {{"ORBISCA_MAILER_HOST", "127.0.0.1"},
          {"ORBISCA_MAILER_PORT", std::to_string(sink.port())},
          {"ORBISCA_SERVICE_FRONTENDURL", "http://front.example/"}};
}

// The n-th mail the sink received (1-based), waiting for it.
json Mail(const SmtpSink& sink, size_t n) {
  EXPECT_TRUE(Eventually([&] { return sink.Mails().size() >= n; })) << "mail " << n << " did not arrive";
  auto mails = sink.Mails();
  // After a timeout the wanted mail may still be absent; a null value is returned then instead of
  // indexing past the end.
  return mails.size() >= n ? mails[n - 1] : json();
}

std::string Header(const json& mail, const std::string& name) {
  // Each header is a name and value pair. The name is compared with its case, and the first match
  // wins.
  for (const auto& h : mail.value("headers", json::array()))
    if (h[0] == name) return h[1];
  return "";
}

std::string PlainBody(const json& mail) {
  // rfind at position 0 is a prefix test, so a content type with parameters such as a charset
  // after "text/plain" matches too.
  for (const auto& p : mail.value("parts", json::array()))
    if (p.value("content_type", "").rfind("text/plain", 0) == 0) return p.value("body", "");
  return "";
}

// The token that a mail's link carries after "<param>=".
std::string LinkToken(const json& mail, const std::string& param) {
  std::smatch m;
  // The match keeps iterators into the text it searched, so the body needs a variable that lives
  // until m[1] has been copied out.
  const std::string body = PlainBody(mail);
  // Tokens consist of letters only, so the capture ends at the first other character. A token cut
  // short by a line break would show up in the callers' check for 400 letters.
  if (!std::regex_search(body, m, std::regex(param + "=([A-Za-z]*)"))) return "";
  return m[1];
}

// Follows one account through its life. The mails are addressed by number, so the order of the
// requests matters: 1 is the confirmation, 2 and 3 the reset links, 4 the notice of the changed
// password.
TEST(AccountFlow, RegisterConfirmLoginAndResetOverHttp) {
  SmtpSink sink;
  Server s(MailEnv(sink));

  Response reg = Post(s, "/register", R"({"username":"flowuser","password":"first-pass","email":"flow@example.com"})");
  ASSERT_EQ(reg.status, 200) << reg.body;  // not 201
  json user = Body(reg);
  std::vector<std::string> keys;
  for (auto it = user.begin(); it != user.end(); ++it) keys.push_back(it.key());
  // The parsed object iterates in key order, so this pins the set of members and not their order
  // in the response. It also shows that no password member is sent back.
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "email", "id", "updated", "username"})) << reg.body;
  EXPECT_EQ(user["username"], "flowuser");
  EXPECT_EQ(user["email"], "flow@example.com");
  EXPECT_GT(user["created"].get<int64_t>(), 0);

  const json confirm = Mail(sink, 1);
  EXPECT_EQ(confirm["rcpt_tos"], json::array({"flow@example.com"}));
  EXPECT_EQ(Header(confirm, "Subject"), "flowuser + Orbisca = <3");
  const std::string confirm_token = LinkToken(confirm, "userEmailConfirm");
  EXPECT_EQ(confirm_token.size(), 400u) << PlainBody(confirm);

  // The password is right; the login is refused because the address has not been confirmed yet.
  ExpectKind(Post(s, "/login", R"({"username":"flowuser","password":"first-pass"})"), 412, 1012);
  ExpectMessage(Post(s, "/user/confirm", json({{"token", confirm_token}}).dump()), 200,
                "The email was confirmed successfully.");
  // Confirming uses the token up, so the same request fails the second time.
  ExpectKind(Post(s, "/user/confirm", json({{"token", confirm_token}}).dump()), 412, 1010);

  const std::string token = Login(s, "flowuser", "first-pass");
  Response me = s.Api("GET", "/user", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["id"], user["id"]);
  EXPECT_EQ(Body(me)["email"], "flow@example.com");

  // Two reset requests: only the second token works, and it works once.
  ExpectMessage(Post(s, "/user/password/token", R"({"user_name":"flowuser"})"), 200, "Token was sent.");
  ExpectMessage(Post(s, "/user/password/token", R"({"user_name":"flowuser"})"), 200, "Token was sent.");
  const json reset1 = Mail(sink, 2), reset2 = Mail(sink, 3);
  EXPECT_EQ(Header(reset2, "Subject"), "Reset your password on Orbisca");
  EXPECT_EQ(reset2["rcpt_tos"], json::array({"flow@example.com"}));
  const std::string first = LinkToken(reset1, "userPasswordReset"), second = LinkToken(reset2, "userPasswordReset");
  EXPECT_EQ(second.size(), 400u) << PlainBody(reset2);
  EXPECT_NE(first, second);

  ExpectKind(Post(s, "/user/password/reset", json({{"token", first}, {"new_password", "second-pass"}}).dump()), 412,
             1009);
  ExpectMessage(Post(s, "/user/password/reset", json({{"token", second}, {"new_password", "second-pass"}}).dump()), 200,
                "The password was updated successfully.");
  ExpectKind(Post(s, "/user/password/reset", json({{"token", second}, {"new_password", "third-pass"}}).dump()), 412,
             1009);
  const json changed = Mail(sink, 4);
  EXPECT_EQ(Header(changed, "Subject"), "Your password on Orbisca was changed");
  EXPECT_EQ(changed["rcpt_tos"], json::array({"flow@example.com"}));

  ExpectKind(Post(s, "/login", R"({"username":"flowuser","password":"first-pass"})"), 412, 1011);
  // Also proves that the refused third reset left the password alone.
  EXPECT_FALSE(Login(s, "flowuser", "second-pass").empty());
  // One confirmation, two reset links and one notice make four; the refused resets added nothing.
  EXPECT_EQ(sink.Mails().size(), 4u);
}

TEST(AccountFlow, RefusedRequestsAnswerTheirOwnTextsAndSendNoMail) {
  SmtpSink sink;
  Server s(MailEnv(sink));
  // Seeding writes to the database without going through /register, so no confirmation mail is
  // sent and the count below starts at zero.
  const Account taken = SeedAccount(s.db_path(), "taken");

  struct Case {
    const char* path;
    std::string body;
    std::string type;
    long status;
    int code;             // 0: the handler's own text
    const char* message;  // for code 0
  };
  // An unreadable, empty or "null" body gets the handler's own text, while "{}" is readable and
  // fails later on its empty fields, with a code. Empty and absent tokens are listed because a
  // password change leaves an empty reset token in storage, which such a request must not match.
  const Case cases[] = {
      {"/register", "null", kJSON, 400, 0, "No or invalid user model provided."},
      {"/register", "", kJSON, 400, 0, "No or invalid user model provided."},
      {"/register", "username=formuser&password=pw", "Content-Type: application/x-www-form-urlencoded", 400, 0,
       "No or invalid user model provided."},
      {"/register", "{}", kJSON, 400, 1004, nullptr},
      {"/register", R"({"username":"taken","password":"pw","email":"new@example.com"})", kJSON, 400, 1001, nullptr},
      {"/register", R"({"username":"fresh","password":"pw","email":"taken@example.com"})", kJSON, 400, 1002, nullptr},
      {"/user/confirm", "", kJSON, 400, 0, "No token provided."},
      {"/user/confirm", R"({"token":""})", kJSON, 412, 1010, nullptr},
      {"/user/confirm", R"({"token":"nope"})", kJSON, 412, 1010, nullptr},
      {"/user/password/token", "", kJSON, 400, 0, "No username provided."},
      {"/user/password/token", "{}", kJSON, 404, 1005, nullptr},
      {"/user/password/token", R"({"user_name":"nobody"})", kJSON, 404, 1005, nullptr},
      {"/user/password/reset", "", kJSON, 400, 0, "No password provided."},
      {"/user/password/reset", R"({"token":"x","new_password":""})", kJSON, 400, 1004, nullptr},
      {"/user/password/reset", R"({"new_password":"x"})", kJSON, 412, 1009, nullptr},
      {"/user/password/reset", R"({"token":"nope","new_password":"x"})", kJSON, 412, 1009, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response r = Post(s, c.path, c.body, c.type);
    // message is null in the rows that have a code, so it may be read only when code is 0.
    if (c.code == 0) {
      ExpectMessage(r, c.status, c.message);
    } else {
      ExpectKind(r, c.status, c.code);
    }
  }
  // The queue is first-in first-out: the first mail to arrive is this one's.
  ExpectMessage(Post(s, "/user/password/token", R"({"user_name":"taken"})"), 200, "Token was sent.");
  EXPECT_EQ(Header(Mail(sink, 1), "Subject"), "Reset your password on Orbisca");
  // A mail queued by one of the refused requests would have arrived before the one just awaited,
  // so it would be counted here.
  EXPECT_EQ(sink.Mails().size(), 1u);
  // Only the seeded account exists.
  Response list = s.Api("GET", "/users", taken.token);
  ASSERT_EQ(list.status, 200) << list.body;
  // None of the refused registrations, such as the one for "fresh", left an account behind.
  EXPECT_EQ(Body(list).size(), 1u) << list.body;
}

TEST(Login, Refusals) {
  Server s;
  SeedUser(s.db_path(), "alice", "alice@example.com");
  SeedUser(s.db_path(), "pending", "pending@example.com", /*active=*/false);
  const std::string bind_text = "Please provide a username and password.";

  ExpectMessage(Post(s, "/login", ""), 400, bind_text);
  ExpectMessage(Post(s, "/login", "username=alice", "Content-Type: text/plain"), 400, bind_text);
  ExpectMessage(Post(s, "/login", "{not json"), 400, bind_text);
  Response empty = Post(s, "/login", "{}");
  // The exact text pins the member order, code before message, as well as the wording.
  EXPECT_EQ(empty.body, R"({"code":1004,"message":"Please specify a username and a password."})");
  ExpectKind(empty, 400, 1004);
  ExpectKind(Post(s, "/login", R"({"username":"alice","password":""})"), 400, 1004);
  ExpectKind(Post(s, "/login", R"({"username":"nobody","password":"password"})"), 404, 1005);
  // The password is wrong as well, yet the answer is 1012 and not 1011: the unconfirmed state is
  // reported first.
  ExpectKind(Post(s, "/login", R"({"username":"pending","password":"wrong"})"), 412, 1012);
  ExpectKind(Post(s, "/login", R"({"username":"alice","password":"wrong"})"), 412, 1011);
}

TEST(Login, TokenCarriesExactlyTheStoredClaims) {
  Server s;
  // The capitals and the trailing blank are deliberate: they show whether the address is trimmed
  // or lowercased on its way into the claims and the avatar digest.
  const int64_t id = SeedUser(s.db_path(), "alice", "Alice@Example.com ");
  // The clock is read on both sides of the login, since the second in which the server issues the
  // token is not known exactly.
  const int64_t before = std::time(nullptr);
  const std::string token = Login(s, "alice", "password");
  const int64_t after = std::time(nullptr);

  // With fewer than two dots both searches give the same result, so the assertion below rejects
  // such a token before it is cut up.
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2) << token;
  EXPECT_EQ(FromBase64Url(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = FromBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const json claims = json::parse(payload, nullptr, false);
  ASSERT_TRUE(claims.is_object()) << payload;
  EXPECT_EQ(claims.size(), 5u) << payload;
  EXPECT_EQ(claims["username"], "alice");
  EXPECT_EQ(claims["email"], "Alice@Example.com ");  // as stored
  EXPECT_EQ(claims["avatar"], HexDigest(EVP_md5(), "Alice@Example.com "));
  // The type matters: a token whose id is a string is refused as a user in UserListAndCurrentUser.
  EXPECT_TRUE(claims["id"].is_number_integer());
  EXPECT_EQ(claims["id"], id);
  const int64_t exp = claims["exp"].get<int64_t>();
  // 259200 seconds are 3 * 24 * 3600, three days.
  EXPECT_GE(exp, before + 259200);
  EXPECT_LE(exp, after + 259200);
  // Keys in alphabetical order, compact.
  EXPECT_EQ(payload.find(R"({"avatar":)"), 0u) << payload;
  // Recomputes the signature over everything before the second dot and compares it in encoded
  // form.
  EXPECT_EQ(Base64Url(HmacSha256(Server::kSecret, token.substr(0, dot2))), token.substr(dot2 + 1));

  // A form login gives the same claims; within one second the same token.
  Response form =
      Post(s, "/login", "username=alice&password=password", "Content-Type: application/x-www-form-urlencoded");
  ASSERT_EQ(form.status, 200) << form.body;
  const std::string again = Body(form).value("token", "");
  const std::string payload2 = FromBase64Url(again.substr(again.find('.') + 1, again.rfind('.') - again.find('.') - 1));
  // If the clock moved to the next second between the two logins, exp and so the whole token
  // differ, and there is nothing to compare.
  if (json::parse(payload2)["exp"] == exp) {
    EXPECT_EQ(again, token);
  }

  EXPECT_EQ(s.Api("GET", "/user", token).status, 200);
}

TEST(Login, AccountWithoutAddress) {
  Server s;
  SeedUser(s.db_path(), "noaddress", "");
  const std::string token = Login(s, "noaddress", "password");
  const std::string payload = FromBase64Url(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  // Parsed in the throwing form: a payload that is not JSON ends the test here.
  const json claims = json::parse(payload);
  EXPECT_EQ(claims["email"], "");
  EXPECT_EQ(claims["avatar"], "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Login, TokensDieWithARestartUnderTheDefaultKey) {
  std::string db_dir = "/tmp/orbisca-accounts-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // db_dir holds the real name afterwards.
  ASSERT_NE(mkdtemp(db_dir.data()), nullptr);
  // Both servers use the same database, so the account outlives the first one and a missing user
  // cannot explain the refusal.
  const std::map<std::string, std::string> env = {{"ORBISCA_SERVICE_JWTSECRET", ""},  // empty: the default
                                                  {"ORBISCA_DATABASE_PATH", db_dir + "/orbisca.db"}};
  std::string token;
  {
    // The inner scope destroys this server before the second one starts on the same database.
    Server first(env);
    SeedUser(db_dir + "/orbisca.db", "alice", "alice@example.com");
    token = Login(first, "alice", "password");
    // Shows that the token was good before the restart, which ties the 401 below to the restart.
    EXPECT_EQ(first.Api("POST", "/tokenTest", token).status, 418);
  }
  Server second(env);
  ExpectMessage(second.Api("POST", "/tokenTest", token), 401, "invalid or expired jwt");
  std::filesystem::remove_all(db_dir);
}

TEST(TokenTest, AnswersTeapotAndPrintsTrueOncePerCall) {
  Server s;
  // No account is seeded: this route answers from the token alone.
  const std::string token = MintToken(1, "alice", "alice@example.com");
  for (int i = 0; i < 2; ++i) {
    Response r = s.Api("POST", "/tokenTest", token);
    EXPECT_EQ(r.status, 418);
    // The character is sent as its four raw UTF-8 bytes, not as a JSON escape.
    EXPECT_EQ(r.body, "{\"message\":\"\xF0\x9F\x8D\xB5\"}");
  }
  // A request without any token gets 400, unlike a bad token, which gets 401.
  EXPECT_EQ(s.Request("POST", "/api/v1/tokenTest").status, 400);
  auto lines = [&](const std::string& text) {
    std::istringstream in(s.Stdout());
    int n = 0;
    // Counts whole lines equal to text, so "true" inside a longer log line does not count.
    for (std::string l; std::getline(in, l);) n += l == text;
    return n;
  };
  // Two accepted calls, two lines; the call without a token printed neither word.
  EXPECT_EQ(lines("true"), 2) << s.Stdout();
  EXPECT_EQ(lines("false"), 0) << s.Stdout();
}

// One token has one text: the same signature with stray bits in its last character is refused.
TEST(TokenTest, SignatureWithANonCanonicalLastCharacterIsRefused) {
  Server s;
  const std::string token = MintToken(1, "alice", "alice@example.com");
  EXPECT_EQ(s.Api("POST", "/tokenTest", token).status, 418);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t last = kAlphabet.find(token.back());
  // 43 characters carry 258 bits and the MAC has 256, so the last character's two low bits are
  // zero and its index is a multiple of 4. A character outside the alphabet fails as well, since
  // npos % 4 is 3.
  ASSERT_EQ(last % 4, 0u) << "43 characters of a 32-byte MAC leave two bits unused";
  std::string forged = token;
  // Sets one of the unused bits: index 8, "I", would become 9, "J". A lenient decoder would still
  // get the same 32 bytes. The index is at most 60, so last + 1 stays inside the alphabet.
  forged.back() = kAlphabet[last + 1];
  ExpectMessage(s.Api("POST", "/tokenTest", forged), 401, "invalid or expired jwt");
}

TEST(Accounts, UserListAndCurrentUser) {
  Server s;
  const std::string alice_token = SeedAccount(s.db_path(), "alice").token;
  const std::string bob_token = SeedAccount(s.db_path(), "bob").token;

  Response list = s.Api("GET", "/users", alice_token);
  ASSERT_EQ(list.status, 200) << list.body;
  const json users = Body(list);
  ASSERT_EQ(users.size(), 2u) << list.body;
  for (const auto& u : users) {
    // The list blanks every address, even the caller's own, while /user below does return it.
    EXPECT_EQ(u["email"], "") << list.body;
    EXPECT_FALSE(u.contains("password")) << list.body;
  }
  // The list does not depend on who asks.
  EXPECT_EQ(s.Api("GET", "/users", bob_token).body, list.body);
  // Part of a name is enough to match: "ali" finds alice but not bob.
  Response search = s.Api("GET", "/users?s=ali", bob_token);
  ASSERT_EQ(Body(search).size(), 1u) << search.body;
  EXPECT_EQ(Body(search)[0]["username"], "alice");
  Response none = s.Api("GET", "/users?s=zzz", alice_token);
  EXPECT_EQ(none.status, 200);
  // A search without matches answers null, not an empty array.
  EXPECT_EQ(none.body, "null");

  // From storage: the token has no time stamps.
  Response me = s.Api("GET", "/user", alice_token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["email"], "alice@example.com");
  EXPECT_GT(Body(me)["created"].get<int64_t>(), 0);
  EXPECT_GT(Body(me)["updated"].get<int64_t>(), 0);

  // The token is valid but no account has id 999, so the lookup in storage fails with a 404.
  ExpectKind(s.Api("GET", "/user", MintToken(999, "ghost", "")), 404, 1005);
  // Signed with the right key and not expired, but the id is a string. It passes the token check
  // and fails when the user is read from the claims, hence 500 and not 401.
  const std::string bad_id =
      SignClaims({{"id", "1"}, {"username", "alice"}, {"email", ""}, {"exp", std::time(nullptr) + 600}});
  ExpectMessage(s.Api("GET", "/user", bad_id), 500, "Error getting current user.");
  // The acting user comes before the body.
  ExpectMessage(s.Request("POST", "/api/v1/user/password", "", {"Authorization: Bearer " + bad_id}), 500,
                "Error getting current user.");
}

TEST(Accounts, PasswordChange) {
  Server s;
  const std::string token = SeedAccount(s.db_path(), "alice").token;

  ExpectMessage(s.Request("POST", "/api/v1/user/password", "", {"Authorization: Bearer " + token}), 400,
                "No password provided.");
  ExpectKind(s.Api("POST", "/user/password", token, R"({"old_password":"wrong","new_password":"x"})"), 412, 1011);
  // An empty old password is refused as missing input, with 400, and not compared and reported as
  // wrong.
  ExpectKind(s.Api("POST", "/user/password", token, R"({"old_password":"","new_password":"x"})"), 400, 1004);
  ExpectMessage(s.Api("POST", "/user/password", token, R"({"old_password":"password","new_password":"changed"})"), 200,
                "The password was updated successfully.");
  // The old password must stop working, not just the new one start to.
  ExpectKind(Post(s, "/login", R"({"username":"alice","password":"password"})"), 412, 1011);
  EXPECT_FALSE(Login(s, "alice", "changed").empty());
}

TEST(Accounts, PasswordChangeEndsAPendingReset) {
  SmtpSink sink;
  Server s(MailEnv(sink));
  const Account alice = SeedAccount(s.db_path(), "alice");
  ExpectMessage(Post(s, "/user/password/token", R"({"user_name":"alice"})"), 200, "Token was sent.");
  const std::string token = LinkToken(Mail(sink, 1), "userPasswordReset");
  ASSERT_EQ(token.size(), 400u);

  // The reset link was mailed before this change. If it stayed valid, it could still replace the
  // password chosen here.
  ExpectMessage(s.Api("POST", "/user/password", alice.token, R"({"old_password":"password","new_password":"changed"})"),
                200, "The password was updated successfully.");
  // Looks at the column itself: the change clears the stored token, which is why the reset below
  // finds no match.
  EXPECT_EQ(Text(s.db_path(), "SELECT password_reset_token FROM users WHERE id = " + S(alice.id)), "");
  ExpectKind(Post(s, "/user/password/reset", json({{"token", token}, {"new_password", "stolen"}}).dump()), 412, 1009);
  // The refused reset did not touch the password.
  EXPECT_FALSE(Login(s, "alice", "changed").empty());
}

}  // namespace
}  // namespace orbisca::testing
