// Self-update: a background task that checks for a newer version at start and
// then every 6 hours, installs the first one it finds, and restarts the agent
// when that cannot interrupt the user (no capture running, and the window
// hidden unless the update came with the first check).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace quinsely {

inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};

struct UpdateTaskOptions {
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
    // Ends the task while it waits for the next check.
    std::stop_token stop;
    updater::Environment environment;
    // Whether no capture runs; by default the managed `CaptureState`.
    std::function<bool(const shell::AppHandle&)> capture_idle;
};

// Runs until an update is installed, the updater cannot be created, the
// program file is the system's (a package: said once, nothing is checked), or
// the process ends (or `options.stop` is requested).
void install_updates(shell::AppHandle app, UpdateTaskOptions options = {});

// One check-and-install pass: the installed version, or none.
std::optional<std::string> install_update(const updater::Updater& updater);

}  // namespace quinsely
