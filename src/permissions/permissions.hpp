// The three privacy permissions the agent needs (microphone, screen recording,
// Accessibility): reading their state, asking the system for them, opening the
// matching privacy page of System Settings, and telling the page whether a
// capture of some kind can start. Nothing is cached: every call reads the
// system afresh, so grants made while the agent runs are seen at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "permissions/names.hpp"
#include "platform/permissions.hpp"
#include "platform/url_opener.hpp"

namespace quinsely::permissions {

// How the user can grant a permission.
enum class Remedy {
    Prompt = 0,    // the system can still show its own dialog
    Settings = 1,  // only System Settings can change it
};
std::string_view name_of(Remedy remedy);

struct GrantStatus {
    Permission permission;
    bool granted = false;
    Remedy remedy = Remedy::Settings;
    // A grant takes effect only once the agent is restarted.
    bool restart_after = false;
    friend bool operator==(const GrantStatus&, const GrantStatus&) = default;
};

struct Readiness {
    // Without this permission the capture cannot start.
    std::optional<Permission> blocking;
    // Permissions whose absence only degrades the capture.
    std::vector<Permission> degraded;
    friend bool operator==(const Readiness&, const Readiness&) = default;
};

inline constexpr std::string_view kPrivacyPageUrlPrefix =
    "x-apple.systempreferences:com.apple.preference.security?";
// The System Settings page where the user grants `permission`.
std::string privacy_page_url(Permission permission);

// Screen, microphone, Accessibility, in that order. Never prompts.
std::array<GrantStatus, 3> status(const platform::Permissions& system = platform::Permissions());

// Asks the system for the permission; returns at once. The microphone answer
// is only logged, when the system gives it.
void prompt(Permission permission, const platform::Permissions& system = platform::Permissions());

// At start: asks for the microphone only when it was never decided.
void request_at_boot(const platform::Permissions& system = platform::Permissions());

// Prompts, then opens the privacy page, except for a microphone whose dialog
// is now showing. Fails when the page cannot be opened.
Result<void> fix(Permission permission,
                 const platform::Permissions& system = platform::Permissions(),
                 const platform::UrlOpener& opener = platform::UrlOpener());

// Whether a capture of `mode` can start; prompts for the blocking permission.
Readiness readiness(CaptureMode mode,
                    const platform::Permissions& system = platform::Permissions());

// Records for the page, keys in declaration order; an absent "blocking" is left out.
nlohmann::ordered_json to_page_json(std::span<const GrantStatus> statuses);
nlohmann::ordered_json to_page_json(const Readiness& readiness);

}  // namespace quinsely::permissions
