// The meeting-platform registry document: the platforms the agent knows, with
// the web hosts of their browser clients and their native applications.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quinsely::detector {

struct HostDef {
    // Searched in the URL path; absent means every path on the host counts.
    std::optional<std::string> path_pattern;
};

struct DesktopDef {
    std::vector<std::string> bundle_ids;  // macOS
    // Linux: the application ids (desktop file, Flatpak) and WM_CLASS values
    // of the platform's Linux clients.
    std::vector<std::string> linux_ids;
    std::vector<std::string> title_patterns;
    // Every window of the application counts as a meeting, whatever its title.
    bool always_in_call_when_focused = false;
};

struct AppDefinition {
    std::string id;
    std::string name;
    // In document order; a host named twice keeps its last entry.
    std::vector<std::pair<std::string, HostDef>> hosts;
    std::optional<DesktopDef> desktop;
};

// The registry compiled into the program.
std::string_view embedded_registry_document();

// Reads the "platforms" of a registry document, in order. Keys the agent does
// not read are ignored; a read key given twice in one object, a missing "id",
// "name" or "platforms", or a value of the wrong type is an error.
std::expected<std::vector<AppDefinition>, std::string> parse_registry(std::string_view document);

// The document's "linuxBrowserIds": Linux application ids and WM_CLASS values
// of web browsers (empty when absent).
std::expected<std::vector<std::string>, std::string> parse_linux_browser_ids(
    std::string_view document);

}  // namespace quinsely::detector
