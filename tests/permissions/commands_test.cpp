// The permission commands as the page calls them, on the headless shell and
// the process's simulated desktop.
#include <gtest/gtest.h>

#include "permissions/permissions.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "support/agent_app.hpp"
#include "support/headless_app.hpp"

namespace quinsely::permissions {
namespace {

using platform::PermissionRequest;
using shell::Reply;

// Each test rewrites the process-wide simulated desktop before the agent app is built, then puts
// the built-in default back so later tests start from a known model.
class PermissionCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::DesktopModel model = platform::DesktopModel::builtin_default();
        // The order is microphone, screen, accessibility, as the first reply in RoundTrip
        // confirms: a denied microphone, screen not granted and accessibility granted.
        model.permissions = {platform::MicrophoneAuthorization::Denied, false, true};
        desktop_->replace(model);
        agent_.build();
    }
    // Without this reset, the denied microphone and missing screen grant would carry over into any
    // test that uses the same shared desktop.
    void TearDown() override { desktop_->replace(platform::DesktopModel::builtin_default()); }

    // Replies in call order, each call answered before the next is made.
    std::vector<Reply> invoke(std::vector<std::pair<std::string, std::string>> calls) {
        std::vector<Reply> replies;
        // The lambda runs under the app's driver; a failed ASSERT_TRUE only leaves the lambda, so
        // a shell that never becomes ready yields fewer replies, and callers check the count.
        testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
            ASSERT_TRUE(agent_.shell->wait_ready());
            for (const auto& [command, args] : calls) {
                // `.get()` blocks until the reply arrives, so the calls never overlap and the
                // replies come back in the order they were made.
                replies.push_back(agent_.shell->invoke(command, args).get());
            }
        });
        return replies;
    }

    // This is the shared process desktop, not a fresh one, so its request and URL logs can already
    // hold entries from earlier tests.
    std::shared_ptr<platform::SimulatedDesktop> desktop_ = platform::simulated_system_desktop();
    testing::AgentApp agent_;
};

TEST_F(PermissionCommands, RoundTrip) {
    // Baselines are taken because the shared desktop's logs may already be non-empty; only entries
    // added by this test are compared.
    const auto urls_before = desktop_->opened_urls().size();
    const auto requests_before = desktop_->permission_requests().size();
    auto replies = invoke({
        {"permissions", "{}"},
        {"capture_readiness", R"({"mode":"Screen"})"},
        {"capture_readiness", R"({"mode":"screen"})"},
        {"fix_permission", R"({"permission":"microphone"})"},
    });
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(
        replies[0].json_text(),
        R"([{"permission":"screen","granted":false,"remedy":"settings","restartAfter":true},)"
        R"({"permission":"microphone","granted":false,"remedy":"settings","restartAfter":false},)"
        R"({"permission":"accessibility","granted":true,"remedy":"settings","restartAfter":true}])");
    EXPECT_TRUE(replies[1].is_error());  // wrong case: refused before anything is asked
    // The screen grant is missing, so screen mode is blocked; the denied microphone only degrades
    // it. This call records the ScreenRecording request.
    EXPECT_EQ(replies[2].json_text(), R"({"blocking":"screen","degraded":["microphone"]})");
    EXPECT_EQ(replies[3].json_text(), "null");

    const auto requests = desktop_->permission_requests();
    // Only two requests are expected: ScreenRecording from the valid readiness call, then
    // Microphone from fix_permission. The permissions call adds none.
    EXPECT_EQ(std::vector(requests.begin() + requests_before, requests.end()),
              (std::vector{PermissionRequest::ScreenRecording, PermissionRequest::Microphone}));
    const auto urls = desktop_->opened_urls();
    // Exactly one URL is expected, the one opened by fix_permission; readiness never opens one.
    ASSERT_EQ(urls.size(), urls_before + 1);
    EXPECT_EQ(urls.back(),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
}

TEST_F(PermissionCommands, AnOpenerFailureIsTheReply) {
    // The simulated opener fails with OS error 13, and its system message is expected to appear
    // inside the command's error text.
    desktop_->update([](platform::DesktopModel& model) { model.opener_os_error = 13; });
    auto replies = invoke({{"fix_permission", R"({"permission":"screen"})"}});
    ASSERT_TRUE(replies.at(0).is_error());
    EXPECT_EQ(replies[0].error_text(),
              "Failed to open System Settings: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quinsely::permissions
