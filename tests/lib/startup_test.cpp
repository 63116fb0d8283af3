// Start-up with the real setup step on the headless shell. The setup fills
// process-wide once-only cells (web app URL, media engine), so every run
// happens in a fresh copy of this test process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/state.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "config/web_app_url.hpp"
#include "detector/session.hpp"
#include "lib/run.hpp"
#include "logging/install.hpp"
#include "preview/state.hpp"
#include "shell/extension.hpp"
#include "support/fresh_process.hpp"
#include "support/headless_app.hpp"
#include "support/update_fixture.hpp"
#include "tray/tray.hpp"

namespace quinsely {
namespace {

using shell::HeadlessShell;
using shell::TrayEvent;

struct Started {
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    std::unique_ptr<shell::App> app;
    // Stands in for the update endpoint, which the setup's update task asks at
    // once: it answers that nothing is newer, and no test goes to the network.
    std::unique_ptr<testing::UpdateServer> updates = std::make_unique<testing::UpdateServer>();
};

Started build(shell::Config config = config::load_app_config()) {
    Started started;
    started.updates->set_manifest("", 204);
    config.updater.endpoints = {started.updates->endpoint()};
    auto app = build_app(started.shell, std::move(config));
    EXPECT_TRUE(app);
    started.app = std::make_unique<shell::App>(std::move(*app));
    return started;
}

class Startup : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("QUINSELY_URL"); }
    testing::ScratchHome home_;
};

TEST_F(Startup, OpensWindowMenuTrayAndStates) {
    testing::in_fresh_process([&] {
        auto started = build();
        auto handle = started.app->handle();
        std::vector<std::string> extensions;
        for (auto* ext : handle.extensions()) extensions.emplace_back(ext->name());
        EXPECT_EQ(extensions, (std::vector<std::string>{"deep-link", "dialog", "fs", "opener",
                                                        "notification", "updater"}));
        auto outcome = testing::run_with_driver(*started.app, *started.shell, [&] {
            ASSERT_TRUE(started.shell->wait_ready());
            auto main = started.shell->window_record("main");
            ASSERT_TRUE(main);
            EXPECT_EQ(main->config.url, "https://app.quinsely.example/");
            EXPECT_EQ(main->config.title, "Quinsely");
            EXPECT_EQ(main->config.width, 800);
            EXPECT_EQ(main->config.height, 600);
            EXPECT_TRUE(main->config.resizable);
            EXPECT_TRUE(main->config.maximized);
            EXPECT_TRUE(main->visible);
            EXPECT_EQ(config::web_app_url(), "https://app.quinsely.example");
            EXPECT_TRUE(started.shell->app_menu());

            auto tray = started.shell->tray();
            ASSERT_TRUE(tray);
            ASSERT_EQ(tray->menu.items.size(), 1u);
            EXPECT_EQ(tray->menu.items[0].id, "quit");
            EXPECT_EQ(tray->menu.items[0].text, "Quit");
            EXPECT_TRUE(tray->menu.items[0].enabled);
            EXPECT_FALSE(tray->menu.items[0].accelerator);
            EXPECT_EQ(tray->icon.rgba.size(),
                      std::size_t{tray->icon.width} * tray->icon.height * 4);
            EXPECT_GT(tray->icon.width, 0u);

            EXPECT_TRUE(handle.try_state<AppState>());
            EXPECT_TRUE(handle.try_state<capture::CaptureState>());
            EXPECT_TRUE(handle.try_state<preview::PreviewState>());
            EXPECT_TRUE(handle.try_state<detector::MonitoringSession>());
            EXPECT_TRUE(handle.extension<shell::LogExtension>());  // installed by the setup
            EXPECT_TRUE(std::filesystem::exists(handle.paths().log_dir / log::kLogFileName));
            // The lifecycle lines are in the file: the start, then the desktop chosen.
            {
                std::ifstream in(handle.paths().log_dir / log::kLogFileName);
                const std::string text(std::istreambuf_iterator<char>(in), {});
                const auto start =
                    text.find(fmt::format("Quinsely {} starting; log: {}", handle.config().version,
                                          (handle.paths().log_dir / log::kLogFileName).string()));
                EXPECT_NE(start, std::string::npos) << text;
                EXPECT_NE(text.find("Desktop: ", start), std::string::npos) << text;
            }

            // The update task asks the endpoint once at start.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.updates->requests("/desktop/latest.json") == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(started.updates->requests("/desktop/latest.json"), 1);
        });
        EXPECT_FALSE(outcome.setup_error);
    });
}

