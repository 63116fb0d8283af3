// The agent with a monitoring session, for tests of meeting detection: the
// agent's builder on the headless shell with a setup that opens the main
// window and starts the session with the test's options, a live capture's
// resource the test sets, and live events sent to a loopback service.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detector/session.hpp"
#include "shell/headless.hpp"
#include "support/live_service.hpp"

namespace quinsely::testing {

struct SessionApp {
    explicit SessionApp(detector::MonitoringSession::Options options);

    // Events reach the pages through the loop: what was emitted so far, once
    // the loop has carried it.
    std::vector<shell::HeadlessShell::EmittedEvent> capture_events() const;
    std::string detected_meeting() const;

    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    std::unique_ptr<shell::App> app;
};

// The live capture's resource as the test sets it.
class LiveResource {
  public:
    void set(std::optional<std::string> resource);
    detector::LiveResourceQuery query();

  private:
    std::mutex mutex_;
    std::optional<std::string> resource_;
};

detector::LiveEventSender sender_to(const LiveService& service);

std::vector<std::string> participants_of(const ReceivedCall& call);

}  // namespace quinsely::testing
