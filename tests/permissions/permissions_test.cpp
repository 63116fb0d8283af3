/*
 * Exercises the permission functions directly (status, fix, readiness and request_at_boot) against
 * a SimulatedDesktop owned by each fixture. `given` writes the permission states and the opener
 * error into the desktop's model, and Permissions and UrlOpener wrap that same desktop. Each test
 * can therefore read back the prompts and URLs the desktop recorded. LoggedPermissionsTest adds an
 * Info-level log capture, removed at teardown, and polls it because the microphone answer is
 * logged from another thread.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/install.hpp"
#include "permissions/permissions.hpp"
#include "platform/fixtures.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "util/json.hpp"

namespace quinsely::permissions {
namespace {

using platform::MicrophoneAuthorization;
using platform::PermissionRequest;
using platform::PermissionStates;
using platform::test::wait_until;

// These aliases shorten the case tables. In each PermissionStates the microphone authorization
// comes first, followed by the screen and accessibility grants.
constexpr auto NotDetermined = MicrophoneAuthorization::NotDetermined;
constexpr auto Restricted = MicrophoneAuthorization::Restricted;
constexpr auto Denied = MicrophoneAuthorization::Denied;
constexpr auto Authorized = MicrophoneAuthorization::Authorized;

// One simulated desktop per case, with the permission states of the case.
class PermissionsTest : public ::testing::Test {
  protected:
    // Both fields are always written, so calling `given` without an opener error clears one left
    // by an earlier call on the same desktop.
    void given(PermissionStates states, std::optional<int> opener_os_error = std::nullopt) {
        desktop_->update([&](platform::DesktopModel& model) {
            model.permissions = states;
            model.opener_os_error = opener_os_error;
        });
    }
    // The JSON is compacted so that the whole page payload can be compared as one exact string.
    std::string status_json() const { return util::compact(to_page_json(status(system_))); }

    // desktop_ is declared before system_ and opener_, so it is built first and both wrappers are
    // constructed around it.
    std::shared_ptr<platform::SimulatedDesktop> desktop_ =
        std::make_shared<platform::SimulatedDesktop>();
    platform::Permissions system_{desktop_};
    platform::UrlOpener opener_{desktop_};
};

// Log records of the microphone answer, which arrives on a system thread.
class LoggedPermissionsTest : public PermissionsTest {
  protected:
    // Removing the capture stops log records from later tests from flowing into this fixture's
    // capture.
    void TearDown() override { log::uninstall_logging(); }
    bool logged(std::string_view text) const {
        // The completion handler logs from a system thread, so a direct check could run before the
        // record exists; wait_until polls instead.
        return wait_until([&] { return capture_.mentions(text); });
    }
    log::LogCapture capture_ = log::install_capture(log::Level::Info);
};

TEST_F(PermissionsTest, StatusRecordsFollowTheSystemAndNeverPrompt) {
    struct Case {
        PermissionStates states;
        std::string expected;
    };
    // Only a NotDetermined microphone gets the "prompt" remedy; every other entry says "settings".
    // restartAfter is true for screen and accessibility and false for microphone in every case.
    const Case cases[] = {
        {{Authorized, true, true},
         R"([{"permission":"screen","granted":true,"remedy":"settings","restartAfter":true},)"
         R"({"permission":"microphone","granted":true,"remedy":"settings","restartAfter":false},)"
         R"({"permission":"accessibility","granted":true,"remedy":"settings","restartAfter":true}])"},
        {{NotDetermined, false, false},
         R"([{"permission":"screen","granted":false,"remedy":"settings","restartAfter":true},)"
         R"({"permission":"microphone","granted":false,"remedy":"prompt","restartAfter":false},)"
         R"({"permission":"accessibility","granted":false,"remedy":"settings",)"
         R"("restartAfter":true}])"},
        {{Denied, true, false},
         R"([{"permission":"screen","granted":true,"remedy":"settings","restartAfter":true},)"
         R"({"permission":"microphone","granted":false,"remedy":"settings","restartAfter":false},)"
         R"({"permission":"accessibility","granted":false,"remedy":"settings",)"
         R"("restartAfter":true}])"},
        {{Restricted, false, true},
         R"([{"permission":"screen","granted":false,"remedy":"settings","restartAfter":true},)"
         R"({"permission":"microphone","granted":false,"remedy":"settings","restartAfter":false},)"
         R"({"permission":"accessibility","granted":true,"remedy":"settings","restartAfter":true}])"},
    };
    // All cases share one desktop, so the request log builds up across them; ending empty shows
    // that status never prompts.
    for (const auto& c : cases) {
        given(c.states);
        EXPECT_EQ(status_json(), c.expected);
    }
    EXPECT_TRUE(desktop_->permission_requests().empty());
    EXPECT_FALSE(desktop_->microphone_prompt_showing());
}

TEST_F(PermissionsTest, GrantsMadeWhileRunningAreSeenByTheNextCall) {
    given({NotDetermined, false, false});
    // Entry 0 is screen, following the fixed order of the status records.
    EXPECT_FALSE(status(system_)[0].granted);
    given({Authorized, true, true});
    // Nothing is rebuilt between the two calls; status reads the current model each time, so the
    // later grants show up.
    for (const auto& entry : status(system_))
        EXPECT_TRUE(entry.granted) << name_of(entry.permission);
}

TEST_F(LoggedPermissionsTest, FixPromptsThenOpensThePrivacyPage) {
    const std::string prefix = "x-apple.systempreferences:com.apple.preference.security?";
    struct Case {
        Permission permission;
        PermissionStates states;
        std::vector<PermissionRequest> requests;
        std::vector<std::string> opened;
        const char* microphone_answer;  // logged by the completion handler, if any
    };
    // Each case expects exactly one prompt. A URL is opened in every case except a NotDetermined
    // microphone, whose dialog is left unanswered and so logs nothing.
    const Case cases[] = {
        // The system's dialog is up: no settings page on top of it.
        {Permission::Microphone,
         {NotDetermined, true, true},
         {PermissionRequest::Microphone},
         {},
         nullptr},
        {Permission::Microphone,
         {Denied, true, true},
         {PermissionRequest::Microphone},
         {prefix + "Privacy_Microphone"},
         "Microphone permission: denied"},
        {Permission::Microphone,
         {Restricted, true, true},
         {PermissionRequest::Microphone},
         {prefix + "Privacy_Microphone"},
         "Microphone permission: denied"},
        // Already granted: the page still opens, where the user can revoke it.
        {Permission::Microphone,
         {Authorized, true, true},
         {PermissionRequest::Microphone},
         {prefix + "Privacy_Microphone"},
         "Microphone permission: granted"},
        {Permission::Screen,
         {Authorized, false, true},
         {PermissionRequest::ScreenRecording},
         {prefix + "Privacy_ScreenCapture"},
         nullptr},
        {Permission::Screen,
         {Authorized, true, true},
         {PermissionRequest::ScreenRecording},
         {prefix + "Privacy_ScreenCapture"},
         nullptr},
        {Permission::Accessibility,
         {Authorized, true, false},
         {PermissionRequest::AccessibilityPrompt},
         {prefix + "Privacy_Accessibility"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.permission)) + " with microphone status " +
                     std::to_string(static_cast<int>(c.states.microphone)));
        // A fresh desktop and fresh wrappers per case keep the request and URL logs to this case
        // only; clearing the capture stops an earlier case's line from matching.
        desktop_ = std::make_shared<platform::SimulatedDesktop>();
        system_ = platform::Permissions(desktop_);
        opener_ = platform::UrlOpener(desktop_);
        capture_.clear();
        given(c.states);

        auto fixed = fix(c.permission, system_, opener_);
        // On failure, the error text is printed so the cause is visible.
        ASSERT_TRUE(fixed) << fixed.error().text();
        EXPECT_EQ(desktop_->permission_requests(), c.requests);
        EXPECT_EQ(desktop_->opened_urls(), c.opened);
        // nullptr marks cases with no microphone answer to wait for: screen, accessibility, or an
        // unanswered dialog.
        if (c.microphone_answer) {
            EXPECT_TRUE(logged(c.microphone_answer));
        }
    }
}

// This complements the first fix case by checking that the system dialog is actually showing.
TEST_F(PermissionsTest, NeverAskedMicrophoneShowsTheSystemDialogOnly) {
    given({NotDetermined, true, true});
    ASSERT_TRUE(fix(Permission::Microphone, system_, opener_));
    EXPECT_TRUE(desktop_->microphone_prompt_showing());
    EXPECT_TRUE(desktop_->opened_urls().empty());
}

TEST_F(PermissionsTest, AFailedOpenerIsTheCommandsError) {
    // Nothing is granted and every open fails with OS error 2, so every permission returns the
    // same error text.
    given({Denied, false, false}, /*opener_os_error=*/2);
    for (auto permission :
         {Permission::Microphone, Permission::Screen, Permission::Accessibility}) {
        auto fixed = fix(permission, system_, opener_);
        ASSERT_FALSE(fixed) << name_of(permission);
        EXPECT_EQ(fixed.error().text(),
                  "Failed to open System Settings: No such file or directory (os error 2)");
    }
    // The prompts were made all the same.
    EXPECT_EQ(desktop_->permission_requests(),
              (std::vector{PermissionRequest::Microphone, PermissionRequest::ScreenRecording,
                           PermissionRequest::AccessibilityPrompt}));
}

