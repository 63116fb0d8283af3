#include "lib/updates.hpp"

#include "capture/state.hpp"
#include "logging/log.hpp"
#include "shell/extension.hpp"
#include "tray/tray.hpp"

namespace quinsely {
namespace {

constexpr const char* kTarget = "quinsely_desktop";

bool capture_state_idle(const shell::AppHandle& app) {
    return app.state<capture::CaptureState>().is_idle();
}

}  // namespace

std::optional<std::string> install_update(const updater::Updater& updater) {
    auto checked = updater.check();
    if (!checked) {
        QLOG_ERROR(kTarget, "Failed to check for updates: {}", checked.error().text());
        return std::nullopt;
    }
    if (!*checked) return std::nullopt;
    const auto& update = **checked;
    QLOG_INFO(kTarget, "Installing update {}", update.version());
    auto installed =
        update.download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) {
        QLOG_ERROR(kTarget, "Failed to install update: {}", installed.error().text());
        return std::nullopt;
    }
    return update.version();
}

void install_updates(shell::AppHandle app, UpdateTaskOptions options) {
    // A build or an origin without an update endpoint has nothing to ask.
    if (const auto* extension = app.extension<shell::UpdaterExtension>();
        extension && extension->settings().endpoints.empty())
        return;
    auto updater = updater::Updater::from_app(app, std::move(options.environment));
    if (!updater) {
        QLOG_ERROR(kTarget, "Failed to create updater: {}", updater.error().text());
        return;
    }
    if (updater->program_owner() == updater::ProgramOwner::System) {
        // Said once: nothing is checked or downloaded in this run.
        QLOG_INFO(kTarget, "Updates come from the system's package manager: {} is not replaced",
                  updater->program().string());
        return;
    }
    if (!options.capture_idle) options.capture_idle = capture_state_idle;
    bool first = true;
    while (true) {
        auto version = install_update(*updater);
        if (!version) {
            first = false;
            if (!options.clock->sleep_for(kUpdateCheckInterval, options.stop)) return;
            continue;
        }
        // Right after start the user has not begun anything yet; later, only
        // a hidden window means nobody is looking at the agent.
        if ((first || !tray::is_main_window_visible(app)) && options.capture_idle(app)) {
            app.restart();
            return;
        }
        QLOG_INFO(kTarget, "Update {} installed, it starts on the next launch", *version);
        return;
    }
}

}  // namespace quinsely
