/*
 * Checks how plug-in version strings are parsed and ordered, when a market version's minimum host
 * version is met, and which locales are tried for a requested one. The cases are tables of strings
 * run through functions of plugins::validation, and most loops stream the input into the failure
 * message so that a broken row can be found.
 */
#include <gtest/gtest.h>

#include "domain/plugins/validation/validation.hpp"

namespace host::test {
namespace {

namespace v = plugins::validation;

TEST(PluginVersions, OrderAndEquality) {
  const char* equal[] = {"1", "1.0", "1.0.0", "v1.0.0", " 1.0.0 ", "1.0.0+abc", "1.0.0-"};
  for (const char* e : equal) EXPECT_EQ(v::compare_versions(e, "1.0.0"), std::strong_ordering::equal) << e;
  // Neighbours are compared in both directions, so an ordering that holds only one way round also
  // fails.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0", "2"};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_EQ(v::compare_versions(ascending[i - 1], ascending[i]), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(v::compare_versions(ascending[i], ascending[i - 1]), std::strong_ordering::greater) << ascending[i];
  }
  EXPECT_EQ(v::compare_versions("0.10", "0.9.5"), std::strong_ordering::greater);
  // Numeric pre-release parts compare as numbers, so 10 beats 9; a part with a letter, such as 9a,
  // ranks above a numeric one.
  EXPECT_EQ(v::compare_versions("1.0.0-10", "1.0.0-9"), std::strong_ordering::greater);
  EXPECT_EQ(v::compare_versions("1.0.0-9a", "1.0.0-10"), std::strong_ordering::greater);
  // Text that is no version still has an order of its own, with a prefix first.
  EXPECT_EQ(v::compare_versions("abc", "abd"), std::strong_ordering::less);
  EXPECT_EQ(v::compare_versions("ab", "abc"), std::strong_ordering::less);
  // This is 2^64 - 1, the largest number a part can hold; the last invalid entry below is one
  // more.
  EXPECT_TRUE(v::parse_version("18446744073709551615"));
  const char* invalid[] = {"1.2.3.4", "", "v", "V1.0.0", "1.a", "1..2", "+1.0", "1.0.0-a..b", "18446744073709551616"};
  for (const char* text : invalid) {
    EXPECT_FALSE(v::parse_version(text)) << text;
    EXPECT_EQ(v::compare_versions(text, "0.0.1"), std::strong_ordering::less) << text;
  }
}

TEST(PluginVersions, MinimumHostVersion) {
  records::MarketVersion version;
  EXPECT_TRUE(v::meets_min_host_version(version));
  // Blank or unreadable minimums set no limit.
  for (const char* ok : {"", "  ", "latest", "0.29", "0.29.0", "0.29.0-rc.1", "v0.28.4"}) {
    version.minKivDesktop = ok;
    EXPECT_TRUE(v::meets_min_host_version(version)) << ok;
  }
  for (const char* newer : {"0.29.1", "0.30.0-beta", "1.0"}) {
    version.minKivDesktop = newer;
    EXPECT_FALSE(v::meets_min_host_version(version)) << newer;
  }
}

TEST(PluginLocales, FallbackChains) {
  using Chain = std::vector<std::string>;
  const Chain zh{"zh-CN", "en"}, ja{"ja", "en", "zh-CN"}, en{"en", "zh-CN"};
  for (const char* l : {"zh_CN", " zh-cn ", "ZH", "zh-Hans", "zh-Hans-CN", "zh-SG"}) EXPECT_EQ(v::locale_fallback_chain(l), zh) << l;
  for (const char* l : {"ja", "ja-JP", "JA_jp"}) EXPECT_EQ(v::locale_fallback_chain(l), ja) << l;
  // Traditional Chinese falls to the English chain, not to zh-CN, and "jpn" shows that a mere
  // prefix of "ja" is no match.
  for (const char* l : {"en", "en-US", "", "auto", "fr", "zh-TW", "zh-Hant", "jpn"}) EXPECT_EQ(v::locale_fallback_chain(l), en) << l;
}

}  // namespace
}  // namespace host::test
