/*
 * Builds the agent's real app on the headless shell, with a setup that only opens the main window
 * at the configured frontend URL and starts listening for deep links.
 */
#include "support/agent_app.hpp"

#include <gtest/gtest.h>

#include "lib/deep_link.hpp"
#include "lib/run.hpp"

namespace quinsely::testing {

void AgentApp::build() {
    auto builder = make_builder(config);
    builder.setup([](shell::AppHandle& app) -> Result<void> {
        shell::WindowConfig main;
        main.label = "main";
        main.url = *app.config().frontend_url;
        if (auto made = app.create_window(main); !made) return std::unexpected(made.error());
        listen_for_deep_links(app);
        return {};
    });
    auto built = std::move(builder).build(shell, config);
    // ASSERT_TRUE returns from build on failure, so app then stays null.
    ASSERT_TRUE(built) << built.error().text();
    app = std::make_unique<shell::App>(std::move(*built));
}

}  // namespace quinsely::testing
