/*
 * Tests read_manifest and platform_key. A manifest is parsed into its version text, parsed
 * version, optional notes and date, and the release entry for one platform key. Each kind of
 * malformed input must give its own exact message.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace quinsely::updater {
namespace {

TEST(Manifest, PlatformKeyNamesLinuxAndTheArchitecture) {
#if defined(__x86_64__)
    // Only x86-64 builds check the full key; other builds check only the "linux-" prefix.
    EXPECT_EQ(platform_key(), "linux-x86_64");
#else
    EXPECT_TRUE(platform_key().starts_with("linux-"));
#endif
}

TEST(Manifest, PicksTheEntryOfThePlatform) {
    // Unknown fields at the top and inside the entry are ignored, and only the entry named by the
    // second argument is taken.
    auto manifest = read_manifest(R"({
        "version": "v1.2.0", "notes": "Fixes", "pub_date": "2026-01-01T00:00:00Z",
        "platforms": {
            "darwin-aarch64": {"url": "https://x.example/mac.tar.gz", "signature": "mac"},
            "linux-x86_64": {"url": "https://x.example/agent", "signature": "sig", "extra": 1}
        },
        "unknown": true})",
                                  "linux-x86_64");
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->version_text, "v1.2.0");
    // version_text keeps the "v" as written, while the parsed version drops it.
    EXPECT_EQ(manifest->version.text(), "1.2.0");
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->pub_date, "2026-01-01T00:00:00Z");
    ASSERT_TRUE(manifest->release);
    EXPECT_EQ(manifest->release->url, "https://x.example/agent");
    EXPECT_EQ(manifest->release->signature, "sig");

    // A manifest without an entry for the platform still parses, with no release; notes is
    // optional too.
    auto other = read_manifest(R"({"version": "1.2.0", "platforms": {}})", "linux-x86_64");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->release);
    EXPECT_FALSE(other->notes);
}

TEST(Manifest, NamesWhatIsWrong) {
    // Each input is paired with its exact message. The string "latest" fails on its version even
    // with valid platforms, while "1.2.0" without platforms fails on the missing platforms.
    const std::pair<const char*, const char*> cases[] = {
        {"", "the manifest is not JSON"},
        {"{\"version\": ", "the manifest is not JSON"},
        {"<html>502</html>", "the manifest is not JSON"},
        {"[]", "the manifest is not a JSON object"},
        {"{}", "the manifest has no \"version\""},
        {R"({"version": 2})", "\"version\" in the manifest is not a string"},
        {R"({"version": "latest", "platforms": {}})",
         "the manifest's version \"latest\" is not a semantic version"},
        {R"({"version": "1.2.0"})", "the manifest has no \"platforms\""},
        {R"({"version": "1.2.0", "platforms": []})",
         "the manifest's \"platforms\" is not an object"},
        {R"({"version": "1.2.0", "notes": 3, "platforms": {}})",
         "\"notes\" in the manifest is not a string"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": "https://x"}})",
         "the manifest's entry \"linux-x86_64\" is not an object"},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "the manifest's entry \"linux-x86_64\" has no \"url\""},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})",
         "the manifest's entry \"linux-x86_64\" has no \"signature\""},
        {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": 1, "signature": "s"}}})",
         "\"url\" in the manifest's entry \"linux-x86_64\" is not a string"},
    };
    // ASSERT_FALSE stops at the first input that parses, and each failure prints the JSON that
    // caused it.
    for (const auto& [json, message] : cases) {
        auto manifest = read_manifest(json, "linux-x86_64");
        ASSERT_FALSE(manifest) << json;
        EXPECT_EQ(manifest.error().text(), message) << json;
    }
}

}  // namespace
}  // namespace quinsely::updater
