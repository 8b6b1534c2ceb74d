/*
 * Checks HS256 tokens from both ends: SignHS256 against a fixed token text, VerifyHS256 against
 * tokens that Forge puts together. Forge calls OpenSSL's HMAC itself, so it can give a correct
 * signature to headers and claims that SignHS256 would not write; a refusal then comes from the
 * rule under test and not from a wrong signature. The tests pass the time as an argument, except
 * the one that swaps the process clock.
 */
#include "routes/http/jwt.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "utils/clock.h"

namespace orbisca::routes::http {
namespace {

// Computed with another HMAC/base64 implementation (Python's standard library).
constexpr const char* kForeignToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJhdmF0YXIiOiJkNDFkOGNkOThmMDBiMjA0ZTk4MDA5OThlY2Y4NDI3ZSIsImVtYWlsIjoiIiwiZXhwIjo0MTAyNDQ0ODAwLCJpZCI6NywidXNl"
    "cm5hbWUiOiJhbGljZSJ9.8ImKrXkUhkenlHGTvY99mowL06SpCl_b456JIpdnK2w";
constexpr const char* kForeignKey = "test-secret-0123456789";

// A token with any header and claims text, signed with HS256 under key.
std::string Forge(std::string_view header, std::string_view claims, std::string_view key) {
  // The MAC covers the encoded text with its dot, not the raw JSON, so the same string is both
  // signed and sent.
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  // SHA-256 gives 32 bytes; HMAC reports that length in len, which bounds the view encoded below.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST(Jwt, SignMatchesAnIndependentImplementation) {
  // The keys are listed out of order on purpose: the text can match the fixed token only if
  // signing writes them sorted.
  nlohmann::json claims = {{"username", "alice"},
                           {"id", 7},
                           {"email", ""},
                           {"avatar", "d41d8cd98f00b204e9800998ecf8427e"},
                           {"exp", 4102444800}};
  auto [token, err] = SignHS256(claims, kForeignKey);
  ASSERT_FALSE(err);
  EXPECT_EQ(token, kForeignToken);

  // The time lies well before the token's "exp" of 4102444800, so the test does not depend on the
  // day it runs.
  auto [back, verr] = VerifyHS256(kForeignToken, kForeignKey, 1'700'000'000);
  ASSERT_FALSE(verr);
  EXPECT_EQ(back, claims);
  // Equality of json values takes 7 and 7.0 as the same, so the integer type needs a check of its
  // own.
  EXPECT_TRUE(back["id"].is_number_integer());
}

TEST(Jwt, SignRefusesNonObjectClaims) { EXPECT_TRUE(SignHS256(nlohmann::json::array({1}), "k").err); }

TEST(Jwt, Base64URL) {
  // One, two and three bytes give two, three and four characters, which covers each length of the
  // last group. The bytes FB FF split into the six-bit values 62, 63 and 60, so they show both
  // characters in which this alphabet differs from plain base64.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    std::string out;
    ASSERT_TRUE(Base64URLDecode(c.text, out)) << c.text;
    EXPECT_EQ(out, c.bytes);
  }
  std::string out;
  EXPECT_FALSE(Base64URLDecode("Zm9v=", out));  // padding is not part of the form
  // A single character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("Z", out));
  // '+' stands for 62 in plain base64 only; here that value is '-'.
  EXPECT_FALSE(Base64URLDecode("Zm+v", out));
}

TEST(Jwt, VerifyTable) {
  const std::string key = "secret";
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // The times in the claims below are set around this second: 1000 is the edge, 999 and 1001 lie
  // just beside it.
  const int64_t now = 1000;
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"plain", Forge(hs256, R"({"id":1})", key), true},
      {"exp this second", Forge(hs256, R"({"exp":1000})", key), true},
      {"exp fraction in this second", Forge(hs256, R"({"exp":1000.9})", key), true},
      {"exp passed", Forge(hs256, R"({"exp":999})", key), false},
      {"exp not a number is not tested", Forge(hs256, R"({"exp":"1"})", key), true},
      {"nbf reached", Forge(hs256, R"({"nbf":1000})", key), true},
      {"nbf ahead", Forge(hs256, R"({"nbf":1001})", key), false},
      {"iat ahead", Forge(hs256, R"({"iat":1001})", key), false},
      {"iat past", Forge(hs256, R"({"iat":10})", key), true},
      {"other key", Forge(hs256, R"({"id":1})", "other"), false},
      {"alg none", Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(R"({"id":1})") + ".",
       false},
      {"alg none signed", Forge(R"({"alg":"none"})", R"({"id":1})", key), false},
      {"alg HS512", Forge(R"({"alg":"HS512","typ":"JWT"})", R"({"id":1})", key), false},
      {"alg lower case", Forge(R"({"alg":"hs256"})", R"({"id":1})", key), false},
      {"no alg", Forge(R"({"typ":"JWT"})", R"({"id":1})", key), false},
      {"claims not an object", Forge(hs256, R"([1])", key), false},
      {"claims not JSON", Forge(hs256, "id=1", key), false},
      {"header not JSON", Forge("x", R"({"id":1})", key), false},
      {"two segments", Base64URLEncode(hs256) + "." + Base64URLEncode("{}"), false},
      {"four segments", Forge(hs256, "{}", key) + ".x", false},
      {"bad base64", Forge(hs256, "{}", key) + "*", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Only the error is kept; the name of the case in the message tells which row failed. Rows
    // made by Forge with key carry a correct MAC, so "alg none signed", for one, can be refused
    // only for its header.
    Error err = VerifyHS256(c.token, key, now).err;
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Text();
  }
}

// Without a time of its own the check reads the process clock: valid through the second
// of "exp", expired the second after.
TEST(Jwt, VerifyReadsTheProcessClock) {
  auto [token, err] = SignHS256({{"exp", 1'700'000'000}}, "k");
  ASSERT_FALSE(err);
  // The later Set must show through frozen, which therefore refers to this object: clock is
  // declared first so that it is destroyed last.
  utils::FixedClock clock(1'700'000'000);
  utils::ScopedClock frozen(clock);
  EXPECT_FALSE(VerifyHS256(token, "k").err);
  clock.Set(1'700'000'001);
  EXPECT_EQ(VerifyHS256(token, "k").err.Text(), "token is expired");
}

// A signature whose last character carries stray bits decodes to the right MAC under a
// lax decoder; one token has one text.
TEST(Jwt, NonCanonicalSignatureIsRefused) {
  const std::string key = "secret";
  const std::string token = Forge(R"({"alg":"HS256","typ":"JWT"})", R"({"id":1})", key);
  // The untouched token has to pass first, or the refusals below would prove nothing.
  ASSERT_FALSE(VerifyHS256(token, key, 0).err);
  // 32 bytes take 43 characters, the last one holding two bits that belong to no byte.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t last = kAlphabet.find(token.back());
  // 43 characters carry 258 bits for 256 of MAC. The encoder leaves the two spare low bits zero,
  // so the index is a multiple of four, and the next three characters differ from it in those bits
  // alone: 'k' (36) is followed by 'l', 'm' and 'n'.
  ASSERT_EQ(last % 4, 0u) << token;
  for (size_t stray = 1; stray < 4; ++stray) {
    std::string forged = token;
    forged.back() = kAlphabet[last + stray];
    Error err = VerifyHS256(forged, key, 0).err;
    EXPECT_TRUE(err) << forged;
    // The text shows that the decoder refused the token, not the comparison of the MACs.
    EXPECT_EQ(err.Text(), "token is malformed: illegal base64 data");
  }
}

TEST(Jwt, TamperedPayloadFails) {
  auto [token, err] = SignHS256({{"id", 1}}, "k");
  ASSERT_FALSE(err);
  auto [other, other_err] = SignHS256({{"id", 2}}, "k");
  ASSERT_FALSE(other_err);
  // Header and signature of the first with the claims of the second.
  size_t d1 = token.find('.'), d2 = token.rfind('.');
  size_t o1 = other.find('.'), o2 = other.rfind('.');
  // The first piece keeps its dot and the last one starts with its own, so the claims are cut out
  // without either.
  std::string mixed = token.substr(0, d1 + 1) + other.substr(o1 + 1, o2 - o1 - 1) + token.substr(d2);
  auto [claims, verr] = VerifyHS256(mixed, "k", 0);
  EXPECT_TRUE(verr);
  EXPECT_TRUE(claims.is_null());  // null on failure
}

// The same value and the same number types, member by member.
bool SameClaims(const nlohmann::json& a, const nlohmann::json& b) {
  // The types are compared as well because == lets an integer equal a double of the same value.
  if (a != b || a.type() != b.type()) return false;
  if (a.is_object()) {
    // Both objects are equal by now and so have the same keys, which is why at() finds each one.
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!SameClaims(*it, b.at(it.key()))) return false;
  }
  return true;
}

// Common claims are read by a short path; whatever the text, the claims (or the refusal)
// are those of the full JSON parser.
TEST(Jwt, ClaimsReadAsTheFullParserReadsThem) {
  const std::string key = "secret";
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // The number rows sit at the edges of the types: 18 digits fit a signed 64-bit integer,
  // 9999999999999999999 fits only an unsigned one, and -9223372036854775808 is the lowest signed
  // value.
  const std::string payloads[] = {
      R"({"avatar":"7feb","email":"a@b.c","exp":1798838483,"id":1,"username":"benchuser001"})",
      R"({})",
      " { \"id\" : 5 ,\n\t\"email\":\"\" } \r\n",
      R"({"id":1,"id":2})",  // the last one counts
      R"({"id":-7,"z":-0,"n":0,"t":true,"f":false,"u":null})",
      R"({"id":999999999999999999,"m":-999999999999999999})",    // 18 digits
      R"({"id":9999999999999999999,"m":-9223372036854775808})",  // 19 digits
      R"({"id":18446744073709551616})",                          // beyond 64 bits: a double
      R"({"id":1.0,"e":1e3,"E":2E-1,"x":-0.5})",
      R"({"name":"a\"b","u":"\u00e9","s":"\/"})",
      "{\"name\":\"Gr\xC3\xBC\xC3\x9F"
      "e\",\"del\":\"\x7F\"}",
      R"({"o":{"a":1},"l":[1,"x"]})",
      R"({"id":01})",
      R"({"id":1,})",
      R"({"id":1}x)",
      R"({"id" 1})",
      R"({"id":tru})",
      R"({"id":-})",
      R"({"id":1)",
      "{\"c\":\"a\x01"
      "b\"}",
      R"([])",
      "",
  };
  for (const std::string& p : payloads) {
    // With false as its last argument parse returns a discarded value for bad text instead of
    // throwing, so good and bad payloads take the same loop.
    const nlohmann::json want = nlohmann::json::parse(p, nullptr, false);
    // Time 0 lies before the "exp" in the first payload, so no row fails on its times.
    auto [got, err] = VerifyHS256(Forge(hs256, p, key), key, 0);
    // "[]" is valid JSON but no object, and must be refused with the same text as broken JSON.
    if (want.is_discarded() || !want.is_object()) {
      EXPECT_EQ(err.Text(), "token is malformed: bad claims") << p;
      continue;
    }
    ASSERT_FALSE(err) << p << ": " << err.Text();
    EXPECT_TRUE(SameClaims(got, want)) << p << " read as " << got.dump();
  }
}

}  // namespace
}  // namespace orbisca::routes::http