// Screen mode is blocked by a missing screen grant and degraded by a microphone without
// authorization; Audio is blocked by such a microphone; Camera is never blocked; only the blocking
// permission is prompted. For example, Screen with {NotDetermined, false, false} gives blocking
// screen, degraded microphone and one ScreenRecording request.
TEST_F(PermissionsTest, ReadinessPerModePromptsOnlyForTheBlockingPermission) {
    struct Case {
        CaptureMode mode;
        PermissionStates states;
        std::string expected;
        std::vector<PermissionRequest> requests;
    };
    const Case cases[] = {
        {CaptureMode::Screen, {Authorized, true, true}, R"({"degraded":[]})", {}},
        {CaptureMode::Screen, {Denied, true, true}, R"({"degraded":["microphone"]})", {}},
        {CaptureMode::Screen,
         {Authorized, false, true},
         R"({"blocking":"screen","degraded":[]})",
         {PermissionRequest::ScreenRecording}},
        {CaptureMode::Screen,
         {NotDetermined, false, false},
         R"({"blocking":"screen","degraded":["microphone"]})",
         {PermissionRequest::ScreenRecording}},
        // Accessibility never matters to readiness.
        {CaptureMode::Screen, {Authorized, true, false}, R"({"degraded":[]})", {}},
        {CaptureMode::Camera, {Denied, false, false}, R"({"degraded":[]})", {}},
        {CaptureMode::Camera, {Authorized, true, true}, R"({"degraded":[]})", {}},
        {CaptureMode::Audio, {Authorized, false, false}, R"({"degraded":[]})", {}},
        {CaptureMode::Audio,
         {Denied, true, true},
         R"({"blocking":"microphone","degraded":[]})",
         {PermissionRequest::Microphone}},
        {CaptureMode::Audio,
         {NotDetermined, true, true},
         R"({"blocking":"microphone","degraded":[]})",
         {PermissionRequest::Microphone}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh desktop so that its request log is exact; opener_ is left alone
        // because readiness takes no opener.
        desktop_ = std::make_shared<platform::SimulatedDesktop>();
        system_ = platform::Permissions(desktop_);
        given(c.states);
        SCOPED_TRACE(std::string(name_of(c.mode)) + " -> " + c.expected);
        EXPECT_EQ(util::compact(to_page_json(readiness(c.mode, system_))), c.expected);
        EXPECT_EQ(desktop_->permission_requests(), c.requests);
        EXPECT_TRUE(desktop_->opened_urls().empty());
    }
}

TEST_F(LoggedPermissionsTest, BootAsksForTheMicrophoneOnlyWhenNeverDecided) {
    // A decided microphone, whether restricted, denied or authorized, causes no request, and all
    // three runs share the desktop, so the log must still be empty afterwards.
    for (auto decided : {Restricted, Denied, Authorized}) {
        given({decided, true, true});
        request_at_boot(system_);
    }
    EXPECT_TRUE(desktop_->permission_requests().empty());

    given({NotDetermined, true, true});
    request_at_boot(system_);
    EXPECT_EQ(desktop_->permission_requests(), std::vector{PermissionRequest::Microphone});
    EXPECT_TRUE(desktop_->microphone_prompt_showing());
    // Nothing is logged while the dialog waits; the record appears only once the answer arrives.
    EXPECT_FALSE(capture_.mentions("Microphone permission"));

    // Answering runs the completion handler, which logs the result under the target checked below
    // as the last Info record.
    desktop_->answer_microphone_prompt(true);
    EXPECT_TRUE(logged("Microphone permission: granted"));
    const auto records = capture_.records_at(log::Level::Info);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().target, "quinsely_desktop::permissions::macos");
}

}  // namespace
}  // namespace quinsely::permissions
