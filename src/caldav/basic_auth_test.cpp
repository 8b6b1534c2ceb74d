#include "caldav/basic_auth.h"

#include <gtest/gtest.h>

namespace orbisca::caldav {
namespace {

TEST(BasicAuth, AcceptedForms) {
  struct Case {
    const char* header;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", "user", "pass"},  // user:pass
      {"basic dXNlcjpwYXNz", "user", "pass"},
      {"BASIC dXNlcjpwYXNz", "user", "pass"},
      {"bAsIc dXNlcjpwYXNz", "user", "pass"},
      {"Basic dTpwOnc6eA==", "u", "p:w:x"},                    // u:p:w:x, split at the first colon
      {"Basic OnNlY3JldA==", "", "secret"},                    // :secret
      {"Basic dXNlcjo=", "user", ""},                          // user:
      {"Basic Og==", "", ""},                                  // :
      {"Basic 4pyTOuKckw==", "\xe2\x9c\x93", "\xe2\x9c\x93"},  // UTF-8 both sides
  };
  for (const Case& c : cases) {
    auto creds = ParseBasicAuth(c.header);
    ASSERT_TRUE(creds.has_value()) << c.header;
    EXPECT_EQ(creds->username, c.user) << c.header;
    EXPECT_EQ(creds->password, c.password) << c.header;
  }
}

TEST(BasicAuth, NoCredentials) {
  const char* cases[] = {
      "",
      "Basic",
      "Basic ",  // decodes to nothing: no colon
      "Bearer dXNlcjpwYXNz",
      "Basi dXNlcjpwYXNz",
      "Basicc dXNlcjpwYXNz",
      "BasicdXNlcjpwYXNz",
      "Basic  dXNlcjpwYXNz",  // two blanks
      "Basic\tdXNlcjpwYXNz",
      " Basic dXNlcjpwYXNz",
      "Basic dXNlcnBhc3M=",      // "userpass": no colon
      "Basic dXNlcjpwYXNz ",     // trailing blank
      "Basic dXNlcjpwYXN",       // not a multiple of four
      "Basic dXNlcjo",           // padding missing
      "Basic dXNlcjp=",          // "user:" with stray bits in the last character
      "Basic dXNl=jpwYXNz",      // padding inside
      "Basic dXNlcj==cGFzcw==",  // padding before the end
      "Basic =XNlcjpw",
      "Basic ===",
      "Basic ====",
      "Basic dXNlcjpw!XNz",  // not in the alphabet
      "Basic dXNlcjpw-XNz",  // URL alphabet
      "Basic dXNlcjpw\nYXNz",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseBasicAuth(c).has_value()) << '"' << c << '"';
  }
}

TEST(BasicAuth, BinaryBytesSurvive) {
  // "a\0b:c\xff" -> YQBiOmP/
  auto creds = ParseBasicAuth("Basic YQBiOmP/");
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->username, std::string("a\0b", 3));
  EXPECT_EQ(creds->password, "c\xff");
}

}  // namespace
}  // namespace orbisca::caldav
