// The bearer-token check and the HS256 verification under it.
//
// Input: one byte for the way in, then the rest:
//   'h' the rest is the "Authorization" header, run through the TokenCheck middleware
//   't' the rest is a compact token for VerifyHS256 at a fixed time
//   's' the rest is "<header JSON>\n<claims JSON>", signed here with the key, so that the
//       checks behind the signature are reached; then verified at a fixed time
// other bytes pick by value.
//
// Checked: the middleware either answers 400 or 401 or passes on with a claims object
// under "user"; a token that verifies has an HS256 header and claims that hold at that
// time, and fails under any other key; base64url decodes what it encodes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "routes/http/context.h"
#include "routes/http/jwt.h"
#include "routes/http/middleware.h"

namespace {

namespace http = orbisca::routes::http;
using nlohmann::json;

constexpr std::string_view kKey = "fuzz-secret";
constexpr int64_t kNow = 1700000000;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "token: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string Sign(std::string_view header, std::string_view claims) {
  const std::string input = http::Base64URLEncode(header) + "." + http::Base64URLEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + http::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void CheckBase64(std::string_view bytes) {
  std::string back;
  if (!http::Base64URLDecode(http::Base64URLEncode(bytes), back) || back != bytes) Fail("base64url round trip");
}

// A verified token: the header names HS256, the time claims hold at kNow, and another key
// refuses it.
void CheckVerified(std::string_view token, const json& claims) {
  if (!claims.is_object()) Fail("verified claims are not an object", token);
  std::string header_text;
  if (!http::Base64URLDecode(token.substr(0, token.find('.')), header_text)) Fail("verified header not base64", token);
  const json header = json::parse(header_text, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256") Fail("verified header does not name HS256", token);
  const auto at = [&](const char* name, double& v) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return false;
    v = std::trunc(it->get<double>());
    return true;
  };
  double v = 0;
  if (at("exp", v) && static_cast<double>(kNow) > v) Fail("expired token accepted", token);
  if (at("nbf", v) && static_cast<double>(kNow) < v) Fail("token before nbf accepted", token);
  if (at("iat", v) && static_cast<double>(kNow) < v) Fail("token before iat accepted", token);
  if (!http::VerifyHS256(token, "another key", kNow).err) Fail("token verified under another key", token);
}

void VerifyCase(std::string_view token) {
  auto [claims, err] = http::VerifyHS256(token, kKey, kNow);
  if (!err) CheckVerified(token, claims);
}

void MiddlewareCase(std::string_view header) {
  http::Request req;
  req.method = "POST";
  req.target = "/api/v1/tokenTest";
  req.headers.emplace_back("Authorization", std::string(header));
  http::Context c(std::move(req));
  bool reached = false;
  static const http::Middleware check = http::TokenCheck(std::string(kKey));
  const orbisca::Error err = check(c, [&](http::Context&) {
    reached = true;
    return orbisca::Error();
  });
  if (reached) {
    if (err) Fail("error after the handler ran", err.Text());
    const json* claims = c.GetAs<json>(http::kUserKey);
    if (!claims || !claims->is_object()) Fail("no claims object under \"user\"", header);
    return;
  }
  const orbisca::HTTPError* h = err.HTTP();
  if (!h) Fail("refusal without an HTTP status", err.Text());
  if (h->http_code == 400 && h->message == "missing or malformed jwt") return;
  if (h->http_code == 401 && h->message == "invalid or expired jwt") return;
  Fail("unexpected refusal", h->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckBase64(rest);
  char mode = static_cast<char>(data[0]);
  if (mode != 'h' && mode != 't' && mode != 's') mode = "hts"[data[0] % 3];
  switch (mode) {
    case 'h': MiddlewareCase(rest); break;
    case 't': VerifyCase(rest); break;
    case 's': {
      const size_t nl = rest.find('\n');
      const std::string token = Sign(rest.substr(0, nl), nl == std::string_view::npos ? "" : rest.substr(nl + 1));
      VerifyCase(token);
      MiddlewareCase("Bearer " + token);
      break;
    }
  }
  return 0;
}
