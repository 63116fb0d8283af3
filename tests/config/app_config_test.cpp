/*
 * Checks the application configuration that is built into the program: its identity fields, the
 * updater endpoint and signing key, the embedded icons, and the rules that decide which page
 * origins and windows may call into the shell. load_app_config returns the built configuration.
 * make_app_config builds one from an explicit origin and key, so the fields that depend on the
 * origin can be tested with known values. The helpers url_text, update_endpoints, origin_of_url,
 * shell::origin_granted and shell::permission_granted are tested directly against tables of
 * inputs.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "config/app_config.hpp"
#include "config/build_config.hpp"

namespace quinsely::config {
namespace {

// GLib allocates the decoded buffer, so the bytes are copied into a string and the buffer is
// released with g_free. The updater-key test uses this twice: first on the key text, then on the
// key line inside it.
std::string base64_decode(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string out(reinterpret_cast<char*>(bytes), length);
    g_free(bytes);
    return out;
}

TEST(AppConfig, IdentityAndExtensions) {
    auto config = load_app_config();
    EXPECT_EQ(config.identifier, "com.quinsely.desktop");
    EXPECT_EQ(config.product_name, "Quinsely");
    EXPECT_EQ(config.version, "1.1.2");
    EXPECT_EQ(config.package_name, "quinsely-desktop");
    EXPECT_EQ(config.description, "Quinsely Desktop Agent");
    EXPECT_EQ(config.frontend_url, std::string(build::kWebOrigin));
    EXPECT_TRUE(config.dev_url.starts_with("https://127.0.0.1:5600"));
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"quinsely"});
    ASSERT_EQ(config.updater.endpoints.size(), 1u);
    EXPECT_EQ(config.updater.endpoints[0],
              std::string(build::kWebOrigin).substr(0, std::strlen(build::kWebOrigin) - 1) +
                  "/desktop/latest.json");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
    const auto key = load_app_config().updater.pubkey;
    // A minisign public key file has two lines, each ending in a newline: the 55-character comment
    // line (the fixed prefix plus a 16-hex-digit key id) and the 56-character base64 line holding
    // 42 raw bytes. That makes 113 bytes, which encode to 38 groups of 4, or 152 base64
    // characters.
    ASSERT_EQ(key.size(), 152u);
    auto file = base64_decode(key);
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
    auto key_line = file.substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    // The second line is itself base64, so its trailing newline is cut off before it is decoded
    // again.
    auto raw = base64_decode(key_line.substr(0, key_line.size() - 1));
    ASSERT_EQ(raw.size(), 42u);  // "Ed", key id (8), Ed25519 key (32)
    EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(AppConfig, IconsAreCompiledInAndDecode) {
    auto config = load_app_config();
    // The icons must come back in this order, which is the byte order of their file names, each
    // paired with the square size it should decode to.
    const std::pair<std::string, std::uint32_t> expected[] = {
        {"128x128.png", 128}, {"128x128@2x.png", 256}, {"32x32.png", 32}, {"64x64.png", 64}};
    ASSERT_EQ(config.icons.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(config.icons[i].name, expected[i].first);
        auto image = decode_png(config.icons[i].bytes);
        ASSERT_TRUE(image) << expected[i].first;
        EXPECT_EQ(image->width, expected[i].second);
        EXPECT_EQ(image->height, expected[i].second);
        // Four bytes per pixel. Widening to size_t first keeps the product in the type of
        // rgba.size(), for example 256 * 256 * 4 = 262144.
        EXPECT_EQ(image->rgba.size(), std::size_t{expected[i].second} * expected[i].second * 4);
    }
    ASSERT_TRUE(config.default_window_icon);
    EXPECT_EQ(config.default_window_icon->width, 128u);
    // Three bytes without the PNG signature must make decode_png return an empty result rather
    // than an image.
    const std::uint8_t not_png[] = {1, 2, 3};
    EXPECT_FALSE(decode_png(not_png));
}

TEST(AppConfig, FrontendUrlAndUpdateEndpointFollowTheCompiledOrigin) {
    auto config = make_app_config("https://svc.example:8443", "key");
    EXPECT_EQ(config.frontend_url, "https://svc.example:8443/");
    EXPECT_EQ(config.updater.endpoints,
              std::vector<std::string>{"https://svc.example:8443/desktop/latest.json"});
    // A folder of web files is not a URL: no frontend URL at all.
    EXPECT_EQ(make_app_config("../dist", "key").frontend_url, std::nullopt);
    // url_text keeps the query and fragment as given, and inserts the root path when a URL has a
    // query but no path.
    EXPECT_EQ(url_text("https://a.example/x?q#f"), "https://a.example/x?q#f");
    EXPECT_EQ(url_text("https://a.example?q"), "https://a.example/?q");
}

TEST(AppConfig, UpdatesComeFromTheHttpsOriginOfTheWindow) {
    EXPECT_EQ(update_endpoints("https://svc.example:8443/app/"),
              std::vector<std::string>{"https://svc.example:8443/desktop/latest.json"});
    // The scheme and host are lowercased and any path on the window URL is dropped. Only https
    // origins yield an endpoint, and http, empty or relative text yields an empty list.
    EXPECT_EQ(update_endpoints("HTTPS://Svc.Example"),
              std::vector<std::string>{"https://svc.example/desktop/latest.json"});
    // No endpoint at all: nothing is checked and nothing is said.
    EXPECT_EQ(update_endpoints("http://127.0.0.1:5601"), std::vector<std::string>{});
    EXPECT_EQ(update_endpoints(""), std::vector<std::string>{});
    EXPECT_EQ(update_endpoints("../dist"), std::vector<std::string>{});
}

TEST(AppConfig, OnlyTheMainWindowOnGrantedOriginsMayCallIn) {
    auto config = make_app_config("https://app.quinsely.example/", "key");
    struct Case {
        std::string origin;
        std::string window;
        bool granted;
    };
    const Case cases[] = {
        {"https://app.quinsely.example", "main", true},
        {"https://app.quinsely.example:443", "main", true},
        {"http://app.quinsely.example", "main", false},
        {"https://app.quinsely.example:444", "main", false},
        {"https://eu.app.quinsely.example", "main", true},
        {"https://a.b.app.quinsely.example:9000", "main", true},
        {"http://eu.app.quinsely.example", "main", false},
        {"https://xapp.quinsely.example", "main", false},
        {"https://quinsely.example", "main", false},
        {"https://app.quinsely.example.evil.test", "main", false},
        {"http://localhost:5173", "main", true},
        {"https://127.0.0.1:5600", "main", true},
        {"http://[::1]:8080", "main", true},
        {"http://127.0.0.2", "main", false},
        {std::string(shell::kLocalContentOrigin), "main", true},
        {"https://app.quinsely.example", "other", false},
        {"", "main", false},
        {"null", "main", false},
        {"https://app.quinsely.example/path", "main", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::origin_granted(config, c.origin, c.window), c.granted)
            << c.origin << " " << c.window;
    }
    // A granted origin does not grant every permission: file writes are allowed for the page, but
    // the updater's default permission is not.
    EXPECT_TRUE(shell::permission_granted(config, "https://app.quinsely.example", "main",
                                          "fs:allow-write-file"));
    EXPECT_FALSE(shell::permission_granted(config, "https://app.quinsely.example", "main",
                                           "updater:default"));
}

TEST(AppConfig, ThePageMayNotChangeTheAgentsSettingsOrLog) {
    const auto config = make_app_config("https://app.quinsely.example/", "key");
    const auto paths = shell::app_paths(kIdentifier);
    // fs_kept lists the files the page's file-system access must leave alone, resolved from the
    // platform paths for kIdentifier: the settings file, the current log and the rotated log.
    ASSERT_EQ(config.capabilities.size(), 1u);
    EXPECT_EQ(config.capabilities[0].fs_kept,
              (std::vector<std::filesystem::path>{paths.config_dir / "settings.ini",
                                                  paths.log_dir / "quinsely.log",
                                                  paths.log_dir / "quinsely.1.log"}));
}

TEST(AppConfig, OriginOfAPageUrl) {
    // origin_of_url lowercases the host, drops the default port (443 for https, 80 for http) and
    // everything after the authority, and keeps any other port. It returns empty text for input it
    // cannot parse.
    const std::pair<std::string, std::string> cases[] = {
        {"https://App.Example/x?y", "https://app.example"},
        {"https://app.example:443/", "https://app.example"},
        {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173"},
        {"http://[::1]:80/", "http://[::1]"},
        {"not a url", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(shell::origin_of_url(url), origin) << url;
}

}  // namespace
}  // namespace quinsely::config
