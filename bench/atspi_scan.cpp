// One meeting-scan pass on a real X desktop (AT-SPI reads included) with
// Chromium showing a meeting page and a GTK meeting client open: median, 90th
// percentile and slowest pass after the first ones have warmed the caches.
//
//   bench_atspi_scan [passes]     (needs Xvfb, dbus-daemon, chromium; ~1 minute)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detector/macos/metadata.hpp"
#include "detector/scanner.hpp"
#include "platform/desktop.hpp"
#include "support/accessible_desktop.hpp"
#include "support/chromium.hpp"
#include "support/page_server.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace testing = quinsely::testing;

std::string page(const std::vector<std::string>& names) {
    std::string html =
        "<!doctype html><title>Weekly sync</title><button aria-label=Mute>M</button><ul>";
    for (const auto& name : names) html += "<li>" + name + "</li>";
    return html + "</ul>";
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // Outlives the process's desktop connection, which goes at exit.
    static testing::AccessibleDesktop desktop;
    desktop.adopt();
    if (!desktop.set_accessibility(true)) {
        std::fprintf(stderr, "cannot turn accessibility on\n");
        return 1;
    }
    testing::SelfSignedCertificate certificate("meet.google.com");
    testing::PageServer server(certificate);
    server.page("/abc-defg-hij", page({"Ada Lovelace", "Grace Hopper", "Alan Turing"}));
    testing::Chromium chromium(desktop, "https://meet.google.com/abc-defg-hij",
                               "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port()));
    testing::ChildProcess client(
        fs::path(QUINSELY_BINARY_DIR) / "tools" / "meeting-window",
        {"--name", "zoom", "--class", "Zoom", "--title", "Zoom Meeting", "Jane Doe", "John Smith"},
        desktop.env());

    quinsely::detector::macos::MacosWindowScanner scanner(quinsely::platform::system_desktop());
    std::size_t found = 0;
    if (!testing::wait_until(
            [&] {
                found = quinsely::detector::scan(scanner).size();
                return found == 2;
            },
            120s, 200ms)) {
        std::fprintf(stderr, "the two meetings were not found (found %zu)\n", found);
        return 1;
    }
    std::vector<double> took;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        found = quinsely::detector::scan(scanner).size();
        took.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (found != 2) std::fprintf(stderr, "pass %d found %zu meetings\n", i, found);
    }
    std::sort(took.begin(), took.end());
    std::printf("scan pass over %d passes: median %.2f ms, p90 %.2f ms, max %.2f ms\n", passes,
                took[took.size() / 2], took[took.size() * 9 / 10], took.back());
    return 0;
}
