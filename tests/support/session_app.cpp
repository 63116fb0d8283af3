/*
 * Builds the agent on a headless shell whose setup opens the main window at the configured
 * frontend URL and starts a monitoring session with the test's options; tests then read emitted
 * capture events and the detected meeting back through that shell. LiveResource keeps a test-set
 * resource behind a mutex and hands the session a query that reads it. sender_to yields a sender
 * that builds a fresh API client aimed at a loopback service for each live event.
 */
#include "support/session_app.hpp"

#include <stdexcept>

#include "api/resource_api_client.hpp"
#include "config/app_config.hpp"
#include "lib/run.hpp"

namespace quinsely::testing {

using detector::MonitoringSession;
using nlohmann::json;

SessionApp::SessionApp(MonitoringSession::Options options) {
    const auto config = config::load_app_config();
    auto builder = make_builder(config);
    builder.setup([options](shell::AppHandle& app) -> Result<void> {
        shell::WindowConfig main;
        main.label = "main";
        main.url = *app.config().frontend_url;
        // A window that cannot be made ends the setup with its error, and the session is then not
        // started.
        if (auto made = app.create_window(main); !made) return std::unexpected(made.error());
        app.manage(MonitoringSession::start(app, options));
        return {};
    });
    auto built = std::move(builder).build(shell, config);
    // A failed build throws, so a constructed SessionApp always holds an app.
    if (!built) throw std::runtime_error(built.error().text());
    app = std::make_unique<shell::App>(std::move(*built));
}

std::vector<shell::HeadlessShell::EmittedEvent> SessionApp::capture_events() const {
    // Posting an empty task and waiting for it lets everything emitted before it pass through the
    // loop first.
    shell->run_in_loop([] {}).get();
    std::vector<shell::HeadlessShell::EmittedEvent> events;
    for (auto& event : shell->emitted()) {
        if (event.event.starts_with("capture-")) events.push_back(event);
    }
    return events;
}

std::string SessionApp::detected_meeting() const {
    return shell->invoke("detected_meeting").get().json_text();
}

void LiveResource::set(std::optional<std::string> resource) {
    std::lock_guard lock(mutex_);
    resource_ = std::move(resource);
}

detector::LiveResourceQuery LiveResource::query() {
    // The query captures this, so the LiveResource must outlive whatever calls the query.
    return [this](const shell::AppHandle&) {
        std::lock_guard lock(mutex_);
        return resource_;
    };
}

detector::LiveEventSender sender_to(const LiveService& service) {
    return [base = service.base_url()](const std::string& token, const std::string& resource,
                                       const json& body) {
        api::ClientSettings settings;
        settings.base_url = base;
        api::ResourceApiClient(token, resource, std::move(settings)).spawn_live_event(body);
    };
}

std::vector<std::string> participants_of(const ReceivedCall& call) {
    // Throws when the body is not JSON or has no list of strings under participants.
    return json::parse(call.body)["participants"].get<std::vector<std::string>>();
}

}  // namespace quinsely::testing
