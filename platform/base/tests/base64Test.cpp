#include "platform/base/base64.h"

#include <gtest/gtest.h>

using namespace velmo::base;

namespace {

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// The test vectors of RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    const auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(asText(*decoded), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = base64Encode(all);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  EXPECT_EQ(base64Decode(text), all);
}

TEST(Base64, DecodeSkipsLineBreaks) { EXPECT_EQ(asText(*base64Decode("Zm9v\r\nYmFy\n")), "foobar"); }

TEST(Base64, DecodeRefusesMalformedText) {
  const char* bad[] = {
      "Zm9",       // truncated group
      "Zg=",       // padding short
      "Z===",      // too much padding
      "Zm=v",      // symbol after padding
      "Zg==Zm8=",  // text after a padded group
      "Zm9v!A==",  // outside the alphabet
      "Zm9v-_==",  // the URL alphabet is another encoding
  };
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}
