// One meeting-scan pass on a real X desktop (AT-SPI reads included) with
// Chromium showing a heavy meeting page (about 5,000 elements) and a GTK
// meeting client open: median, 90th percentile and slowest pass after the
// first ones have warmed the caches, first with no main loop in the process,
// then from a thread while a GTK main loop runs a window of its own (as in
// the agent); then one participant read of the page, as the agent makes it.
//
//   bench_atspi_scan [passes]     (needs Xvfb, dbus-daemon, chromium; ~1 minute)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <thread>

#include "detector/accessibility/metadata.hpp"
#include "detector/accessibility/participants.hpp"
#include "detector/scanner.hpp"
#include "platform/accessibility.hpp"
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
    html += "</ul>";
    for (int row = 0; row < 1250; ++row) {
        const auto n = std::to_string(row);
        html += "<div><span>" + n + "</span> <a href=#>" + n + "</a> <em>" + n + "</em></div>";
    }
    return html;
}

struct Figures {
    double median = 0, p90 = 0, slowest = 0;
    int failed = 0;
};

Figures measure(quinsely::detector::accessibility::DesktopWindowScanner& scanner, int passes) {
    std::vector<double> took;
    Figures figures;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto found = quinsely::detector::scan(scanner).size();
        took.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (found != 2) ++figures.failed;
    }
    std::sort(took.begin(), took.end());
    figures.median = took[took.size() / 2];
    figures.p90 = took[took.size() * 9 / 10];
    figures.slowest = took.back();
    return figures;
}

void print(const char* what, int passes, const Figures& f) {
    std::printf("scan pass, %s, %d passes: median %.2f ms, p90 %.2f ms, max %.2f ms, %d failed\n",
                what, passes, f.median, f.p90, f.slowest, f.failed);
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

    quinsely::detector::accessibility::DesktopWindowScanner scanner(
        quinsely::platform::system_desktop());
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
    print("no main loop", passes, measure(scanner, passes));

    // The agent's situation: a GTK main loop with an accessible window of its
    // own on the main thread, the scans on another thread.
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quinsely");
    gtk_widget_show_all(window);
    Figures in_loop;
    std::thread scans([&] {
        in_loop = measure(scanner, passes);
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    gtk_main();
    scans.join();
    print("GTK main loop running", passes, in_loop);

    const auto start = std::chrono::steady_clock::now();
    const auto names = quinsely::detector::accessibility::extract_participants(
        chromium.pid(), quinsely::detector::ParticipantStrategy::Browser,
        quinsely::platform::Accessibility(quinsely::platform::system_desktop()));
    std::printf("participant read: %zu names in %.1f ms\n", names.size(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    return 0;
}
