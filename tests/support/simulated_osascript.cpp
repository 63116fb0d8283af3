/*
 * Answers the agent's AppleScript by spotting fixed phrases in the script text rather than running
 * it. System Events scripts need the simulated accessibility permission, and then the
 * front-window-title and toolbar-URL forms name a process. The browser forms address an
 * application by name or by bundle identifier. Each form resolves an app of the desktop model and
 * replies from its fields or its windows. Answers mimic osascript: exit status 0 with the result
 * and a line break on standard output, or 1 with the message on standard error.
 */
#include "support/simulated_osascript.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quinsely::testing {
namespace {

using platform::App;
using platform::DesktopModel;

// The text of the AppleScript string that starts right after `opening`.
std::optional<std::string> quoted_after(std::string_view script, std::string_view opening) {
    // Only the first occurrence of the opening is read.
    const auto at = script.find(opening);
    if (at == std::string_view::npos) return std::nullopt;
    std::string text;
    for (auto i = at + opening.size(); i < script.size(); ++i) {
        const char c = script[i];
        if (c == '"') return text;
        if (c == '\\' && i + 1 < script.size()) {
            // A backslash keeps the next character whatever it is, so an escaped quote does not
            // end the string.
            text += script[++i];
        } else {
            text += c;
        }
    }
    // A string with no closing quote gives no text, the same as a missing opening.
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

template <class Match>
const App* find_app(const DesktopModel& desktop, Match match) {
    for (const auto& app : desktop.apps) {
        // The first matching app in the model's order wins.
        if (match(app)) return &app;
    }
    return nullptr;
}

const App* app_named(const DesktopModel& desktop, const std::string& name, bool any_case) {
    return find_app(desktop, [&](const App& app) {
        // Apps without a name never match.
        return app.name && (any_case ? lower(*app.name) == lower(name) : *app.name == name);
    });
}

std::vector<const platform::Window*> windows_of(const DesktopModel& desktop, const App& app) {
    std::vector<const platform::Window*> windows;
    for (const auto& window : desktop.windows) {
        // Windows belong to an app by process id and keep the model's window order.
        if (window.owner_pid == app.pid) windows.push_back(&window);
    }
    return windows;
}

ScriptAnswer result(const std::string& value) {
    return {0, value + "\n", {}};
}
ScriptAnswer failure(std::string message) {
    return {1, {}, std::move(message) + "\n"};
}

// "tell application … to if (count of windows) > 0 then return URL …"
ScriptAnswer front_tab_url(const DesktopModel& desktop, const App* app) {
    if (!app) return failure("execution error: the application is not running (-600)");
    // A running app with no windows answers status 0 with no output at all, not even the line
    // break.
    if (windows_of(desktop, *app).empty()) return {0, {}, {}};
    // A front tab without a URL answers with the text missing value.
    return result(app->front_tab_url.value_or("missing value"));
}

}  // namespace

ScriptAnswer answer_osascript(const DesktopModel& desktop, std::string_view script) {
    const bool system_events = contains(script, "tell application \"System Events\"");
    // The permission check comes before any parsing, so without it every System Events script
    // fails alike.
    if (system_events && !desktop.permissions.accessibility) {
        return failure(
            "execution error: System Events got an error: osascript is not allowed "
            "assistive access. (-1719)");
    }
    if (system_events && contains(script, "name of front window")) {
        const auto name = quoted_after(script, "tell process \"");
        if (!name) return failure("syntax error: expected a process name");
        // The title form matches the process name exactly, and an unknown process answers an empty
        // title rather than an error.
        const App* app = app_named(desktop, *name, false);
        if (!app) return result("");
        // The app's own front window title wins; otherwise the first of its windows in the model
        // is used, and an untitled one answers empty.
        if (app->front_window_title) return result(*app->front_window_title);
        const auto windows = windows_of(desktop, *app);
        if (windows.empty() || !windows.front()->title) return result("");
        return result(*windows.front()->title);
    }
    if (system_events && contains(script, "text field 1 of toolbar 1 of front window")) {
        const auto name = quoted_after(script, "tell process \"");
        if (!name) return failure("syntax error: expected a process name");
        // The toolbar form matches the process name in any case and fails for an unknown process.
        const App* app = app_named(desktop, *name, true);
        if (!app) return failure("execution error: the process does not exist (-1728)");
        return front_tab_url(desktop, app);
    }
    // This form needs no System Events, and an application not found gives the not-running error.
    if (contains(script, "URL of current tab of front window")) {
        const auto name = quoted_after(script, "tell application \"");
        if (!name) return failure("syntax error: expected an application name");
        return front_tab_url(desktop, app_named(desktop, *name, false));
    }
    if (contains(script, "URL of active tab of front window")) {
        const auto bundle = quoted_after(script, "tell application id \"");
        if (!bundle) return failure("syntax error: expected a bundle identifier");
        // Bundle identifiers are compared exactly.
        return front_tab_url(
            desktop, find_app(desktop, [&](const App& app) { return app.bundle_id == *bundle; }));
    }
    // Any other script fails, so an unrecognised script shows up as an error rather than an empty
    // answer.
    return failure("execution error: the simulated desktop does not answer this script");
}

}  // namespace quinsely::testing
