// The agent as users run it, for tests of meeting detection: its builder on
// the GTK shell with the main loop running on the calling thread, the main
// window showing a page that reports every "capture-…" event it receives to a
// local server, and a monitoring session with the test's options, started
// once that page listens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detector/session.hpp"
#include "shell/app.hpp"
#include "support/page_server.hpp"

namespace quinsely::testing {

struct PageEvent {
    std::string event;
    std::string payload_json;
};

class GtkSessionApp {
  public:
    explicit GtkSessionApp(detector::MonitoringSession::Options options);
    ~GtkSessionApp();
    GtkSessionApp(const GtkSessionApp&) = delete;
    GtkSessionApp& operator=(const GtkSessionApp&) = delete;

    // Runs the loop until `drive` (on another thread, once the page listens
    // and the session runs) has returned and the application has quit; false
    // when the page never loaded or the run hit `limit`.
    bool run(const std::function<void(shell::AppHandle)>& drive,
             std::chrono::seconds limit = std::chrono::seconds(300));

    // The events the page received so far, in order.
    std::vector<PageEvent> events();
    // How long the quit after `drive` took, until the loop and every managed
    // state (the session's threads included) were gone.
    std::chrono::milliseconds quit_time() const { return quit_time_; }
    // How long the monitoring session took to stop once the application let
    // it go (its threads joined, the reads they waited on given up).
    std::chrono::milliseconds session_stop_time() const { return session_stop_time_; }

    static constexpr const char* kWindowTitle = "Quinsely";

  private:
    detector::MonitoringSession::Options options_;
    PageServer server_;
    std::vector<PageEvent> events_;
    std::chrono::milliseconds quit_time_{0};
    std::chrono::milliseconds session_stop_time_{0};
};

}  // namespace quinsely::testing
