/*
 * Reads the three privacy permissions through a `platform::Permissions`, asks the system for them,
 * and turns the results into JSON for the page. `status` builds a fixed triple of records, and
 * `readiness` picks from it by capture mode and prompts only for the permission that blocks. `fix`
 * prompts first and then re-reads the microphone state to decide whether to open the privacy page
 * as well. No state is kept between calls, so each call reads the system again.
 */
#include "permissions/permissions.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "logging/log.hpp"
#include "util/json.hpp"

namespace quinsely::permissions {
namespace {

// The log target keeps the name the log's readers filter on (the agent's first platform).
constexpr const char* kTarget = "quinsely_desktop::permissions::macos";

using platform::MicrophoneAuthorization;

// Every enumerator returns here, so the throw is reached only by a `Permission` value outside the
// enum, such as one cast from an integer.
std::string_view privacy_anchor(Permission permission) {
    switch (permission) {
        case Permission::Microphone:
            return "Privacy_Microphone";
        case Permission::Screen:
            return "Privacy_ScreenCapture";
        case Permission::Accessibility:
            return "Privacy_Accessibility";
    }
    throw std::logic_error("unknown permission");
}

// Linear search where the first matching record wins, and a permission missing from the span
// counts as not granted.
bool is_granted(std::span<const GrantStatus> statuses, Permission permission) {
    for (const auto& entry : statuses) {
        if (entry.permission == permission) return entry.granted;
    }
    return false;
}

// The callback captures nothing, so it stays valid however late the system calls it, and the
// answer only reaches the log.
void request_microphone(const platform::Permissions& system) {
    // The answer arrives on a system thread, possibly long after the call.
    system.request_microphone_access([](bool granted) {
        QLOG_INFO(kTarget, "Microphone permission: {}", granted ? "granted" : "denied");
    });
}

}  // namespace

// Any value other than `Prompt` maps to "settings".
std::string_view name_of(Remedy remedy) {
    return remedy == Remedy::Prompt ? "prompt" : "settings";
}

std::string privacy_page_url(Permission permission) {
    return std::string(kPrivacyPageUrlPrefix) + std::string(privacy_anchor(permission));
}

std::array<GrantStatus, 3> status(const platform::Permissions& system) {
    // Read once so that `granted` and `remedy` come from the same answer. For example,
    // NotDetermined gives granted false with remedy Prompt, and any other state that is not
    // Authorized gives Settings.
    const auto microphone = system.microphone_authorization();
    return {{
        {Permission::Screen, system.screen_recording_granted(), Remedy::Settings, true},
        {Permission::Microphone, microphone == MicrophoneAuthorization::Authorized,
         microphone == MicrophoneAuthorization::NotDetermined ? Remedy::Prompt : Remedy::Settings,
         false},
        {Permission::Accessibility, system.accessibility_trusted(), Remedy::Settings, true},
    }};
}

// Returns as soon as the request is made, without waiting for the user's answer.
void prompt(Permission permission, const platform::Permissions& system) {
    switch (permission) {
        case Permission::Microphone:
            request_microphone(system);
            return;
        case Permission::Screen:
            system.request_screen_recording();
            return;
        case Permission::Accessibility:
            (void)system.accessibility_trusted(/*prompt=*/true);
            return;
    }
}

void request_at_boot(const platform::Permissions& system) {
    // Only an undecided microphone is asked for, so a user who already refused is not prompted
    // again at each start.
    if (system.microphone_authorization() == MicrophoneAuthorization::NotDetermined) {
        request_microphone(system);
    }
}

Result<void> fix(Permission permission, const platform::Permissions& system,
                 const platform::UrlOpener& opener) {
    prompt(permission, system);
    // The system's own dialog is up: a settings page on top would only confuse.
    if (permission == Permission::Microphone &&
        system.microphone_authorization() == MicrophoneAuthorization::NotDetermined) {
        return {};
    }
    return context(opener.open(privacy_page_url(permission)), "Failed to open System Settings");
}

// Screen mode is blocked by screen recording and only degraded without the microphone, Audio mode
// is blocked by the microphone, and Camera needs nothing here. For example, in Screen mode with
// screen granted and microphone denied, the result has no blocking permission, `degraded` holds
// Microphone, and no prompt is made.
Readiness readiness(CaptureMode mode, const platform::Permissions& system) {
    Readiness result;
    switch (mode) {
        case CaptureMode::Screen: {
            const auto statuses = status(system);
            if (!is_granted(statuses, Permission::Screen)) result.blocking = Permission::Screen;
            if (!is_granted(statuses, Permission::Microphone)) {
                result.degraded.push_back(Permission::Microphone);
            }
            break;
        }
        case CaptureMode::Camera:
            break;
        case CaptureMode::Audio:
            if (!is_granted(status(system), Permission::Microphone)) {
                result.blocking = Permission::Microphone;
            }
            break;
    }
    // Only a blocking permission triggers a prompt, never a degraded one.
    if (result.blocking) prompt(*result.blocking, system);
    return result;
}

// One record per status in span order, with keys in insertion order: permission, granted, remedy,
// restartAfter.
nlohmann::ordered_json to_page_json(std::span<const GrantStatus> statuses) {
    auto records = util::PageJson::array();
    for (const auto& entry : statuses) {
        util::PageJson record;
        record["permission"] = name_of(entry.permission);
        record["granted"] = entry.granted;
        record["remedy"] = name_of(entry.remedy);
        record["restartAfter"] = entry.restart_after;
        records.push_back(std::move(record));
    }
    return records;
}

nlohmann::ordered_json to_page_json(const Readiness& readiness) {
    util::PageJson record = util::PageJson::object();
    // "blocking" appears only when set, but "degraded" is always written, as an empty array when
    // nothing degrades.
    if (readiness.blocking) record["blocking"] = name_of(*readiness.blocking);
    auto degraded = util::PageJson::array();
    for (auto permission : readiness.degraded) degraded.push_back(name_of(permission));
    record["degraded"] = std::move(degraded);
    return record;
}

}  // namespace quinsely::permissions
