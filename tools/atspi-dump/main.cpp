// Prints what the agent reads over AT-SPI: the applications with their pids
// and window titles, and for `atspi-dump PID` that process's element tree in
// the AX vocabulary and its front-tab URL.
//
// `atspi-dump --window-names PID ROUNDS` acts as an outside screen reader
// would: it reads the process's window titles ROUNDS times and prints one line
// per round, "<milliseconds> <title>|<title>…".
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/atspi_reader.hpp"

namespace atspi = quinsely::platform::atspi;

namespace {

std::string text(const atspi::Reader& reader, const atspi::NodeRef& node, const char* name) {
    auto value = reader.attribute(node, name);
    if (!value) return {};
    if (const auto* s = std::get_if<std::string>(&*value)) return *s;
    return {};
}

void dump(const atspi::Reader& reader, const atspi::NodeRef& node, int depth) {
    if (depth > 40) return;
    fmt::print("{:{}}{} title={:?} description={:?} value={:?}\n", "", depth * 2,
               text(reader, node, "AXRole"), text(reader, node, "AXTitle"),
               text(reader, node, "AXDescription"), text(reader, node, "AXValue"));
    auto children = reader.attribute(node, "AXChildren");
    if (!children) return;
    for (const auto& child : std::get<std::vector<atspi::NodeRef>>(*children)) {
        dump(reader, child, depth + 1);
    }
}

int window_names(const atspi::Reader& reader, int pid, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::string titles;
        if (auto application = reader.application(pid)) {
            if (auto windows = reader.attribute(*application, "AXWindows")) {
                for (const auto& window : std::get<std::vector<atspi::NodeRef>>(*windows)) {
                    if (!titles.empty()) titles += '|';
                    titles += text(reader, window, "AXTitle");
                }
            }
        }
        const auto took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        fmt::print("{:.2f} {}\n", took.count(), titles);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto reader = atspi::Reader::shared();
    if (argc == 4 && std::string_view(argv[1]) == "--window-names") {
        return window_names(*reader, std::atoi(argv[2]), std::atoi(argv[3]));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto apps = reader->applications();
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    for (const auto& app : apps) {
        fmt::print("{} {:?}", app.pid, app.name);
        for (const auto& title : app.frame_titles) fmt::print(" [{:?}]", title);
        fmt::print("\n");
    }
    fmt::print("listing took {:.1f} ms\n", took.count());
    if (argc < 2) return 0;
    const int pid = std::atoi(argv[1]);
    if (auto application = reader->application(pid)) dump(*reader, *application, 0);
    fmt::print("front tab: {}\n", reader->front_tab_url(pid).value_or("(none)"));
    return 0;
}
