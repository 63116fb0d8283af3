// Start-up cost of the agent's window against a bare WebKitGTK window on the
// same local page: median time from process start to the page's "load" event
// (reported by the page to a local server) and the peak resident memory of
// the process itself (the web engine's own processes are not counted).
//
//   bench_gtk_startup [runs]          (needs Xvfb, dbus-daemon; ~1 minute)
//   bench_gtk_startup --bare <url>    (the bare window, started by the bench)
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/page_server.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"

extern char** environ;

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

// Starts `args` with `env` on top of ours, waits for the page's report, ends
// the process with SIGTERM and reads its peak RSS.
std::optional<Sample> measure(quinsely::testing::PageServer& server, const std::string& report,
                              std::vector<std::string> args, const Env& env) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        if (!env.contains(text.substr(0, text.find('=')))) env_strings.push_back(text);
    }
    for (const auto& [name, value] : env) {
        if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return {};
    posix_spawn_file_actions_destroy(&actions);

    auto body = server.wait_report(report, 60s);
    auto arrived = server.first_arrival(report);
    std::this_thread::sleep_for(1s);  // let the first paint settle before ending it
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!body || !arrived) return {};
    return Sample{std::chrono::duration<double, std::milli>(*arrived - start).count(),
                  usage.ru_maxrss};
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
