/*
 * Builds what the Linux detection tests share: one accessible desktop made on first use and
 * switched to accessibility once, paths to built helper tools, a launcher for the meeting-window
 * tool, an HTML meeting page, and a recursive collector of static-text titles from an
 * accessibility tree. start_meeting_window uses both meeting_window_program and shared_desktop, so
 * it starts the child under that desktop's environment.
 */
#include "detector_linux/fixtures.hpp"

#include <gtest/gtest.h>

namespace quinsely::testing {

namespace fs = std::filesystem;
namespace atspi = platform::atspi;

AccessibleDesktop& shared_desktop() {
    // Goes at exit, after the process's AT-SPI reader (made later).
    static AccessibleDesktop desktop;
    // The lambda runs only on the first call. Later calls reuse its result, so a failed switch is
    // reported by every caller but never retried.
    static const bool ready = [] {
        desktop.adopt();
        return desktop.set_accessibility(true);
    }();
    if (!ready) ADD_FAILURE() << "cannot turn accessibility on";
    return desktop;
}

std::optional<fs::path> meeting_window_program() {
    const fs::path program = fs::path(QUINSELY_BINARY_DIR) / "tools" / "meeting-window";
    if (!fs::exists(program)) return std::nullopt;
    return program;
}

std::optional<fs::path> atspi_dump_program() {
    const fs::path program = fs::path(QUINSELY_BINARY_DIR) / "tools" / "atspi-dump";
    if (!fs::exists(program)) return std::nullopt;
    return program;
}

std::unique_ptr<ChildProcess> start_meeting_window(const std::string& title,
                                                   const std::vector<std::string>& participants,
                                                   bool accessible) {
    // The name and class arguments give the window the ("zoom", "Zoom") class pair, and the
    // participant names follow as positional arguments.
    std::vector<std::string> args{"--name", "zoom", "--class", "Zoom", "--title", title};
    args.insert(args.end(), participants.begin(), participants.end());
    Env extra;
    // NO_AT_BRIDGE=1 keeps the child off the accessibility bus; the accessible case adds nothing
    // to the environment.
    if (!accessible) extra["NO_AT_BRIDGE"] = std::string("1");
    // Precondition: tools/meeting-window must exist, because the optional path is dereferenced
    // here.
    return std::make_unique<ChildProcess>(*meeting_window_program(), args,
                                          shared_desktop().env(std::move(extra)));
}

std::string meeting_page(const std::string& title, const std::vector<std::string>& participants,
                         const MeetingPageExtras& extras) {
    std::string html =
        "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>";
    if (!extras.heading.empty()) html += "<h1>" + extras.heading + "</h1>";
    html += "<button aria-label=\"Mute\">M</button><ul>";
    for (const auto& name : participants) html += "<li>" + name + "</li>";
    html += "</ul>";
    // Filler after the names: rows of numbers, never a name.
    for (int row = 0; row < extras.filler_rows; ++row) {
        const auto n = std::to_string(row);
        // Each row is four elements that show only the row number; for example, row 2 gives the
        // texts "2", "2" and "2" and never a participant name.
        html += "<div><span>" + n + "</span> <a href=#>" + n + "</a> <em>" + n + "</em></div>";
    }
    html +=
        "<script>addEventListener('load', () => fetch('/report/loaded', {method: 'POST', "
        "body: document.title}));</script>";
    return html + "</body></html>";
}

std::vector<std::string> static_texts(const atspi::Reader& reader, const atspi::NodeRef& root,
                                      int depth) {
    std::vector<std::string> texts;
    auto text = [&](const atspi::NodeRef& node, const char* name) -> std::string {
        auto value = reader.attribute(node, name);
        if (!value) return {};
        auto* s = std::get_if<std::string>(&*value);
        return s ? *s : std::string();
    };
    // A node counts only when its AXRole is exactly AXStaticText and its AXTitle is non-empty.
    // Missing or non-string attributes read as an empty string.
    if (text(root, "AXRole") == "AXStaticText") {
        if (auto title = text(root, "AXTitle"); !title.empty()) texts.push_back(title);
    }
    // Depth bounds the recursion: depth 0 checks root alone, and the default of 30 never visits
    // nodes more than 30 levels down.
    if (depth == 0) return texts;
    auto children = reader.attribute(root, "AXChildren");
    if (!children) return texts;
    // Results are in depth-first pre-order, so a node's title comes before its descendants'
    // titles.
    for (const auto& child : std::get<std::vector<atspi::NodeRef>>(*children)) {
        auto below = static_texts(reader, child, depth - 1);
        texts.insert(texts.end(), below.begin(), below.end());
    }
    return texts;
}

}  // namespace quinsely::testing
