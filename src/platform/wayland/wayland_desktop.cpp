/*
 * The Wayland desktop backend turns the compositor's outputs and windows into shareable content,
 * builds portal capture streams for them, and hands Accessibility, microphone and URL requests to
 * the shared Linux helpers. `windows()` is the one list behind `shareable_content`,
 * `window_exists`, `running_applications`, `activate` and `answer`. It reads the compositor's
 * toplevels when `lists_windows()` is true, and otherwise AT-SPI's frames, whose ids come from
 * `accessible_window_id`. `stream_source` calls `shared_from_this`, so the desktop must be owned
 * by the `shared_ptr` that `open` returns. Two separate mutexes guard the parent window handle and
 * the AT-SPI id table.
 */
#include "platform/wayland/wayland_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "logging/log.hpp"
#include "platform/linux/accessibility.hpp"
#include "platform/linux/applications.hpp"
#include "platform/linux/atspi_reader.hpp"
#include "platform/linux/desktop_services.hpp"
#include "platform/wayland/compositor.hpp"
#include "platform/wayland/screencast_portal.hpp"
#include "platform/wayland/stream_source.hpp"

namespace quinsely::platform::wayland {
namespace {

// The picker's choice is kept per target: one per output (by its name) and
// one for windows, so no kept choice stands for another target.
constexpr const char* kTokenFilePrefix = "screencast-restore-token-";

// Any character other than a letter, a digit, '-' or '_' becomes '_'. For example, output "HDMI
// A:1" gives "screencast-restore-token-output-HDMI_A_1", and no output gives
// "screencast-restore-token-window". Two names that differ only in replaced characters share one
// file.
std::filesystem::path token_file(const std::filesystem::path& state_dir,
                                 const std::optional<Output>& output) {
    if (!output) return state_dir / (std::string(kTokenFilePrefix) + "window");
    std::string name = "output-";
    // An output with an empty name is keyed by its id instead: id 3 gives "output-3".
    for (const char c : output->name.empty() ? std::to_string(output->id) : output->name) {
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    }
    return state_dir / (kTokenFilePrefix + name);
}

// A process of this user whose program name is `app_id` (GTK and many other
// toolkits take the program name as the Wayland app id).
std::optional<std::int32_t> process_named(const std::string& app_id) {
    // With an empty app id, no process is looked up at all.
    if (app_id.empty()) return std::nullopt;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; "self" and the like are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat info {};
        // The owner of /proc/<pid> must be the current user, so other users' programs of the same
        // name never match.
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string program;
        // The kernel keeps at most 15 characters of a program name in comm, so the app id is cut
        // to match: "org.gnome.Nautilus" is compared as "org.gnome.Nauti". The first match in
        // directory order wins.
        if (std::getline(comm, program) && program == app_id.substr(0, 15)) {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

}  // namespace

bool wayland_session(const std::function<std::optional<std::string>(std::string_view)>& env) {
    // A non-empty WAYLAND_DISPLAY is enough. Otherwise XDG_SESSION_TYPE must be exactly "wayland".
    if (auto display = env("WAYLAND_DISPLAY"); display && !display->empty()) return true;
    auto type = env("XDG_SESSION_TYPE");
    return type && *type == "wayland";
}

Result<std::shared_ptr<WaylandDesktop>> WaylandDesktop::open(std::filesystem::path state_dir) {
    auto compositor = Compositor::connect();
    if (!compositor) return std::unexpected(compositor.error());
    // The constructor is private, so `make_shared` cannot reach it. Owning the desktop through a
    // `shared_ptr` from the start is what lets `stream_source` and `request_microphone_access`
    // call `shared_from_this`.
    return std::shared_ptr<WaylandDesktop>(
        new WaylandDesktop(std::move(*compositor), std::move(state_dir)));
}

WaylandDesktop::WaylandDesktop(std::unique_ptr<Compositor> compositor,
                               std::filesystem::path state_dir)
    : compositor_(std::move(compositor)),
      state_dir_(std::move(state_dir)),
      accessibility_(std::make_unique<linux_desktop::LinuxAccessibility>()) {}

WaylandDesktop::~WaylandDesktop() = default;

std::uint32_t WaylandDesktop::accessible_window_id(std::int32_t pid, const std::string& title) {
    // Ids are handed out in the order first seen, starting at 1, and are never removed, so an id
    // stays the same for the desktop's whole life. For example, (1234, "Doc") gets 1, then (1234,
    // "Notes") gets 2, and (1234, "Doc") again gets 1. Two frames of one process with the same
    // title share one id.
    std::lock_guard lock(ids_mutex_);
    const auto key = std::make_pair(pid, title);
    for (const auto& [known, id] : accessible_ids_) {
        if (known == key) return id;
    }
    const auto id = static_cast<std::uint32_t>(accessible_ids_.size() + 1);
    accessible_ids_.emplace_back(key, id);
    return id;
}

std::vector<WaylandDesktop::WindowRecord> WaylandDesktop::windows() {
    std::vector<WindowRecord> records;
    // AT-SPI's applications are read once per call and serve both branches.
    const auto accessible = atspi::Reader::shared()->applications();
    if (compositor_->lists_windows()) {
        for (auto& toplevel : compositor_->toplevels()) {
            WindowRecord record{
                toplevel.id,  std::move(toplevel.title), std::nullopt,       std::nullopt,
                std::nullopt, toplevel.activated,        !toplevel.minimized};
            if (!toplevel.app_id.empty()) record.app_id = toplevel.app_id;
            // The pid and name come from the first AT-SPI application with a frame of exactly this
            // title, so two applications showing the same title both resolve to the first one.
            for (const auto& app : accessible) {
                if (std::find(app.frame_titles.begin(), app.frame_titles.end(), record.title) !=
                    app.frame_titles.end()) {
                    record.pid = app.pid;
                    record.app_name = app.name;
                    break;
                }
            }
            // When AT-SPI knows no such title, the process is looked up by app id instead.
            if (!record.pid) record.pid = process_named(toplevel.app_id);
            records.push_back(std::move(record));
        }
        return records;
    }
    // AT-SPI knows no active window here: none is marked.
    for (const auto& app : accessible) {
        for (const auto& title : app.frame_titles) {
            records.push_back(WindowRecord{accessible_window_id(app.pid, title), title, app.pid,
                                           std::nullopt, app.name, false, true});
        }
    }
    return records;
}

// ---- screen ----

Result<ShareableContent> WaylandDesktop::shareable_content() {
    ShareableContent content;
    for (const auto& output : compositor_->outputs()) {
        content.displays.push_back(ShareableDisplay{output.id, output.width, output.height,
                                                    output.frame, false, display_name(output)});
    }
    for (auto& record : windows()) {
        ShareableWindow window{record.id, record.title, 0, Rect{}, record.on_screen, std::nullopt};
        if (record.pid || record.app_id) {
            // The app id stands in for both parts of the window class when identifying the
            // application.
            const auto identity = linux_desktop::identify_application(
                record.pid, record.app_id ? std::optional<linux_desktop::WmClass>(
                                                {*record.app_id, *record.app_id})
                                          : std::nullopt);
            ShareableApplication app{record.pid.value_or(0),
                                     record.app_name.value_or(identity.name.value_or("")),
                                     record.app_id ? record.app_id : identity.app_id};
            window.owning_application = app;
            // Each application is added once, however many of its windows are listed.
            const bool known = std::any_of(content.applications.begin(), content.applications.end(),
                                           [&](const ShareableApplication& a) { return a == app; });
            if (!known) content.applications.push_back(std::move(app));
        }
        content.windows.push_back(std::move(window));
    }
    return content;
}

bool WaylandDesktop::window_exists(std::uint32_t window_id) {
    // The whole list is rebuilt on each call. AT-SPI windows keep their ids across calls only
    // through `accessible_window_id`.
    const auto all = windows();
    return std::any_of(all.begin(), all.end(),
                       [&](const WindowRecord& r) { return r.id == window_id; });
}

Result<Image> WaylandDesktop::screenshot(const ContentFilter&, std::uint32_t, std::uint32_t) {
    // Every picture of the screen goes through the portal, which may ask the
    // user: targets go without a thumbnail rather than with a dialog each.
    return fail("This desktop gives no picture of the screen without asking the user");
}

std::unique_ptr<StreamSource> WaylandDesktop::stream_source(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
    // The presence check holds this shared pointer, so the desktop lives as long as the stream
    // source keeps the check.
    auto self = std::static_pointer_cast<WaylandDesktop>(shared_from_this());
    auto present = [self, filter] {
        if (filter.kind == ContentFilter::Kind::Window) return self->window_exists(filter.id);
        const auto outputs = self->compositor_->outputs();
        return std::any_of(outputs.begin(), outputs.end(),
                           [&](const Output& o) { return o.id == filter.id; });
    };
    PortalTarget target;
    if (filter.kind == ContentFilter::Kind::Display) {
        // An output gone by the start fails there, through `present`.
        for (const auto& output : compositor_->outputs()) {
            if (output.id == filter.id) target.output = output;
        }
        // An output the compositor no longer lists still gets a target, carrying only its id. The
        // stream then fails at its start through `present`.
        if (!target.output) target.output = Output{filter.id};
    }
    // Every window capture shares one token file; each output has its own.
    target.token_file = token_file(state_dir_, target.output);
    // GNOME's window streams draw the window into a monitor-sized picture.
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        desktop && std::string_view(desktop).find("GNOME") != std::string_view::npos) {
        // On GNOME, the window's part is also searched for in the pixels when the stream carries
        // no crop metadata.
        target.window_part = WindowPart::MetadataOrPixels;
    }
    {
        // The handle is copied under the lock because `set_parent_window` may change it from
        // another thread.
        std::lock_guard lock(parent_mutex_);
        target.parent_window = parent_window_;
    }
    return make_portal_stream_source(filter, configuration, std::move(present), std::move(target));
}

// ---- workspace ----

std::vector<RunningApplication> WaylandDesktop::running_applications() {
    std::vector<RunningApplication> apps;
    const auto records = windows();
    for (const auto& record : records) {
        // Windows whose process is unknown are left out.
        if (!record.pid) continue;
        auto known = std::find_if(apps.begin(), apps.end(), [&](const RunningApplication& a) {
            return a.pid == *record.pid;
        });
        if (known != apps.end()) {
            // Each process appears once, and it counts as active if any of its windows is active.
            known->active = known->active || record.active;
            continue;
        }
        auto identity = linux_desktop::identify_application(
            record.pid,
            record.app_id ? std::optional<linux_desktop::WmClass>({*record.app_id, *record.app_id})
                          : std::nullopt);
        apps.push_back(
            RunningApplication{*record.pid, record.app_name ? record.app_name : identity.name,
                               record.app_id ? record.app_id : identity.app_id, record.active});
    }
    return apps;
}

bool WaylandDesktop::activate(std::int32_t pid) {
    // Wayland lets no client raise another's window: the answer only tells
    // whether the application is there.
    const auto apps = running_applications();
    // True only when the pid owns a listed window, since nothing can be raised.
    return std::any_of(apps.begin(), apps.end(),
                       [&](const RunningApplication& a) { return a.pid == pid; });
}

// ---- Accessibility and script answers ----

std::expected<std::vector<std::string>, AxError> WaylandDesktop::ax_attribute_names(
    const AxElement& element) {
    return accessibility_->attribute_names(element);
}

std::expected<AxValue, AxError> WaylandDesktop::ax_attribute(const AxElement& element,
                                                             std::string_view name) {
    return accessibility_->attribute(element, name);
}

Result<std::string> WaylandDesktop::answer(const ScriptQuestion& question) {
    // Only the compositor's list marks an active window. Otherwise, and when no titled window of
    // the process is found, Accessibility answers.
    if (question.kind == ScriptQuestion::Kind::FrontWindowTitle && compositor_->lists_windows()) {
        // The compositor's active window of the process, else its first one.
        std::optional<std::string> first;
        for (const auto& record : windows()) {
            // Untitled windows are passed over, so they are never returned as a title.
            if (record.pid != question.pid || record.title.empty()) continue;
            if (record.active) return record.title;
            if (!first) first = record.title;
        }
        if (first) return *first;
    }
    return accessibility_->answer(question);
}

// ---- permissions and URLs ----

MicrophoneAuthorization WaylandDesktop::microphone_authorization() {
    return linux_desktop::microphone_status();
}

void WaylandDesktop::request_microphone_access(std::function<void(bool)> completion) {
    linux_desktop::answer_microphone_request(shared_from_this(), std::move(completion));
}

bool WaylandDesktop::screen_recording_granted() {
    // Granted at the picker: what can be known beforehand is that a portal is there.
    return screencast_offer().has_value();
}

// Permission is asked for at the portal's picker when a capture starts, so nothing is requested
// here.
void WaylandDesktop::request_screen_recording() {}

bool WaylandDesktop::accessibility_trusted(bool prompt) {
    return linux_desktop::accessibility_enabled(prompt);
}

Result<void> WaylandDesktop::open_url(const std::string& url) {
    return linux_desktop::open_with_desktop(url);
}

void WaylandDesktop::set_parent_window(std::string handle) {
    // Read under the same lock in `stream_source`, which copies the handle into each new target.
    std::lock_guard lock(parent_mutex_);
    parent_window_ = std::move(handle);
}

}  // namespace quinsely::platform::wayland
