/*
 * Checks Version::parse and version ordering: which texts parse as semantic versions, what text()
 * keeps, and that comparisons follow semantic-version precedence while ignoring build metadata and
 * a leading lowercase v. The helper v parses through gtest, so a bad case is reported and falls
 * back to a default Version instead of stopping the test.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace quinsely::updater {
namespace {

Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Version());
}

TEST(Version, ReadsSemanticVersions) {
    auto full = v("v1.2.3-rc.1+build.7");
    EXPECT_EQ(full.major(), 1u);
    EXPECT_EQ(full.minor(), 2u);
    EXPECT_EQ(full.patch(), 3u);
    // text() drops the leading v but keeps both the pre-release and the build parts.
    EXPECT_EQ(full.text(), "1.2.3-rc.1+build.7");
    EXPECT_EQ(v("0.0.0").text(), "0.0.0");
    EXPECT_EQ(v("1.0.0-x-y.0a").text(), "1.0.0-x-y.0a");
}

// Refused forms include leading zeros in numeric parts, empty identifiers, an underscore,
// non-ASCII text, surrounding spaces, a capital or doubled v, and a major number too large to
// hold.
TEST(Version, RefusesWhatIsNotASemanticVersion) {
    for (std::string_view text :
         {"",         "1",         "1.2",     "1.2.3.4",  "01.2.3",
          "1.02.3",   "1.2.03",    "1.2.3-",  "1.2.3-01", "1.2.3-a..b",
          "1.2.3+",   "1.2.3+a_b", "1.2.3-é", " 1.2.3",   "1.2.3 ",
          "vv1.2.3",  "V1.2.3",    "-1.2.3",  "1.2.x",    "99999999999999999999.0.0",
          "1.2.3-rc+"}) {
        EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
    }
}

TEST(Version, OrdersByPrecedence) {
    // Each version is lower than the next one.
    const char* ascending[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                               "1.0.0",      "1.0.1",        "1.1.2-rc.1",    "1.1.2",
                               "1.1.10",     "1.2.0",        "2.0.0",         "10.0.0"};
    // Each neighbouring pair is compared both ways, so operator< and operator> are each checked.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
}

TEST(Version, BuildMetadataAndLeadingVDoNotCount) {
    EXPECT_EQ(v("1.1.2+linux"), v("1.1.2"));
    EXPECT_EQ(v("v1.1.2"), v("1.1.2"));
    // Build metadata carry no rank: neither of two builds of 1.1.2 is greater than the other.
    EXPECT_FALSE(v("1.1.2+2") > v("1.1.2+1"));
    EXPECT_LT(v("1.0.0-9"), v("1.0.0-10"));   // numerically, not by text
    EXPECT_LT(v("1.0.0-999"), v("1.0.0-a"));  // numbers before words
}

}  // namespace
}  // namespace quinsely::updater
