#include "detector/accessibility/metadata.hpp"

#include <utility>

#include "detector/accessibility/ax.hpp"
#include "detector/browsers.hpp"
#include "logging/log.hpp"
#include "platform/workspace.hpp"
#include "text/utf8.hpp"
#include "util/lowercase.hpp"
#include "util/unicode_text.hpp"

namespace quinsely::detector::accessibility {
namespace {

// The log target keeps the name the log's readers filter on (the agent's first platform).
constexpr std::string_view kTarget = "quinsely_desktop::detector::macos::metadata";

struct WindowTitle {
    std::string title;
    bool front = false;  // the application's front window
};

struct AxWindows {
    // The non-empty titles of the application's live windows, in window order
    // (the front window first).
    std::vector<WindowTitle> titles;
    std::optional<platform::AxElement> front;  // the front window, when live
};

AxWindows accessibility_windows(const platform::Accessibility& ax, std::int32_t pid) {
    AxWindows windows;
    bool first = true;
    for (auto& window : ax::elements(ax, ax.application(pid), "AXWindows")) {
        const bool front = std::exchange(first, false);
        if (!ax::is_live(ax, window)) continue;
        auto title = ax::string(ax, window, "AXTitle");
        if (title && !title->empty()) windows.titles.push_back({std::move(*title), front});
        if (front) windows.front = std::move(window);
    }
    return windows;
}

// A browser's address counts only when it looks like a web address; an
// address-bar text without scheme or an error text does not.
std::optional<std::string> as_page_address(std::optional<std::string> text) {
    if (!text || text->size() <= 3 || !text->starts_with("http")) return std::nullopt;
    return text;
}

// The front window's page address as that window gives it ("AXDocument"), so
// title and address come from one window; none when the desktop has no such
// attribute (the front-tab script answers then).
std::optional<std::optional<std::string>> window_page_address(const platform::Accessibility& ax,
                                                              const platform::AxElement& window) {
    auto read = ax.attribute(window, "AXDocument");
    if (!read) {
        if (read.error() == platform::AxError::AttributeUnsupported) return std::nullopt;
        return std::optional<std::string>();  // the window went: no address for its title
    }
    const auto* text = std::get_if<std::string>(&*read);
    if (!text) return std::optional<std::string>();
    return as_page_address(text::utf8_lossy(*text));
}

// A URL script's answer counts only when it looks like a web address; an
// address-bar text without scheme or an error text does not.
std::optional<std::string> front_tab_url(platform::Desktop& desktop, std::int32_t pid,
                                         const std::string& app_name,
                                         const std::optional<std::string>& bundle_id) {
    auto script = url_script_for(app_name, bundle_id);
    if (!script) return std::nullopt;
    auto output = ask(desktop, {platform::ScriptQuestion::Kind::FrontTabUrl, pid, app_name,
                                bundle_id, std::move(*script)});
    return as_page_address(std::move(output));
}

}  // namespace

std::string applescript_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string front_window_script(std::string_view app_name) {
    const std::string name = applescript_quoted(app_name);
    return "\n"
           "      tell application \"System Events\"\n"
           "        if not (exists process \"" +
           name +
           "\") then return \"\"\n"
           "        tell process \"" +
           name +
           "\"\n"
           "          try\n"
           "            return name of front window\n"
           "          on error\n"
           "            return \"\"\n"
           "          end try\n"
           "        end tell\n"
           "      end tell\n"
           "    ";
}

std::string bundle_url_script(std::string_view bundle_id) {
    return "tell application id \"" + applescript_quoted(bundle_id) +
           "\" to if (count of windows) > 0 then return URL of active tab of front window";
}

std::optional<std::string> url_script_for(std::string_view app_name,
                                          const std::optional<std::string>& bundle_id) {
    const std::string lowered = util::to_lowercase(app_name);
    if (lowered.find("safari") != std::string::npos) return std::string(kSafariUrlScript);
    if (lowered.find("firefox") != std::string::npos) return std::string(kFirefoxUrlScript);
    if (bundle_id) return bundle_url_script(*bundle_id);
    return std::nullopt;
}

std::optional<std::string> ask(platform::Desktop& desktop,
                               const platform::ScriptQuestion& question) {
    auto output = desktop.answer(question);
    if (!output) return std::nullopt;
    return std::string(util::trim_whitespace(text::utf8_lossy(*output)));
}

DesktopWindowScanner::DesktopWindowScanner(std::shared_ptr<platform::Desktop> desktop)
    : desktop_(std::move(desktop)) {}

std::vector<RunningApp> DesktopWindowScanner::running_apps() {
    std::vector<RunningApp> apps;
    for (auto& app : platform::Workspace(desktop_).running_applications()) {
        if (!app.bundle_id || app.pid < 1) continue;
        apps.push_back(
            RunningApp{app.name.value_or(std::string()), std::move(app.bundle_id), app.pid});
    }
    return apps;
}

std::vector<WindowInfo> DesktopWindowScanner::app_windows(const RunningApp& app) {
    return scan_app_windows(app.pid, app.name, app.bundle_id);
}

std::vector<WindowInfo> DesktopWindowScanner::scan_app_windows(
    std::int32_t pid, const std::string& app_name,
    const std::optional<std::string>& bundle_id) const {
    const platform::Accessibility ax(desktop_);
    auto read = ax::catch_panic([&] { return accessibility_windows(ax, pid); });
    if (!read) {
        QLOG_WARN(kTarget, "AX window enumeration panicked (stale ref, pid {}), skipping", pid);
        read.emplace();
    }
    auto* titles = &read->titles;
    if (titles->empty()) {
        QLOG_DEBUG(kTarget, "AX titles unavailable for {} (pid {}), falling back to AppleScript",
                   app_name, pid);
        auto title = ask(*desktop_, {platform::ScriptQuestion::Kind::FrontWindowTitle, pid,
                                     app_name, bundle_id, front_window_script(app_name)});
        if (title && !title->empty()) titles->push_back({std::move(*title), true});
    }

    // The front tab belongs to the front window only: another window's title
    // never goes out with its URL. Read from the very window whose title the
    // front title is where the desktop can; else by the front-tab script.
    std::optional<std::string> url;
    if (is_browser_app(app_name)) {
        // None: the window tells no page (the front-tab script answers then).
        std::optional<std::optional<std::string>> from_window;
        if (read->front && !read->titles.empty() && read->titles.front().front) {
            auto address = ax::catch_panic([&] { return window_page_address(ax, *read->front); });
            if (!address) {
                from_window.emplace();  // a read that failed gives no address
            } else if (*address) {
                from_window.emplace(std::move(**address));
            }
        }
        if (from_window) {
            url = std::move(*from_window);
        } else {
            url = front_tab_url(*desktop_, pid, app_name, bundle_id);
        }
    }

    std::vector<WindowInfo> windows;
    windows.reserve(titles->size());
    for (auto& [title, front] : *titles) {
        windows.push_back(
            WindowInfo{app_name, std::move(title), pid, bundle_id, front ? url : std::nullopt});
    }
    return windows;
}

}  // namespace quinsely::detector::accessibility
