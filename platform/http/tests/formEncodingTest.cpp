/*
 * Checks that form encoding escapes what would split a field, such as & and =, and that fields are
 * joined in the order given.
 */
#include "platform/http/formEncoding.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(FormEncoding, EveryValueStaysInsideItsField) {
  // A space becomes a plus sign, so a literal plus has to become %2B to stay distinguishable.
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"plain", "plain"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"two words", "two+words"},
      {"-._*", "-._*"},
      {"~!'()%", "%7E%21%27%28%29%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},  // bytes pass unchanged in meaning
      {"", ""},
      {"line\r\nbreak", "line%0D%0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(formEncode(c.text), c.encoded) << c.text;
}

TEST(FormEncoding, BodyKeepsTheFieldOrder) {
  EXPECT_EQ(formBody({{"id", "login"}, {"userid", "a&b"}, {"password", "p=1+2"}, {"videosize", "160x120"}}),
            "id=login&userid=a%26b&password=p%3D1%2B2&videosize=160x120");
  EXPECT_EQ(formBody({}), "");
}

}  // namespace
}  // namespace velmo::http