TEST_F(Startup, WindowCloseHidesExitWithoutCodeIsCancelledQuitEndsWithZero) {
    testing::in_fresh_process([&] {
        auto started = build();
        auto& shell = *started.shell;
        auto outcome = testing::run_with_driver(
            *started.app, shell,
            [&] {
                ASSERT_TRUE(shell.wait_ready());
                auto handle = started.app->handle();
                // Closing hides; the tray's left click (on release) brings it back.
                EXPECT_FALSE(shell.request_close("main").get());
                EXPECT_FALSE(shell.window_record("main")->visible);
                EXPECT_FALSE(tray::is_main_window_visible(handle));
                for (auto ignored : {TrayEvent{TrayEvent::Kind::Click, TrayEvent::Button::Right,
                                               TrayEvent::ButtonState::Up},
                                     TrayEvent{TrayEvent::Kind::Click, TrayEvent::Button::Left,
                                               TrayEvent::ButtonState::Down},
                                     TrayEvent{TrayEvent::Kind::DoubleClick,
                                               TrayEvent::Button::Left, TrayEvent::ButtonState::Up},
                                     TrayEvent{TrayEvent::Kind::Enter, TrayEvent::Button::Left,
                                               TrayEvent::ButtonState::Up}}) {
                    shell.click_tray(ignored).get();
                    EXPECT_FALSE(shell.window_record("main")->visible);
                }
                shell.click_tray().get();
                EXPECT_TRUE(shell.window_record("main")->visible);
                EXPECT_TRUE(shell.window_record("main")->focused);
                EXPECT_TRUE(tray::is_main_window_visible(handle));

                // So does starting the agent again.
                EXPECT_FALSE(shell.request_close("main").get());
                EXPECT_FALSE(shell.window_record("main")->visible);
                shell.reopen().get();
                EXPECT_TRUE(shell.window_record("main")->visible);
                EXPECT_TRUE(shell.window_record("main")->focused);

                // An exit request without a code hides the window and the agent stays.
                shell.request_exit(std::nullopt).get();
                EXPECT_FALSE(shell.window_record("main")->visible);
                shell.choose_menu_item("other").get();
                EXPECT_TRUE(shell.tray());
                shell.choose_menu_item("quit").get();
                ASSERT_TRUE(shell.wait_stopped());
            },
            on_run_event);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_FALSE(outcome.restart);
        EXPECT_FALSE(outcome.setup_error);
    });
}

