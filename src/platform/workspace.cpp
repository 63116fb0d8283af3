/*
 * Passes each call through to the shared desktop. application fetches the whole list anew on every
 * call and keeps the first entry whose pid matches, or none when no entry has that pid.
 */
#include "platform/workspace.hpp"

#include <algorithm>

namespace quinsely::platform {

Workspace::Workspace(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

std::vector<RunningApplication> Workspace::running_applications() const {
    return desktop_->running_applications();
}

std::optional<RunningApplication> Workspace::application(std::int32_t pid) const {
    auto apps = desktop_->running_applications();
    auto it = std::find_if(apps.begin(), apps.end(),
                           [&](const RunningApplication& app) { return app.pid == pid; });
    if (it == apps.end()) return std::nullopt;
    return std::move(*it);
}

bool Workspace::activate(std::int32_t pid) const {
    return desktop_->activate(pid);
}

}  // namespace quinsely::platform
