/*
 * Implements the Desktop interface over one X connection and one LinuxAccessibility object, both
 * owned by the desktop. Window-level work (shareable content, running applications, activation and
 * stream areas) re-enumerates the X server's top-level windows on every call, taking pids from the
 * window records and names from identify_application. Accessibility attributes and most script
 * answers pass straight to LinuxAccessibility. Desktops are made only through open, as shared
 * pointers, and stream_source relies on that to keep the desktop alive inside its capture
 * callbacks.
 */
#include "platform/linux/linux_desktop.hpp"

#include <algorithm>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/applications.hpp"
#include "platform/linux/stream_source.hpp"
#include "platform/linux/x_connection.hpp"
#include "platform/linux/x_screen.hpp"

namespace quinsely::platform {

bool x_display_reachable() {
    return x11::display_reachable();
}

// Fails with the connection's error when no X server answers. The constructor is private, so this
// shared pointer is the only way to get a desktop, which shared_from_this in stream_source
// requires.
Result<std::shared_ptr<LinuxDesktop>> LinuxDesktop::open(std::optional<std::string> name) {
    auto x = x11::XConnection::open(std::move(name));
    if (!x) return std::unexpected(x.error());
    return std::shared_ptr<LinuxDesktop>(new LinuxDesktop(std::move(*x)));
}

LinuxDesktop::LinuxDesktop(std::unique_ptr<x11::XConnection> x)
    : x_(std::move(x)), accessibility_(std::make_unique<linux_desktop::LinuxAccessibility>()) {}

LinuxDesktop::~LinuxDesktop() = default;

const std::string& LinuxDesktop::display_name() const {
    return x_->name();
}

// ---- Accessibility and script answers: linux/accessibility.cpp ----

std::expected<std::vector<std::string>, AxError> LinuxDesktop::ax_attribute_names(
    const AxElement& element) {
    return accessibility_->attribute_names(element);
}

std::expected<AxValue, AxError> LinuxDesktop::ax_attribute(const AxElement& element,
                                                           std::string_view name) {
    return accessibility_->attribute(element, name);
}

// For the front window title, windows are checked in the order top_level_windows returns them.
// Only an on-screen window at layer 0, owned by the pid and with a non-empty title, counts. When
// none qualifies, or for any other question, LinuxAccessibility answers.
Result<std::string> LinuxDesktop::answer(const ScriptQuestion& question) {
    if (question.kind == ScriptQuestion::Kind::FrontWindowTitle) {
        // The process's frontmost titled window on the X server; AT-SPI's
        // frames where X has none.
        for (const auto& record : linux_desktop::top_level_windows(*x_)) {
            if (record.pid == question.pid && record.on_screen && record.layer == 0 &&
                record.title && !record.title->empty()) {
                return *record.title;
            }
        }
    }
    return accessibility_->answer(question);
}

// ---- screen ----

Result<ShareableContent> LinuxDesktop::shareable_content() {
    ShareableContent content;
    content.displays = linux_desktop::monitors(*x_);
    // Pids already listed, so each application appears once in applications even when it owns
    // several windows; every window still gets its owning application.
    std::vector<std::int32_t> seen;
    for (auto& record : linux_desktop::top_level_windows(*x_)) {
        ShareableWindow window{record.id,    std::move(record.title), record.layer,
                               record.frame, record.on_screen,        std::nullopt};
        if (record.pid) {
            const auto identity = linux_desktop::identify_application(record.pid, record.wm_class);
            // A missing application name becomes an empty string.
            ShareableApplication app{*record.pid, identity.name.value_or(""), identity.app_id};
            window.owning_application = app;
            if (std::find(seen.begin(), seen.end(), *record.pid) == seen.end()) {
                seen.push_back(*record.pid);
                content.applications.push_back(std::move(app));
            }
        }
        content.windows.push_back(std::move(window));
    }
    return content;
}

bool LinuxDesktop::window_exists(std::uint32_t window_id) {
    return linux_desktop::window_exists(*x_, window_id);
}

Result<Image> LinuxDesktop::screenshot(const ContentFilter& filter, std::uint32_t width,
                                       std::uint32_t height) {
    return linux_desktop::grab(*x_, filter, linux_desktop::monitors(*x_), width, height);
}

std::unique_ptr<StreamSource> LinuxDesktop::stream_source(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
    // The lambdas hold the desktop by shared pointer, so the X connection outlives the stream
    // source that calls them.
    auto self = std::static_pointer_cast<LinuxDesktop>(shared_from_this());
    // Decides what to capture: a window filter gives its XID while that window exists, and a
    // display filter gives the frame origin and size of the monitor with the matching id.
    auto locate = [self, filter]() -> Result<linux_desktop::XCaptureArea> {
        linux_desktop::XCaptureArea area;
        area.display_name = self->display_name();
        if (filter.kind == ContentFilter::Kind::Window) {
            if (!self->window_exists(filter.id)) return fail(std::string(kContentUnavailable));
            area.xid = filter.id;
            return area;
        }
        for (const auto& display : linux_desktop::monitors(*self->x_)) {
            if (display.id != filter.id) continue;
            area.x = static_cast<std::int32_t>(display.frame.x);
            area.y = static_cast<std::int32_t>(display.frame.y);
            area.width = display.width;
            area.height = display.height;
            return area;
        }
        // A display id that is not among the current monitors makes the content unavailable.
        return fail(std::string(kContentUnavailable));
    };
    // Reports whether a window with the filter's id still exists on the X server.
    auto exists = [self, id = filter.id] { return self->window_exists(id); };
    return linux_desktop::make_stream_source(filter, configuration, std::move(locate),
                                             std::move(exists));
}

// ---- workspace ----

std::vector<RunningApplication> LinuxDesktop::running_applications() {
    // Read once, before the loop, so every application's active flag is compared against the same
    // pid.
    const auto active = linux_desktop::active_pid(*x_);
    std::vector<RunningApplication> apps;
    for (const auto& record : linux_desktop::top_level_windows(*x_)) {
        if (!record.pid) continue;
        // The linear check keeps the identity from each pid's first window. Windows without a pid
        // are skipped, so a process with no such window is not listed.
        const bool known = std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) {
            return a.pid == *record.pid;
        });
        if (known) continue;
        auto identity = linux_desktop::identify_application(record.pid, record.wm_class);
        apps.push_back(RunningApplication{*record.pid, std::move(identity.name),
                                          std::move(identity.app_id), active == record.pid});
    }
    return apps;
}

bool LinuxDesktop::activate(std::int32_t pid) {
    for (const auto& record : linux_desktop::top_level_windows(*x_)) {
        // Activates the pid's first on-screen window in enumeration order, and returns false when
        // the process has none on screen.
        if (record.pid != pid || !record.on_screen) continue;
        linux_desktop::activate_window(*x_, record.id);
        return true;
    }
    return false;
}

}  // namespace quinsely::platform
