// The window's handle for other programs' dialogs (the screen-sharing
// picker's parent) on X11: its XID once the window is on the screen, nothing
// once it is gone.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "shell_gtk/harness.hpp"
#include "support/page_server.hpp"
#include "support/process.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using namespace std::chrono_literals;

// The listener must first report the main window under an "x11:" handle once it is shown, then
// report it again with an empty handle once it is destroyed.
TEST(ShellWindowHandle, TheMainWindowIsNamedByItsXidOnceShownAndNoMoreOnceGone) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    server.page("/index.html", "<!doctype html><title>handle</title>");
    Builder builder;
    builder.setup([url = server.origin() + "/index.html"](AppHandle& app) -> Result<void> {
        auto made = app.create_window(main_window(url));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> heard;
    // Returns a copy under the lock, because the listener may append from another thread while the
    // driver polls.
    const auto heard_so_far = [&] {
        std::lock_guard lock(mutex);
        return heard;
    };
    std::string window_name;
    auto outcome = run_app(
        std::move(builder), test_config(unique_identifier("handle")),
        [&](AppHandle app) {
            EXPECT_TRUE(wait_until([&] { return !heard_so_far().empty(); }, 20s, kDesktopPollPace));
            const auto named = heard_so_far();
            // The handle's hex after "x11:" gets a "0x" prefix so xdotool can look up that
            // window's name.
            if (!named.empty() && named[0].second.starts_with("x11:")) {
                // The XID names the window on the X server.
                const auto asked = quinsely::testing::run_process(
                    "/usr/bin/xdotool", {"getwindowname", "0x" + named[0].second.substr(4)});
                window_name = asked.out;
            }
            ASSERT_TRUE(app.window("main"));
            // Destroying the window is what should bring the second report.
            EXPECT_TRUE(app.window("main")->destroy());
            EXPECT_TRUE(
                wait_until([&] { return heard_so_far().size() >= 2; }, 20s, kDesktopPollPace));
            app.exit(0);
        },
        60s, {},
        [&](const std::string& label, const std::string& handle) {
            std::lock_guard lock(mutex);
            heard.emplace_back(label, handle);
        });
    EXPECT_EQ(outcome.exit_code, 0);
    const auto named = heard_so_far();
    // Exactly two reports: one when the window was shown and one when it was gone.
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].first, "main");
    EXPECT_TRUE(std::regex_match(named[0].second, std::regex("x11:[0-9a-f]+"))) << named[0].second;
    // xdotool prints the window name followed by a newline.
    EXPECT_EQ(window_name, "Quinsely\n");
    // An empty handle is how the window's departure is reported.
    EXPECT_EQ(named[1], std::make_pair(std::string("main"), std::string()));
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
