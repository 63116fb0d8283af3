/*
 * Runs the agent's own builder on the GTK shell, with its main window on a page served by a local
 * PageServer. Once that page reports that it listens, a MonitoringSession is started on the main
 * thread and the test's drive function runs on a separate driver thread. A watchdog thread ends
 * the application with code 99 if the loop outlives the limit. The page posts each capture event
 * back to the server, and events() collects them from there. TimedSession and the interval
 * measured after the driver's exit request time the session's stop and the whole quit.
 */
#include "support/gtk_session_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/app_config.hpp"
#include "lib/run.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace quinsely::testing {

using namespace std::chrono_literals;
using detector::MonitoringSession;

namespace {

// Listens for both capture events through the injected bridge object and posts each one with its
// name and its payload serialized again. The last POST sends typeof the bridge, which is "object"
// only when the bridge was injected.
constexpr const char* kPage = R"(<!doctype html><title>agent</title><script>
  const q = window.__QUINSELY__;
  for (const name of ["capture-detected", "capture-cleared"]) {
    q.listen(name, (event) => fetch("/report/event", { method: "POST",
      body: JSON.stringify({ event: name, payload: JSON.stringify(event.payload) }) }));
  }
  fetch("/report/listening", { method: "POST", body: typeof q });
</script>)";

// Holds the session as the application's managed state and times its end.
struct TimedSession {
    std::shared_ptr<MonitoringSession> session;
    std::chrono::milliseconds* stop_time;
    // Runs when the application drops its managed state and writes the release time through
    // stop_time, so the GtkSessionApp it points into must outlive the run.
    ~TimedSession() {
        const auto start = std::chrono::steady_clock::now();
        session.reset();
        *stop_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
};

}  // namespace

GtkSessionApp::GtkSessionApp(MonitoringSession::Options options) : options_(std::move(options)) {
    // The page is registered before any run, so the window's first load finds it.
    server_.page("/agent.html", kPage);
}

GtkSessionApp::~GtkSessionApp() = default;

bool GtkSessionApp::run(const std::function<void(shell::AppHandle)>& drive,
                        std::chrono::seconds limit) {
    const auto config = config::load_app_config();
    auto builder = make_builder(config);
    const std::string url = server_.origin() + "/agent.html";
    // The setup hook opens the single main window at the page's URL, and a failed window creation
    // is passed back as the hook's error.
    builder.setup([url](shell::AppHandle& app) -> Result<void> {
        shell::WindowConfig main;
        main.label = "main";
        main.url = url;
        main.title = kWindowTitle;
        if (auto made = app.create_window(main); !made) return std::unexpected(made.error());
        return {};
    });
    auto built = std::move(builder).build(
        std::make_shared<shell::gtk::GtkShell>(std::vector<std::string>{"quinsely-desktop"}),
        config);
    if (!built) {
        ADD_FAILURE() << "build failed: " << built.error().text();
        return false;
    }
    shell::App app = std::move(*built);

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool listening = false;
    std::chrono::steady_clock::time_point quit_at;
    std::thread driver;
    // Waits until run has returned and done is set. If limit passes first, it asks the application
    // to exit with 99, which makes run return false.
    std::thread watchdog([&, handle = app.handle()] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; })) handle.exit(99);
    });
    const auto outcome = app.run([&](shell::AppHandle& handle, shell::RunEvent& event) {
        // Only the Ready event starts the driver thread; every other run event is ignored.
        if (event.kind() != shell::RunEvent::Kind::Ready) return;
        driver = std::thread([&, handle]() mutable {
            // Blocks up to 60 seconds for the page's listening report, where "object" means the
            // bridge was present.
            listening = server_.wait_report("listening", 60s) == "object";
            if (listening) {
                // Started here, on the main thread, once the page hears its events.
                std::promise<void> started;
                handle.run_on_main([&] {
                    handle.manage(std::make_shared<TimedSession>(
                        MonitoringSession::start(handle, options_), &session_stop_time_));
                    started.set_value();
                });
                // The driver waits for the promise, so drive never starts before the session is
                // managed by the application.
                started.get_future().wait();
                drive(handle);
            }
            quit_at = std::chrono::steady_clock::now();
            handle.exit(0);
        });
    });
    // This spans from the driver's exit request until run returns, which includes the teardown of
    // managed state.
    quit_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quit_at);
    {
        // Setting done under the mutex before notifying means the watchdog cannot miss the wakeup
        // and exit a finished run.
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    // driver is joinable only if a Ready event arrived.
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(listening) << "the agent's page never listened";
    // Success needs both the page's listening report and exit code 0, so a watchdog exit with 99
    // fails here.
    return listening && outcome.exit_code == 0;
}

std::vector<PageEvent> GtkSessionApp::events() {
    // Parses every report the server can hand over with a zero wait and appends it to events_, so
    // each call returns earlier events as well.
    while (auto report = server_.wait_report("event", 0ms)) {
        const auto body = nlohmann::json::parse(*report);
        events_.push_back({body["event"], body["payload"]});
    }
    return events_;
}

}  // namespace quinsely::testing
