/*
 * Checks parse_url against browser-style normalisation. The host is lowercased, percent-decoded
 * and IDNA-encoded, and the default port is dropped. Dot segments are resolved, backslashes and
 * missing or extra slashes are tolerated, and surrounding whitespace and tabs are removed. It also
 * checks that to_lowercase does full Unicode lowercasing in the root locale. Each UrlCase gives an
 * input with its expected host and path, or no host when parsing must fail.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include "util/lowercase.hpp"

namespace quinsely::util {
namespace {

using namespace std::string_literals;

struct UrlCase {
    std::string input;
    std::optional<std::string> host;  // nothing: the text does not parse
    std::string path;
};

TEST(ParseUrl, HostAndPathAsBrowsersNormaliseThem) {
    // A NUL in the host, raw or percent-encoded, makes parsing fail, while a NUL in the path is
    // percent-encoded as %00. The file: and mailto: forms parse with an empty host.
    const std::vector<UrlCase> cases{
        {"https://Zoom.US:443/j/123?x=1#f", "zoom.us", "/j/123"},
        {"HTTPS://zoom.us", "zoom.us", "/"},
        {"https://zoom%2Eus/j/1", "zoom.us", "/j/1"},
        {"https://B\u00dcCHER.example/a", "xn--bcher-kva.example", "/a"},
        {"https://xn--bcher-kva.example/", "xn--bcher-kva.example", "/"},
        {"https://zoom.us/a/./b/../j/1", "zoom.us", "/a/j/1"},
        {"https://zoom.us/j/\u00fc x", "zoom.us", "/j/%C3%BC%20x"},
        {"https:\\\\zoom.us\\j\\1?a\\b", "zoom.us", "/j/1"},
        {"https:zoom.us/j/1", "zoom.us", "/j/1"},
        {"https:///zoom.us/j/1", "zoom.us", "/j/1"},
        {"  https://zo\tom.us/j/1\n ", "zoom.us", "/j/1"},
        {"https://user:pw@zoom.us/j/", "zoom.us", "/j/"},
        {"https://[::1]:8080/x", "[::1]", "/x"},
        {"file:///tmp/x", "", "/tmp/x"},
        {"mailto:a@b.example", "", "a@b.example"},
        {"https://zoom.us\0.evil.example/j/"s, std::nullopt, ""},
        {"https://zoom.us%00.evil.example/j/", std::nullopt, ""},
        {"https://zoom.us/j/\0x"s, "zoom.us", "/j/%00x"},
        {"https://a b.example/", std::nullopt, ""},
        {"https://zoom.us:99999/", std::nullopt, ""},
        {"zoom.us/j/1", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"1https://zoom.us/", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_url(c.input);
        ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.input;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, *c.host) << c.input;
        EXPECT_EQ(parsed->path, c.path) << c.input;
    }
}

TEST(ParseUrl, KeepsSchemeAndEncodedQuery) {
    // The scheme is lowercased, but the query is kept as written: %20 and + are not decoded.
    const auto parsed = parse_url("QUINSELY://auth?token=a%20b+c&x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "quinsely");
    EXPECT_EQ(parsed->host, "auth");
    EXPECT_EQ(parsed->query, "token=a%20b+c&x");
    // Without a '?' there is no query value at all, which is different from an empty one.
    EXPECT_FALSE(parse_url("https://zoom.us/j/1")->query);
}

TEST(ToLowercase, FullUnicodeWithTheRootLocale) {
    EXPECT_EQ(to_lowercase("Google CHROME"), "google chrome");
    // The Kelvin sign lowercases to ASCII k, a mapping that an ASCII-only lowercase would miss.
    EXPECT_EQ(to_lowercase("\u00c4RGER \u212a"), "\u00e4rger k");
    // Root locale: a dotted capital I keeps its dot as a combining mark and a
    // plain I lowercases to i, whatever the user's language is.
    EXPECT_EQ(to_lowercase("I\u0130"), "ii\u0307");
    // A byte that is not UTF-8 becomes U+FFFD rather than being dropped.
    EXPECT_EQ(to_lowercase("A\xff"), "a\ufffd");
}

}  // namespace
}  // namespace quinsely::util
