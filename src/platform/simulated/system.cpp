// The simulated desktop's workspace, permissions, URL opener and script
// answers: the model's records, the requests kept for tests to look at, and
// AppleScript run through the "osascript" program on PATH.
#include "media_engine/error.hpp"
#include "platform/osascript.hpp"
#include "platform/simulated/simulated_desktop.hpp"

#include <algorithm>

namespace quinsely::platform {
namespace {

// Copies the pid, name, bundle id and active flag of one model app into the record that
// running_applications hands out.
RunningApplication describe(const App& app) {
    return RunningApplication{app.pid, app.name, app.bundle_id, app.active};
}

}  // namespace

// Reads a single snapshot, so the list comes from one model state and keeps the model's order of
// apps.
std::vector<RunningApplication> SimulatedDesktop::running_applications() {
    const auto snapshot = this->snapshot();
    std::vector<RunningApplication> apps;
    for (const auto& app : snapshot->model().apps) apps.push_back(describe(app));
    return apps;
}

bool SimulatedDesktop::activate(std::int32_t pid) {
    bool found = false;
    // The lookup and the change run inside one update, so the pid cannot disappear between them.
    // An unknown pid changes nothing and returns false. Otherwise every app with that pid becomes
    // active and every other app inactive.
    update([&](DesktopModel& model) {
        found = std::any_of(model.apps.begin(), model.apps.end(),
                            [&](const App& app) { return app.pid == pid; });
        if (!found) return;
        for (auto& app : model.apps) app.active = app.pid == pid;
    });
    return found;
}

Result<std::string> SimulatedDesktop::answer(const ScriptQuestion& question) {
    // Only the question's AppleScript text is used; the osascript result or failure is returned
    // unchanged.
    return run_osascript(question.applescript);
}

MicrophoneAuthorization SimulatedDesktop::microphone_authorization() {
    return snapshot()->model().permissions.microphone;
}

void SimulatedDesktop::request_microphone_access(std::function<void(bool)> completion) {
    request_microphone(std::move(completion));
}

bool SimulatedDesktop::screen_recording_granted() {
    return snapshot()->model().permissions.screen_recording;
}

void SimulatedDesktop::request_screen_recording() {
    record_permission_request(PermissionRequest::ScreenRecording);
}

bool SimulatedDesktop::accessibility_trusted(bool prompt) {
    // With prompt set, the request is recorded first and the flag is read afterwards. The answer
    // is therefore the model's value at that moment, not the outcome of the prompt.
    if (prompt) record_permission_request(PermissionRequest::AccessibilityPrompt);
    return snapshot()->model().permissions.accessibility;
}

Result<void> SimulatedDesktop::open_url(const std::string& url) {
    // A configured opener OS error makes every open fail with that error's text, and the URL is
    // not recorded. Without one, the URL is recorded and success is returned.
    if (const auto code = snapshot()->model().opener_os_error) {
        return fail(media_engine::os_error_text(*code));
    }
    record_opened_url(url);
    return {};
}

}  // namespace quinsely::platform
