#include <gtest/gtest.h>

#include <string>

#include "core/base/base64.hpp"

namespace host::base {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  const char* bad[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zh==",        // non-zero bits left over
      "Zm9=",        // non-zero bits left over, one pad
      "Zm8=Zm8=",    // padding inside
      "Z===",        // too much padding
      "====",
      "Zm9v\n",      // line end
      "Zm9v Zm9v",   // blank inside
      " Zm9v",
      "Zm9-",        // url-safe alphabet
      "Zm9_",
      "Zm9v\xC3\xA9",
      "Zg=a",        // padding followed by data
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace host::base
