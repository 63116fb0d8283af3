// Start-up cost of the agent's window against a bare WebKitGTK window on the
// same local page: median time from process start to the page's "load" event
// (reported by the page to a local server) and the peak resident memory of
// the process itself a second after that (the web engine's own processes are
// not counted).
//
//   bench_gtk_startup [runs]          (needs Xvfb, dbus-daemon; ~1 minute)
//   bench_gtk_startup --bare <url>    (the bare window, started by the bench)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/page_server.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using quinsely::testing::Env;

int run_bare_window(const char* url) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return 0;
}

struct Sample {
    double load_ms = 0;
    long peak_rss_kb = 0;
};

// The process's peak resident set so far ("VmHWM"), in KiB.
long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Starts `args` with `env`, waits for the page's report, reads the peak RSS a
// second later and ends the process.
std::optional<Sample> measure(quinsely::testing::PageServer& server, const std::string& report,
                              const std::vector<std::string>& args, const Env& env) {
    const auto start = std::chrono::steady_clock::now();
    quinsely::testing::ChildProcess child(args.front(), {args.begin() + 1, args.end()}, env);
    auto body = server.wait_report(report, 60s);
    auto arrived = server.first_arrival(report);
    std::this_thread::sleep_for(1s);  // the first paint settles
    const long peak = peak_rss_kb(child.pid());
    child.send(SIGTERM);
    child.wait(15s);
    if (!body || !arrived) return {};
    return Sample{std::chrono::duration<double, std::milli>(*arrived - start).count(), peak};
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return run_bare_window(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    quinsely::testing::PageServer server;
    server.page("/bench.html", R"(<!doctype html><title>bench</title><body><h1>Bench</h1><script>
      addEventListener("load", () =>
        fetch("/report/" + new URLSearchParams(location.search).get("run"), { method: "POST" }));
    </script>)");
    quinsely::testing::PrivateDesktop desktop;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    std::vector<Sample> agent, bare;
    for (int run = 0; run < runs; ++run) {
        const std::string agent_run = "agent" + std::to_string(run);
        const std::string bare_run = "bare" + std::to_string(run);
        const auto url = [&](const std::string& name) {
            return server.origin() + "/bench.html?run=" + name;
        };
        if (auto s = measure(server, agent_run, {quinsely::testing::agent_executable().string()},
                             desktop.env({{"QUINSELY_URL", url(agent_run)}}))) {
            agent.push_back(*s);
        }
        if (auto s = measure(server, bare_run, {self, "--bare", url(bare_run)}, desktop.env())) {
            bare.push_back(*s);
        }
    }
    if (agent.empty() || bare.empty()) {
        std::fprintf(stderr, "no measurement succeeded\n");
        return 1;
    }
    const auto report = [](const char* name, const std::vector<Sample>& samples) {
        std::vector<double> load;
        std::vector<long> rss;
        for (const auto& s : samples) {
            load.push_back(s.load_ms);
            rss.push_back(s.peak_rss_kb);
        }
        std::printf(
            "%-22s runs %zu  median load %.0f ms (min %.0f, max %.0f)  median peak RSS %.1f MiB\n",
            name, samples.size(), median(load), *std::min_element(load.begin(), load.end()),
            *std::max_element(load.begin(), load.end()), median(rss) / 1024.0);
    };
    report("agent (GtkShell)", agent);
    report("bare WebKitGTK window", bare);
    return 0;
}
