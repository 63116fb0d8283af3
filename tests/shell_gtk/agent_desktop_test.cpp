// The agent's executable on a private desktop: deep links from a second start,
// the close button, the tray icon and its "Quit".
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "shell_gtk/harness.hpp"
#include "support/page_server.hpp"
#include "support/private_desktop.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using quinsely::testing::agent_executable;
using quinsely::testing::ChildProcess;
using quinsely::testing::Env;
using quinsely::testing::kDesktopPollPace;
using quinsely::testing::PageServer;
using quinsely::testing::PrivateDesktop;
using quinsely::testing::run_process;
using quinsely::testing::XWindow;
using namespace std::chrono_literals;

// The agent's page: reports "loaded" once it listens, and every "auth-token".
constexpr const char* kAgentPage = R"(<!doctype html><title>agent</title><script>
  const q = window.__QUINSELY__;
  q.listen("auth-token", (event) =>
    fetch("/report/auth-token", { method: "POST", body: JSON.stringify(event.payload) }));
  fetch("/report/loaded", { method: "POST", body: typeof q });
</script>)";

class AgentDesktop : public ::testing::Test {
  protected:
    void SetUp() override { server_.page("/agent.html", kAgentPage); }

    // Starts the agent on the page and waits until the page is up.
    std::unique_ptr<ChildProcess> start_agent() {
        auto agent = std::make_unique<ChildProcess>(agent_executable(), std::vector<std::string>{},
                                                    agent_env());
        auto loaded = server_.wait_report("loaded", 40s);
        EXPECT_EQ(loaded, "object") << "the agent's page did not load with the bridge";
        return agent;
    }
    Env agent_env() const {
        return desktop_.env({{"QUINSELY_URL", server_.origin() + "/agent.html"}});
    }

    bool main_window_visible() const { return !desktop_.visible_windows("^Quinsely$").empty(); }

    PageServer server_;
    PrivateDesktop desktop_;
};

TEST_F(AgentDesktop, SecondStartHandsTheDeepLinkToTheRunningAgent) {
    auto agent = start_agent();
    ASSERT_TRUE(agent->running());

    auto second =
        run_process(agent_executable(), {"quinsely://auth?token=a%20b"}, agent_env(), 15s);
    EXPECT_EQ(second.exit_status, 0) << second.err;

    EXPECT_EQ(server_.wait_report("auth-token", 10s), "\"a b\"");
    EXPECT_TRUE(agent->running());
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

TEST_F(AgentDesktop, LinksOpenedThroughTheDesktopReachTheAgent) {
    // The desktop file as packaged, pointed at the built executable and made
    // the handler of quinsely links in this desktop's folders.
    std::ifstream packaged(std::string(QUINSELY_SOURCE_DIR) +
                           "/packaging/com.quinsely.desktop.desktop");
    std::string entry((std::istreambuf_iterator<char>(packaged)), std::istreambuf_iterator<char>());
    ASSERT_NE(entry.find("MimeType=x-scheme-handler/quinsely;"), std::string::npos);
    const auto exec = entry.find("Exec=quinsely-desktop");
    ASSERT_NE(exec, std::string::npos);
    entry.replace(exec, 21, "Exec=" + agent_executable().string());
    const auto applications = desktop_.root() / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "com.quinsely.desktop.desktop") << entry;
    std::filesystem::create_directories(desktop_.root() / "config");
    std::ofstream(desktop_.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/quinsely=com.quinsely.desktop.desktop\n";

    auto agent = start_agent();
    auto opened = run_process("/usr/bin/gio", {"open", "quinsely://auth/path?x=1&token=t%2Bk+2"},
                              agent_env(), 15s);
    EXPECT_EQ(opened.exit_status, 0) << opened.err;
    EXPECT_EQ(server_.wait_report("auth-token", 15s), "\"t+k 2\"");
    agent->send(SIGTERM);
    EXPECT_EQ(agent->wait(15s).exit_status, 0);
}

TEST_F(AgentDesktop, CloseHidesTrayClickShowsAndQuitEndsTheAgent) {
    desktop_.start_tray();
    auto agent = start_agent();

    // The close button hides the window; the agent stays.
    std::vector<XWindow> windows;
    ASSERT_TRUE(
        wait_until([&] { return !(windows = desktop_.visible_windows("^Quinsely$")).empty(); }, 10s,
                   kDesktopPollPace));
    ASSERT_TRUE(desktop_.request_close(windows.front().id));
    EXPECT_TRUE(wait_until([&] { return !main_window_visible(); }, 10s, kDesktopPollPace));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(agent->running());

    // The tray icon (the agent's small window inside the tray): a left click
    // shows the window again.
    const auto icon = [&]() -> std::optional<XWindow> {
        for (const auto& window : desktop_.visible_windows("^quinsely-desktop$")) {
            if (window.width <= 64 && window.height <= 64 && window.width > 1) return window;
        }
        return std::nullopt;
    };
    std::optional<XWindow> tray_icon;
    ASSERT_TRUE(wait_until([&] { return (tray_icon = icon()).has_value(); }, 15s, kDesktopPollPace))
        << "the tray icon did not appear";
    const auto centre_x = std::to_string(tray_icon->width / 2);
    const auto centre_y = std::to_string(tray_icon->height / 2);
    ASSERT_TRUE(desktop_.xdotool({"mousemove", "--window", tray_icon->id, centre_x, centre_y}));
    ASSERT_TRUE(desktop_.xdotool({"click", "1"}));
    EXPECT_TRUE(wait_until([&] { return main_window_visible(); }, 10s, kDesktopPollPace));

    // A right click opens the tray's menu; its one item, "Quit", ends the
    // agent with status 0.
    ASSERT_TRUE(desktop_.xdotool({"mousemove", "--window", tray_icon->id, centre_x, centre_y}));
    ASSERT_TRUE(desktop_.xdotool({"click", "3"}));
    std::optional<XWindow> menu;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& window : desktop_.visible_windows("^quinsely-desktop$")) {
                if (window.height > tray_icon->height && window.height < 400) menu = window;
            }
            return menu.has_value();
        },
        10s, kDesktopPollPace))
        << "the tray menu did not open";
    ASSERT_TRUE(desktop_.xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
                                  std::to_string(menu->y + menu->height / 2)}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(desktop_.xdotool({"click", "1"}));
    auto ended = agent->wait(15s);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
