// The agent's capture commands on a desktop of the test's choice, against the
// loopback live service, on the headless shell: the page's own way to a
// capture, without a browser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop.hpp"
#include "shell/headless.hpp"
#include "support/live_service.hpp"

namespace quinsely::testing {

// Invokes a command with JSON arguments and waits for its reply.
using InvokeCommand = std::function<shell::Reply(const std::string&, const nlohmann::json&)>;

// Runs the commands on `desktop` against `service`, with the service's token
// set, while `drive` runs. A reply that takes longer than `reply_within`
// fails the test; the whole run ends after `run_within`.
void run_capture_agent(
    const std::shared_ptr<platform::Desktop>& desktop, LiveService& service,
    const std::function<void(shell::HeadlessShell&, const InvokeCommand&)>& drive,
    std::chrono::seconds reply_within = std::chrono::seconds(120),
    std::chrono::seconds run_within = std::chrono::seconds(300));

}  // namespace quinsely::testing
