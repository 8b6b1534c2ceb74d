/*
 * Checks the encoder and decoder against fixed tables: known byte strings must give the expected
 * text in both forms and decode back, and malformed or non-canonical texts must be refused.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

namespace orbisca::utils {
namespace {

TEST(Base64, RoundTripsInBothForms) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The lengths cover every remainder of three, so each tail runs. 0xFB 0xFF 0xBF splits into 62,
  // 63, 62, 63, the two values where the alphabets differ. The explicit length 6 keeps the bytes
  // after the NUL.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("a\0b:c\xff", 6), "YQBiOmP/", "YQBiOmP_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Form::kStandard), c.standard);
    EXPECT_EQ(EncodeBase64(c.bytes, Base64Form::kURL), c.url);
    std::string out;
    // Ends the test on a refusal, since comparing `out` would then say nothing.
    ASSERT_TRUE(DecodeBase64(c.standard, Base64Form::kStandard, out)) << c.standard;
    EXPECT_EQ(out, c.bytes);
    ASSERT_TRUE(DecodeBase64(c.url, Base64Form::kURL, out)) << c.url;
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view text;
    Base64Form form;
    const char* why;
  };
  using enum Base64Form;
  // Different steps refuse these: "Z===" has a valid length and loses two "=", then the third
  // fails the lookup. The blank and the line break make five characters, so the length check comes
  // first; the NUL, kept by the explicit length 4, reaches the table.
  const Case cases[] = {
      // The bits of the last character that hold no byte must be zero: "Zg" is "f", and
      // "Zh".."Zv" would decode to "f" as well.
      {"Zh", kURL, "non-canonical last character, two left"},
      {"Zv", kURL, "non-canonical last character, two left"},
      {"Zm9", kURL, "non-canonical last character, three left"},
      {"Zh==", kStandard, "non-canonical before padding"},
      {"Zm9=", kStandard, "non-canonical before one padding"},
      {"Z", kURL, "one character holds no byte"},
      {"Zm9vY", kURL, "five characters"},
      {"Zg==", kURL, "padding in the URL form"},
      {"Zm+v", kURL, "standard alphabet in the URL form"},
      {"Zm-v", kStandard, "URL alphabet in the standard form"},
      {"Zg", kStandard, "padding missing"},
      {"Zg=", kStandard, "padding short"},
      {"Z===", kStandard, "three padding characters"},
      {"====", kStandard, "only padding"},
      {"Zg==Zg==", kStandard, "padding before the end"},
      {"Zm=v", kStandard, "padding inside"},
      {"Zm9v ", kURL, "trailing blank"},
      {"Zm\n9v", kStandard, "line break"},
      {std::string_view("Zm9\0", 4), kStandard, "NUL"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(DecodeBase64(c.text, c.form, out)) << c.why << ": " << c.text;
  }
}

}  // namespace
}  // namespace orbisca::utils
