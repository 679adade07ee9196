// Tests of core/base64.h, kept with the domain tests whose JSON forms it serves.
#include "core/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The texts cover the three endings of a group: one left-over byte gives two pad characters, two
// give one, and none gives no padding. The last vector reaches the two symbols that differ between
// alphabets: FB FF BF splits into the 6-bit values 62, 63, 62, 63, which is "+/+/".
TEST(Base64Test, StandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [data, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64(data), text);
    EXPECT_EQ(DecodeBase64(text).value(), data);
  }
}

// Same data, but unpadded and with "-" and "_" for 62 and 63. The explicit length 3 keeps the zero
// byte inside 01 00 01 from ending the string.
TEST(Base64Test, URLVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x01\x00\x01", 3), "AQAB"},
  };
  for (const auto& [data, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64URL(data), text);
    EXPECT_EQ(DecodeBase64URL(text).value(), data);
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  // Since 37 leaves remainder 1 when divided by 3, the lengths 0, 37, 74 up to 222 cycle through
  // the three group endings.
  for (std::size_t len = 0; len <= data.size(); len += 37) {
    auto part = data.substr(0, len);
    EXPECT_EQ(DecodeBase64(EncodeBase64(part)).value(), part);
    EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(part)).value(), part);
  }
}

// Offsets matter as much as the refusal. An incomplete group is reported at its start: the nine
// characters of "Zm9v\nYmFy" fail at 8, not at the line break at 4. In "Zh==", "h" is 33 (100001),
// whose low four bits belong to no byte and must be zero, so the fault is at byte 1.
TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* label;
    const char* text;
    bool url;
    const char* error;
  };
  const Case cases[] = {
      {"missing padding", "Zg", false, "illegal base64 data at input byte 0"},
      {"too much padding", "Z===", false, "illegal base64 data at input byte 1"},
      {"padding in the middle", "Zg==Zm8=", false, "illegal base64 data at input byte 2"},
      {"padding only", "====", false, "illegal base64 data at input byte 0"},
      {"URL character in standard", "Zm9-", false, "illegal base64 data at input byte 3"},
      {"standard character in URL", "Zm9+", true, "illegal base64 data at input byte 3"},
      {"padding in URL", "Zg==", true, "illegal base64 data at input byte 2"},
      {"line break", "Zm9v\nYmFy", false, "illegal base64 data at input byte 8"},
      {"impossible length", "Zm9vY", true, "illegal base64 data at input byte 4"},
      {"non-zero trailing bits", "Zh==", false, "illegal base64 data at input byte 1"},
      {"non-zero trailing bits in URL", "Zm9", true, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.url ? DecodeBase64URL(c.text) : DecodeBase64(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace korvel
