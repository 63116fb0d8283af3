/*
 * Builds a headless app with the agent's state, a capture state on the given desktop and client,
 * and the command handler, with the main window on the live service's page. It then runs the
 * test's driver once the shell is ready. Setup passes its AppHandle out through an optional, so
 * the driver can put the service's token into AppState before any command is invoked.
 */
#include "support/capture_agent.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/commands.hpp"
#include "support/headless_app.hpp"

namespace quinsely::testing {

void run_capture_agent(
    const std::shared_ptr<platform::Desktop>& desktop, LiveService& service,
    const std::function<void(shell::HeadlessShell&, const InvokeCommand&)>& drive,
    std::chrono::seconds reply_within, std::chrono::seconds run_within) {
    auto shell = std::make_shared<shell::HeadlessShell>();
    std::optional<shell::AppHandle> handle;
    capture::CaptureEnvironment environment;
    environment.desktop = desktop;
    api::ClientSettings settings;
    settings.base_url = service.base_url();
    environment.client = settings;
    shell::Builder builder;
    builder.manage(std::make_shared<AppState>())
        .manage(std::make_shared<capture::CaptureState>(environment))
        .invoke_handler(handle_command)
        .setup([&](shell::AppHandle& app) -> Result<void> {
            // Kept for the driver, which uses it to reach AppState once the shell reports ready.
            handle.emplace(app);
            // Commands come from the page the service serves.
            shell::WindowConfig main;
            main.label = "main";
            main.url = service.base_url();
            if (auto made = app.create_window(main); !made) return std::unexpected(made.error());
            return {};
        });
    auto built = std::move(builder).build(shell, config::load_app_config());
    ASSERT_TRUE(built) << built.error().text();

    const InvokeCommand invoke = [&](const std::string& command, const nlohmann::json& args) {
        auto reply = shell->invoke(command, args.dump());
        // EXPECT rather than ASSERT: a late reply is recorded as a failure, and get() then goes on
        // waiting for it.
        EXPECT_EQ(reply.wait_for(reply_within), std::future_status::ready) << command;
        return reply.get();
    };
    run_with_driver(
        *built, *shell,
        [&] {
            ASSERT_TRUE(shell->wait_ready());
            *handle->state<AppState>().token.lock() = service.options().token;
            drive(*shell, invoke);
        },
        {}, run_within);
}

}  // namespace quinsely::testing
