#include "platform/linux/atspi_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "detector_linux/fixtures.hpp"
#include "platform/linux/atspi_roles.hpp"
#include "support/chromium.hpp"
#include "support/page_server.hpp"
#include "support/wait.hpp"

namespace quinsely::platform::atspi {
namespace {

using namespace std::chrono_literals;
using testing::shared_desktop;
using testing::wait_until;

std::optional<Application> find_app(const Reader& reader, std::int32_t pid) {
    for (auto& app : reader.applications()) {
        if (app.pid == pid) return app;
    }
    return std::nullopt;
}

TEST(AtspiRoles, OneTableBothWays) {
    struct Case {
        AtspiRole role;
        std::string_view ax;
    };
    for (const auto& c : std::vector<Case>{{ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
                                           {ATSPI_ROLE_STATIC, "AXStaticText"},
                                           {ATSPI_ROLE_LABEL, "AXStaticText"},
                                           {ATSPI_ROLE_TABLE_ROW, "AXRow"},
                                           {ATSPI_ROLE_LIST, "AXList"},
                                           {ATSPI_ROLE_PANEL, "AXGroup"},
                                           {ATSPI_ROLE_SECTION, "AXGroup"},
                                           {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
                                           {ATSPI_ROLE_FRAME, "AXWindow"},
                                           {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
                                           {ATSPI_ROLE_TABLE_CELL, "AXCell"},
                                           {ATSPI_ROLE_IMAGE, "AXImage"},
                                           {ATSPI_ROLE_CALENDAR, "AXUnknown"}}) {
        EXPECT_EQ(ax_role(c.role), c.ax) << c.ax;
        if (c.ax != "AXUnknown") {
            const auto back = atspi_roles(c.ax);
            EXPECT_NE(std::ranges::find(back, c.role), back.end()) << c.ax;
        }
    }
    EXPECT_EQ(atspi_roles("AXWebArea"), std::vector<AtspiRole>{ATSPI_ROLE_DOCUMENT_WEB});
    EXPECT_EQ(text_source("AXTitle"), TextSource::Name);
    EXPECT_EQ(text_source("AXDescription"), TextSource::Description);
    EXPECT_EQ(text_source("AXValue"), TextSource::Text);
    EXPECT_EQ(text_source("AXRole"), std::nullopt);
}

TEST(AtspiRoles, ListBulletsAreNotText) {
    EXPECT_EQ(without_list_bullet("\u2022 Ada Lovelace"), "Ada Lovelace");
    EXPECT_EQ(without_list_bullet("\u2022 "), "");
    EXPECT_EQ(without_list_bullet("Ada \u2022 Lovelace"), "Ada \u2022 Lovelace");
    EXPECT_EQ(without_list_bullet("\u2022Ada"), "\u2022Ada");
    EXPECT_EQ(without_list_bullet(""), "");
}

TEST(WebAddress, AddressBarTexts) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
        {"HTTP://Example.com/", "HTTP://Example.com/"},
        {"  https://zoom.us/j/1  ", "https://zoom.us/j/1"},
        {"meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
        {"zoom.us", "https://zoom.us"},
        {"weekly sync notes", std::nullopt},
        {"about:blank", std::nullopt},
        {"chrome://settings", std::nullopt},
        {"file:///tmp/a.html", std::nullopt},
        {"localhost/path", std::nullopt},
        {".example.com/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(web_address(text), expected) << text;
}

TEST(AtspiReader, ReadsAGtkClientsWindowsAndNamesUntilItsWindowCloses) {
    if (!testing::meeting_window_program()) GTEST_SKIP() << "tools/meeting-window is not built";
    auto& desktop = shared_desktop();
    auto client = testing::start_meeting_window("Zoom Meeting", {"Ada Lovelace", "Grace Hopper"});
    const auto reader = Reader::shared();

    std::optional<Application> app;
    ASSERT_TRUE(wait_until([&] {
        app = find_app(*reader, client->pid());
        return app && !app->frame_titles.empty();
    })) << "the client never showed on the accessibility bus";
    EXPECT_EQ(app->name, "zoom");  // the program name
    EXPECT_EQ(app->frame_titles, std::vector<std::string>{"Zoom Meeting"});

    const auto application = reader->application(client->pid());
    ASSERT_TRUE(application);
    EXPECT_EQ(reader->attribute(*application, "AXRole"), Value(std::string("AXApplication")));
    const auto names = reader->attribute_names(*application);
    ASSERT_TRUE(names);
    EXPECT_NE(std::ranges::find(*names, "AXWindows"), names->end());
    auto windows = reader->attribute(*application, "AXWindows");
    ASSERT_TRUE(windows);
    const auto frames = std::get<std::vector<NodeRef>>(*windows);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(reader->attribute(frames[0], "AXRole"), Value(std::string("AXWindow")));
    EXPECT_EQ(reader->attribute(frames[0], "AXTitle"), Value(std::string("Zoom Meeting")));
    const auto texts = testing::static_texts(*reader, *application);
    EXPECT_NE(std::ranges::find(texts, "Ada Lovelace"), texts.end());
    EXPECT_NE(std::ranges::find(texts, "Grace Hopper"), texts.end());
    EXPECT_EQ(reader->attribute(frames[0], "AXNoSuchThing"),
              (std::expected<Value, ReadError>(std::unexpected(ReadError::Unsupported))));
    EXPECT_EQ(reader->front_tab_url(client->pid()), std::nullopt) << "no web document";

    // The window closes; the process stays. What was read of it goes stale.
    const auto xwindows = desktop.desktop().visible_windows("^Zoom Meeting$");
    ASSERT_EQ(xwindows.size(), 1u);
    ASSERT_TRUE(desktop.desktop().request_close(xwindows[0].id));
    ASSERT_TRUE(wait_until([&] {
        app = find_app(*reader, client->pid());
        return app && app->frame_titles.empty();
    }));
    ASSERT_TRUE(wait_until([&] { return !reader->attribute_names(frames[0]).has_value(); }));
    EXPECT_EQ(reader->attribute_names(frames[0]).error(), ReadError::Gone);

    // The process ends: the application is gone from the bus.
    client.reset();
    ASSERT_TRUE(wait_until([&] { return !reader->application(app->pid).has_value(); }));
}

TEST(AtspiReader, ReadsChromiumsFrontTabAddressAndPage) {
    if (!testing::Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    auto& desktop = shared_desktop();
    testing::SelfSignedCertificate certificate("meet.google.com");
    testing::PageServer server(certificate);
    server.page("/abc-defg-hij",
                testing::meeting_page("Weekly sync", {"Ada Lovelace", "Grace Hopper (Host)"}));
    server.page("/landing", testing::meeting_page("Landing", {}));
    const std::string rules = "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port());
    testing::Chromium chromium(desktop, "https://meet.google.com/abc-defg-hij", rules);
    const auto reader = Reader::shared();

    // The first reads expose the page (Chromium builds it once asked).
    ASSERT_TRUE(wait_until(
        [&] {
            auto app = find_app(*reader, chromium.pid());
            return app &&
                   reader->front_tab_url(chromium.pid()) == "https://meet.google.com/abc-defg-hij";
        },
        60s))
        << "front tab: " << reader->front_tab_url(chromium.pid()).value_or("(none)");
    const auto application = reader->application(chromium.pid());
    ASSERT_TRUE(application);
    std::vector<std::string> texts;
    ASSERT_TRUE(wait_until([&] {
        texts = testing::static_texts(*reader, *application, 40);
        return std::ranges::find(texts, "Grace Hopper (Host)") != texts.end();
    })) << "the page's names never showed";
    EXPECT_NE(std::ranges::find(texts, "Ada Lovelace"), texts.end());
    EXPECT_EQ(
        std::ranges::count_if(texts, [](const std::string& t) { return t.starts_with("\u2022"); }),
        0);
}

}  // namespace
}  // namespace quinsely::platform::atspi
