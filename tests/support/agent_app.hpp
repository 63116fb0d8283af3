// The agent's own builder (extensions, states, command table) on the headless
// shell, with a light setup that opens the main window and listens for deep
// links but leaves the process-wide cells (web app URL, media engine) alone.
#pragma once

#include <memory>

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "shell/headless.hpp"

namespace quinsely::testing {

struct AgentApp {
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    shell::Config config = config::load_app_config();
    std::unique_ptr<shell::App> app;
    // Builds with the light setup (the main window on the compiled-in origin).
    void build();
};

}  // namespace quinsely::testing
