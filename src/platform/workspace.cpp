#include "platform/workspace.hpp"

#include <algorithm>

#include "platform/simulated_desktop.hpp"

namespace quinsely::platform {
namespace {

RunningApplication describe(const App& app) {
    return RunningApplication{app.pid, app.name, app.bundle_id, app.active};
}

}  // namespace

Workspace::Workspace(std::shared_ptr<SimulatedDesktop> desktop) : desktop_(std::move(desktop)) {}

std::vector<RunningApplication> Workspace::running_applications() const {
    const auto snapshot = desktop_->snapshot();
    std::vector<RunningApplication> apps;
    for (const auto& app : snapshot->model().apps) apps.push_back(describe(app));
    return apps;
}

std::optional<RunningApplication> Workspace::application(std::int32_t pid) const {
    const auto snapshot = desktop_->snapshot();
    if (const App* app = snapshot->app(pid)) return describe(*app);
    return std::nullopt;
}

bool Workspace::activate(std::int32_t pid) const {
    bool found = false;
    desktop_->update([&](DesktopModel& model) {
        found = std::any_of(model.apps.begin(), model.apps.end(),
                            [&](const App& app) { return app.pid == pid; });
        if (!found) return;
        for (auto& app : model.apps) app.active = app.pid == pid;
    });
    return found;
}

}  // namespace quinsely::platform