TEST_F(Startup, FocusWindowErrors) {
    testing::in_fresh_process([&] {
        auto started = build();
        auto& shell = *started.shell;
        auto capture = log::install_capture(log::Level::Error);
        testing::run_with_driver(
            *started.app, shell,
            [&] {
                ASSERT_TRUE(shell.wait_ready());
                shell.fail_next("show_window", "no display");
                EXPECT_EQ(shell.invoke("focus_window").get().error_text(),
                          "Failed to show window: no display");
                shell.fail_next("focus_window", "refused");
                EXPECT_EQ(shell.invoke("focus_window").get().error_text(),
                          "Failed to focus window: refused");
                EXPECT_EQ(shell.invoke("focus_window").get().json_text(), "null");

                ASSERT_TRUE(started.app->handle().window("main")->destroy());
                // From a page of the service that is still open somewhere.
                EXPECT_EQ(shell.invoke("focus_window", "{}", "https://app.quinsely.example")
                              .get()
                              .error_text(),
                          "Main window not found");
                EXPECT_FALSE(tray::is_main_window_visible(started.app->handle()));
                shell.click_tray().get();
                shell.reopen().get();
                // The last window gone is an exit request without a code: cancelled.
                shell.run_in_loop([] {}).get();
            },
            on_run_event);
        auto errors = capture.records_at(log::Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        for (const auto& error : errors) {
            EXPECT_EQ(error.message, "Failed to show/focus window: Main window not found");
            EXPECT_EQ(error.target, "quinsely_desktop::tray");
        }
    });
}

TEST_F(Startup, MediaInitFailureIsLoggedOnceAndStartUpGoesOn) {
    testing::in_fresh_process([&] {
        auto empty = home_.root() / "no-plugins";
        std::filesystem::create_directories(empty);
        setenv("GST_PLUGIN_SYSTEM_PATH", empty.c_str(), 1);
        setenv("GST_PLUGIN_PATH", "", 1);
        setenv("GST_REGISTRY", (home_.root() / "registry.bin").c_str(), 1);
        auto capture = log::install_capture(log::Level::Error);
        auto started = build();
        testing::run_with_driver(*started.app, *started.shell, [&] {
            ASSERT_TRUE(started.shell->wait_ready());
            EXPECT_TRUE(started.shell->window_record("main"));
            EXPECT_TRUE(started.shell->tray());
        });
        auto errors = capture.records_at(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message,
                  "Failed to initialize media engine (GStreamer/GES): GStreamer initialization "
                  "failed: Could not "
                  "initialize GES.");
        EXPECT_EQ(errors[0].target, "quinsely_desktop");
    });
}

TEST_F(Startup, SetupFailuresStopStartUpAtTheirStep) {
    struct Case {
        std::string name;
        std::optional<std::string> quinsely_url;
        std::string failing_operation;  // of the headless shell, or empty; it fails with "refused"
        bool drop_icon = false;
        std::string error;
        bool window, menu;
    };
    const Case cases[] = {
        {"URL not a URL", "not a url", "", false,
         "Failed to setup app: URI is not absolute, and no base URI was provided", false, false},
        {"empty URL", "", "", false,
         "Failed to setup app: URI is not absolute, and no base URI was provided", false, false},
        {"window", std::nullopt, "create_window", false, "Failed to setup app: refused", false,
         false},
        {"menu", std::nullopt, "set_app_menu", false, "Failed to setup app: refused", true, false},
        {"tray", std::nullopt, "create_tray", false, "Failed to setup app: refused", true, true},
        {"icon", std::nullopt, "", true, "Failed to setup app: Missing icon", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::in_fresh_process([&] {
            if (c.quinsely_url) setenv("QUINSELY_URL", c.quinsely_url->c_str(), 1);
            auto config = config::load_app_config();
            if (c.drop_icon) config.default_window_icon.reset();
            auto started = build(std::move(config));
            if (!c.failing_operation.empty()) {
                started.shell->fail_next(c.failing_operation, "refused");
            }
            auto outcome = testing::run_with_driver(
                *started.app, *started.shell, [&] { EXPECT_FALSE(started.shell->wait_ready()); });
            EXPECT_EQ(outcome.setup_error, c.error);
            EXPECT_EQ(outcome.exit_code, 101);
            EXPECT_EQ(started.shell->window_record("main").has_value(), c.window);
            EXPECT_EQ(started.shell->app_menu().has_value(), c.menu);
            EXPECT_FALSE(started.shell->tray());
        });
    }
}

TEST_F(Startup, QuinselyUrlPointsTheWindowElsewhere) {
    testing::in_fresh_process([&] {
        // The update check follows the window's origin, and asks only an
        // HTTPS one: a loopback development service publishes no updates.
        setenv("QUINSELY_URL", "https://svc.example:8443/app/", 1);
        EXPECT_EQ(config::load_app_config().updater.endpoints,
                  std::vector<std::string>{"https://svc.example:8443/desktop/latest.json"});
        setenv("QUINSELY_URL", "http://127.0.0.1:5173/app//", 1);
        auto config = config::load_app_config();
        EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{});
        auto started = build(std::move(config));
        testing::run_with_driver(*started.app, *started.shell, [&] {
            ASSERT_TRUE(started.shell->wait_ready());
            EXPECT_EQ(started.shell->window_record("main")->config.url,
                      "http://127.0.0.1:5173/app");
            // A page from the loopback dev server may call the agent.
            EXPECT_EQ(started.shell->invoke("active_capture").get().json_text(), "null");
        });
    });
}

}  // namespace
}  // namespace quinsely
