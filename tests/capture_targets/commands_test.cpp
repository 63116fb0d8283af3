// The capture-target command as the page calls it, on the headless shell and
// the process's simulated desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "capture/screen/targets.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "support/agent_app.hpp"
#include "support/headless_app.hpp"

namespace quinsely {
namespace {

using shell::Reply;

// Points the process's shared simulated desktop at a small model in SetUp and restores the builtin
// default in TearDown. Because the desktop is shared, skipping TearDown would leave this model in
// place for later tests.
class TargetCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::DesktopModel model;
        model.displays = {{.id = 5, .width = 3840, .height = 2160}};
        model.apps = {{.pid = 501, .name = "zoom.us"}};
        // The expected listing shows what each window tests. 40 is listed, with its 1280.6 width
        // cut to 1280. 41 belongs to this process and is left out. 42 has an empty title and no
        // owner and is left out.
        model.windows = {
            {.id = 40, .title = "Zoom Meeting", .frame = {0, 0, 1280.6, 800}, .owner_pid = 501},
            {.id = 41, .title = "Quinsely", .frame = {0, 0, 800, 600}, .owner_pid = ::getpid()},
            {.id = 42, .title = "", .frame = {0, 0, 800, 600}},
        };
        desktop_->replace(model);
        // The agent is built only after the model is replaced.
        agent_.build();
    }
    void TearDown() override { desktop_->replace(platform::DesktopModel::builtin_default()); }

    // Replies in call order; the app runs once, so one test makes all its calls here.
    std::vector<Reply> invoke(std::vector<std::string> calls) {
        std::vector<Reply> replies;
        // An ASSERT inside the lambda returns only from the lambda, so a failed wait_ready leaves
        // replies short. The callers' .at() then throws instead of reading past the end.
        testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
            ASSERT_TRUE(agent_.shell->wait_ready());
            for (const auto& args : calls) {
                // .get() blocks until this call's reply arrives, which keeps the replies in call
                // order.
                replies.push_back(agent_.shell->invoke("get_capture_targets", args).get());
            }
        });
        return replies;
    }

    std::shared_ptr<platform::SimulatedDesktop> desktop_ = platform::simulated_system_desktop();
    testing::AgentApp agent_;
};

TEST_F(TargetCommands, ListsTargetsWithoutPictures) {
    auto reply = invoke({R"({"thumbnails":false})"}).at(0);
    ASSERT_EQ(reply.kind(), Reply::Kind::Json) << reply.error_text();
    // The display comes before the window, the window carries its app's name, and no thumbnail key
    // appears when pictures are off.
    EXPECT_EQ(
        reply.json_text(),
        R"([{"id":"display:5","name":"Display 5","kind":"display","width":3840,"height":2160},)"
        R"({"id":"window:40","name":"Zoom Meeting","kind":"window","appName":"zoom.us",)"
        R"("width":1280,"height":800}])");
}

TEST_F(TargetCommands, ListsTargetsWithPictures) {
    auto reply = invoke({R"({"thumbnails":true})"}).at(0);
    ASSERT_EQ(reply.kind(), Reply::Kind::Json) << reply.error_text();
    const auto targets = nlohmann::ordered_json::parse(reply.json_text());
    ASSERT_EQ(targets.size(), 2u);
    // The display gets no picture even when pictures are asked for.
    EXPECT_FALSE(targets[0].contains("thumbnail"));
    const auto& window = targets[1];
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were sent, so this checks that thumbnail is the
    // last key.
    for (const auto& [key, value] : window.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "appName", "width", "height",
                                              "thumbnail"}));
    EXPECT_TRUE(window["thumbnail"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
}

TEST_F(TargetCommands, FailuresReachThePageAsText) {
    // The permission is off for all three calls. The second and third still report their argument
    // errors, not the content error, so arguments are checked before content is fetched.
    desktop_->update(
        [](platform::DesktopModel& model) { model.permissions.screen_recording = false; });
    // A quoted "false" is not taken as a boolean. An empty object shows that thumbnails has no
    // default.
    auto replies = invoke({R"({"thumbnails":true})", R"({"thumbnails":"false"})", "{}"});
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_TRUE(replies[0].is_error());
    EXPECT_EQ(replies[0].error_text(),
              "Failed to get shareable content: Screen recording is not permitted for this "
              "application");
    ASSERT_TRUE(replies[1].is_error());
    EXPECT_EQ(replies[1].error_text(),
              shell::invalid_args_error("get_capture_targets", "thumbnails",
                                        "invalid type: string \"false\", expected a boolean"));
    ASSERT_TRUE(replies[2].is_error());
    EXPECT_EQ(
        replies[2].error_text(),
        shell::invalid_args_error("get_capture_targets", "thumbnails",
                                  "command get_capture_targets missing required key thumbnails"));
}

}  // namespace
}  // namespace quinsely
