/*
 * Checks that configured_service_url reads Url from the [Service] group of a key file, trims
 * blanks around the equals sign and adds a trailing slash. It yields nothing for empty, non-http
 * or scheme-less values, for a key outside any group, and for malformed or missing files.
 */
#include "config/user_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/update_fixture.hpp"

namespace quinsely::config {
namespace {

TEST(UserSettings, ServiceUrlFromTheSettingsFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "settings.ini";
    struct Case {
        const char* text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"[Service]\nUrl=https://app.example.com/\n", "https://app.example.com/"},
        {"# mine\n[Other]\nUrl=https://no.example/\n[Service]\nUrl = http://127.0.0.1:5601\n",
         "http://127.0.0.1:5601/"},
        {"[Service]\nUrl=\n", std::nullopt},
        {"[Service]\nUrl=file:///etc/passwd\n", std::nullopt},
        {"[Service]\nUrl=app.example.com\n", std::nullopt},
        {"[Service]\n", std::nullopt},
        {"Url=https://app.example.com/\n", std::nullopt},  // no group: not a key file
        {"not a key file at all [", std::nullopt},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before it is read. trunc discards the previous case's text.
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(configured_service_url(file), c.url) << c.text;
    }
    EXPECT_EQ(configured_service_url(dir.path() / "missing.ini"), std::nullopt);
}

}  // namespace
}  // namespace quinsely::config
