#include "detector/accessibility/metadata.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/desktop_file.hpp"
#include "trees.hpp"

namespace quinsely::detector::accessibility {
namespace {

using nlohmann::json;
using quinsely::testing::DesktopFile;

const std::string kMeetUrl = "https://meet.google.com/abc-defg-hij";

json window(int id, std::string title, int owner) {
    return {{"id", id},
            {"title", std::move(title)},
            {"ownerPid", owner},
            {"frame", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}}};
}

json desktop(json apps, json windows = json::array()) {
    return {{"apps", std::move(apps)}, {"windows", std::move(windows)}};
}

#define REQUIRE_STAND_IN() \
    if (!DesktopFile::stand_in_built()) GTEST_SKIP() << "tools/osascript is not built"

// An "osascript" of the test's own: records each script it is given and
// answers with a fixed output and exit status.
class RecordingOsascript {
  public:
    RecordingOsascript(const std::string& output, int status) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("quinsely-recording-osascript-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        log_ = folder_ / "scripts.log";
        std::ofstream(folder_ / "osascript")
            << "#!/bin/sh\nprintf '%s\\036' \"$2\" >> '" << log_.string() << "'\nprintf '%s' '"
            << output << "'\nexit " << status << "\n";
        std::filesystem::permissions(folder_ / "osascript", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
    }
    ~RecordingOsascript() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::vector<std::string> scripts() const {
        std::ifstream in(log_);
        std::vector<std::string> scripts;
        std::string script;
        while (std::getline(in, script, '\036')) scripts.push_back(script);
        return scripts;
    }

  private:
    std::filesystem::path folder_;
    std::filesystem::path log_;
    std::string old_path_;
};

TEST(RunningApps, OnlyApplicationsWithABundleIdentifierAndAPositivePid) {
    auto model = platform::DesktopModel::builtin_default();
    model.apps = {
        {.pid = 10, .name = "Finder", .bundle_id = "com.apple.finder"},
        {.pid = 11, .name = "helper"},
        {.pid = 0, .name = "kernel", .bundle_id = "com.example.zero"},
        {.pid = -3, .name = "odd", .bundle_id = "com.example.negative"},
        {.pid = 12, .bundle_id = "com.example.nameless"},
        {.pid = 1, .name = "launchd", .bundle_id = "com.apple.launchd"},
    };
    DesktopWindowScanner scanner(testing::desktop_of(model));
    const auto apps = scanner.running_apps();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "Finder");
    EXPECT_EQ(apps[0].bundle_id, "com.apple.finder");
    EXPECT_EQ(apps[0].pid, 10);
    EXPECT_EQ(apps[1].name, "") << "a nameless application is listed with an empty name";
    EXPECT_EQ(apps[1].pid, 12);
    EXPECT_EQ(apps[2].pid, 1);
}

TEST(Scripts, TextsAsTheScriptingBridgeExpectsThem) {
    EXPECT_EQ(front_window_script("zoom.us"),
              "\n      tell application \"System Events\"\n"
              "        if not (exists process \"zoom.us\") then return \"\"\n"
              "        tell process \"zoom.us\"\n"
              "          try\n"
              "            return name of front window\n"
              "          on error\n"
              "            return \"\"\n"
              "          end try\n"
              "        end tell\n"
              "      end tell\n"
              "    ");
    EXPECT_EQ(bundle_url_script("com.google.Chrome"),
              "tell application id \"com.google.Chrome\" to if (count of windows) > 0 then return "
              "URL of active tab of front window");

    const struct {
        std::string name;
        std::string quoted;
    } quoting[] = {
        {"Say \"hi\"", "Say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        // A name cannot end the literal and add script of its own.
        {"x\\\" & (do shell script \"id\") & \"",
         "x\\\\\\\" & (do shell script \\\"id\\\") & \\\""},
        {"Café — 会議", "Café — 会議"},
    };
    for (const auto& q : quoting) EXPECT_EQ(applescript_quoted(q.name), q.quoted) << q.name;
}

TEST(Scripts, BrowsersFrontTabScriptChosenByName) {
    const struct {
        std::string name;
        std::optional<std::string> bundle;
        std::optional<std::string> script;
    } cases[] = {
        {"Safari", "com.apple.Safari", std::string(kSafariUrlScript)},
        {"Firefox Safari Edition", "org.mozilla.firefox", std::string(kSafariUrlScript)},
        {"SAFARI Technology Preview", std::nullopt, std::string(kSafariUrlScript)},
        {"Firefox", "org.mozilla.firefox", std::string(kFirefoxUrlScript)},
        {"Google Chrome", "com.google.Chrome", bundle_url_script("com.google.Chrome")},
        {"Arc", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(url_script_for(c.name, c.bundle), c.script) << c.name;
}

// The front tab's URL goes with the front window (the first listed) only, so
// a title and a URL of two different windows never go out together.
TEST(ScanAppWindows, AccessibilityTitlesInWindowOrderTheFrontOneWithTheFrontTabUrl) {
    REQUIRE_STAND_IN();
    DesktopFile file(desktop(json::array({{
                                 {"pid", 777},
                                 {"name", "Google Chrome"},
                                 {"bundleId", "com.google.Chrome"},
                                 {"frontTabUrl", kMeetUrl},
                                 {"accessibility",
                                  {{{"role", "AXWindow"}, {"title", "Weekly sync - Google Meet"}},
                                   {{"role", "AXWindow"}, {"title", ""}},
                                   {{"role", "AXWindow"}, {"title", "Stale"}, {"stale", true}},
                                   {{"role", "AXGroup"}, {"title", "Not a window"}},
                                   {{"role", "AXWindow"}},
                                   {{"role", "AXWindow"}, {"title", "Inbox"}}}},
                             }}),
                             json::array({window(7, "Weekly sync - Google Meet", 777)})));
    DesktopWindowScanner scanner(file.desktop());
    const auto apps = scanner.running_apps();
    ASSERT_EQ(apps.size(), 1u);
    const auto windows = scanner.app_windows(apps[0]);
    const std::vector<WindowInfo> expected{
        {"Google Chrome", "Weekly sync - Google Meet", 777, "com.google.Chrome", kMeetUrl},
        {"Google Chrome", "Inbox", 777, "com.google.Chrome", std::nullopt},
    };
    EXPECT_EQ(windows, expected);
}

// Where the desktop tells each window's page ("AXDocument"), the front
// window's title and URL are read from that one window: a front-tab answer
// about another window (the front changed between two reads) never joins them.
TEST(ScanAppWindows, TitleAndUrlComeFromTheSameWindowWhereTheWindowTellsItsPage) {
    REQUIRE_STAND_IN();
    const auto browser = [](json front_window) {
        return desktop(json::array({{
                           {"pid", 777},
                           {"name", "Google Chrome"},
                           {"bundleId", "com.google.Chrome"},
                           {"frontTabUrl", "https://mail.example.com/inbox"},
                           {"accessibility",
                            {std::move(front_window),
                             {{"role", "AXWindow"},
                              {"title", "Inbox"},
                              {"attributes", {{"AXDocument", "https://mail.example.com/inbox"}}}}}},
                       }}),
                       json::array({window(7, "Weekly sync - Google Meet", 777)}));
    };
    const struct {
        const char* what;
        json page;
        std::optional<std::string> url;
    } cases[] = {
        {"the window's own page", kMeetUrl, kMeetUrl},
        {"a window that shows no web page", "", std::nullopt},
        {"no web address", "about:blank", std::nullopt},
    };
    for (const auto& c : cases) {
        DesktopFile file(browser({{"role", "AXWindow"},
                                  {"title", "Weekly sync - Google Meet"},
                                  {"attributes", {{"AXDocument", c.page}}}}));
        DesktopWindowScanner scanner(file.desktop());
        const std::vector<WindowInfo> expected{
            {"Google Chrome", "Weekly sync - Google Meet", 777, "com.google.Chrome", c.url},
            {"Google Chrome", "Inbox", 777, "com.google.Chrome", std::nullopt},
        };
        EXPECT_EQ(scanner.scan_app_windows(777, "Google Chrome", "com.google.Chrome"), expected)
            << c.what;
    }
}

TEST(ScanAppWindows, AnUntitledFrontWindowLendsItsUrlToNoOtherWindow) {
    REQUIRE_STAND_IN();
    DesktopFile file(desktop(json::array({{
                                 {"pid", 777},
                                 {"name", "Google Chrome"},
                                 {"bundleId", "com.google.Chrome"},
                                 {"frontTabUrl", kMeetUrl},
                                 {"accessibility",
                                  {{{"role", "AXWindow"}, {"title", ""}},
                                   {{"role", "AXWindow"}, {"title", "Weekly sync - Google Meet"}}}},
                             }}),
                             json::array({window(7, "Weekly sync - Google Meet", 777)})));
    DesktopWindowScanner scanner(file.desktop());
    const auto apps = scanner.running_apps();
    ASSERT_EQ(apps.size(), 1u);
    const std::vector<WindowInfo> expected{
        {"Google Chrome", "Weekly sync - Google Meet", 777, "com.google.Chrome", std::nullopt},
    };
    EXPECT_EQ(scanner.app_windows(apps[0]), expected);
}

TEST(ScanAppWindows, FallsBackToTheFrontWindowScriptWhenNoTitleIsReadable) {
    REQUIRE_STAND_IN();
    DesktopFile file(desktop(
        json::array(
            {{{"pid", 501},
              {"name", "zoom.us"},
              {"bundleId", "us.zoom.xos"},
              {"frontWindowTitle", "  Zoom Meeting \n"}},
             {{"pid", 502},
              {"name", "Say \"hi\" \\ there"},
              {"bundleId", "com.example.q"},
              {"frontWindowTitle", "Quoted"}},
             {{"pid", 503}, {"name", "Webex"}, {"bundleId", "com.cisco.webexmeetingsapp"}}}),
        json::array({window(1, "", 501), window(3, "", 503)})));
    DesktopWindowScanner scanner(file.desktop());

    EXPECT_EQ(
        scanner.scan_app_windows(501, "zoom.us", "us.zoom.xos"),
        (std::vector<WindowInfo>{{"zoom.us", "Zoom Meeting", 501, "us.zoom.xos", std::nullopt}}))
        << "every Accessibility title is empty: the script's trimmed answer stands";
    EXPECT_EQ(scanner.scan_app_windows(502, "Say \"hi\" \\ there", std::nullopt),
              (std::vector<WindowInfo>{
                  {"Say \"hi\" \\ there", "Quoted", 502, std::nullopt, std::nullopt}}))
        << "quotes and backslashes reach System Events as the process's own name";
    EXPECT_TRUE(scanner.scan_app_windows(503, "Webex", "com.cisco.webexmeetingsapp").empty())
        << "an empty answer is no title";
    EXPECT_TRUE(scanner.scan_app_windows(504, "Gone", "com.example.gone").empty());
}

TEST(ScanAppWindows, FrontTabUrlCountsOnlyWhenItLooksLikeAWebAddress) {
    REQUIRE_STAND_IN();
    const auto chrome = [](std::optional<std::string> url) {
        json app = {{"pid", 777},
                    {"name", "Google Chrome"},
                    {"bundleId", "com.google.Chrome"},
                    {"accessibility", {{{"role", "AXWindow"}, {"title", "Meet"}}}}};
        if (url) app["frontTabUrl"] = *url;
        return desktop(json::array({app}), json::array({window(5, "Meet", 777)}));
    };
    DesktopFile file(chrome(std::nullopt));
    DesktopWindowScanner scanner(file.desktop());
    const struct {
        std::optional<std::string> answer;
        std::optional<std::string> url;
    } cases[] = {
        {kMeetUrl, kMeetUrl},
        {"http", "http"},  // four bytes are enough
        {"htt", std::nullopt},
        {"  https://zoom.us/j/1  ", "https://zoom.us/j/1"},
        {"meet.jit.si/room", std::nullopt},  // an address-bar text without scheme
        {std::nullopt, std::nullopt},        // the stand-in answers "missing value"
    };
    for (const auto& c : cases) {
        file.write(chrome(c.answer));
        const auto windows = scanner.scan_app_windows(777, "Google Chrome", "com.google.Chrome");
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].url, c.url) << c.answer.value_or("(none)");
    }
}

TEST(ScanAppWindows, ABrowserWithoutTitlesStillAsksForItsUrlAndHasNoWindows) {
    RecordingOsascript osascript("", 0);
    DesktopWindowScanner scanner(testing::desktop_of(platform::DesktopModel::builtin_default()));
    EXPECT_TRUE(scanner.scan_app_windows(900, "Google Chrome", "com.google.Chrome").empty());
    EXPECT_TRUE(scanner.scan_app_windows(901, "Notes", "com.apple.Notes").empty());
    EXPECT_EQ(osascript.scripts(), (std::vector<std::string>{front_window_script("Google Chrome"),
                                                             bundle_url_script("com.google.Chrome"),
                                                             front_window_script("Notes")}));
}

TEST(ScanAppWindows, AFailedScriptGivesNothingWhateverItPrinted) {
    RecordingOsascript osascript("Zoom Meeting", 1);
    DesktopWindowScanner scanner(testing::desktop_of(platform::DesktopModel::builtin_default()));
    EXPECT_TRUE(scanner.scan_app_windows(900, "zoom.us", "us.zoom.xos").empty());
    EXPECT_EQ(osascript.scripts().size(), 1u);
}

TEST(ScanAppWindows, WithoutAnyOsascriptOnlyAccessibilityTitlesCount) {
    const char* path = std::getenv("PATH");
    const std::string old_path = path ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto model =
        testing::app_with_tree({testing::node({"AXWindow", "Zoom Meeting"})}, "zoom.us", 501);
    DesktopWindowScanner scanner(testing::desktop_of(model));
    EXPECT_EQ(scanner.scan_app_windows(501, "zoom.us", "us.zoom.xos").size(), 1u);
    EXPECT_TRUE(scanner.scan_app_windows(502, "Firefox", std::nullopt).empty());
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace quinsely::detector::accessibility
