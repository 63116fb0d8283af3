/*
 * Drives the app's command dispatcher through a test shell. Each Call names a command, its JSON
 * arguments and the expected reply, which is either the exact JSON text or the exact error text.
 * The Commands fixture builds an agent app and keeps its AppState. It runs each test body inside
 * run_with_driver once the shell reports ready. The tests cover argument decoding errors, exact
 * name matching, dispatch of every table entry, auth token storage and logging, poisoned state
 * slots, and the key order of a detected meeting reply.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "lib/commands.hpp"
#include "logging/install.hpp"
#include "media_engine/edl.hpp"
#include "support/agent_app.hpp"
#include "support/headless_app.hpp"
#include "support/secrets.hpp"

namespace quinsely {
namespace {

using shell::Reply;

// error defaults to true, so a three-field Call expects an error text; a Call expecting success
// must pass false.
struct Call {
    std::string command;
    std::string args;
    // A JSON reply's text, or the error text when `error` is set.
    std::string expected;
    bool error = true;
};

// Builds the error text expected when a required key is absent, e.g. missing("start_capture",
// "targetId") names that command and key in both the structured error and its message.
std::string missing(std::string_view command, std::string_view key) {
    return shell::invalid_args_error(
        command, key,
        "command " + std::string(command) + " missing required key " + std::string(key));
}

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_.build();
        // The state is held by shared pointer so the checks that run after run() has returned can
        // still read and lock it.
        state_ = agent_.app->handle().state_ptr<AppState>();  // outlives the run
    }

    // ASSERT_TRUE inside the lambda only returns from that lambda, so a shell that never becomes
    // ready skips the driver instead of running calls against it.
    void run(std::function<void()> driver) {
        testing::run_with_driver(*agent_.app, *agent_.shell, [&] {
            ASSERT_TRUE(agent_.shell->wait_ready());
            driver();
        });
    }
    void expect(const Call& call) {
        // invoke returns a future; get() blocks until the command replies, so calls are checked
        // strictly one after another.
        auto reply = agent_.shell->invoke(call.command, call.args).get();
        if (call.error) {
            EXPECT_TRUE(reply.is_error())
                << call.command << " " << call.args << " -> " << reply.json_text();
            EXPECT_EQ(reply.error_text(), call.expected) << call.command << " " << call.args;
        } else {
            // Success needs a JSON reply whose text matches exactly, so key order and spacing are
            // part of the check.
            EXPECT_EQ(reply.kind(), Reply::Kind::Json)
                << call.command << " " << call.args << " -> " << reply.error_text();
            EXPECT_EQ(reply.json_text(), call.expected) << call.command << " " << call.args;
        }
    }
    AppState& state() { return *state_; }

    testing::AgentApp agent_;
    std::shared_ptr<AppState> state_;
};

TEST_F(Commands, DecodingAndReplies) {
    // All calls run in table order against one app, so earlier calls shape later ones: the token
    // slot ends with "second", and the extra key in that call is ignored.
    const Call calls[] = {
        // The token slot: any text but the empty one is stored, the last one wins.
        {"set_auth_token", R"({"token":""})", std::string(kEmptyAuthToken)},
        {"set_auth_token", R"({"token":"first"})", "null", false},
        {"set_auth_token", R"({"token":"second","extra":1})", "null", false},
        {"set_auth_token", "{}", missing("set_auth_token", "token")},
        {"set_auth_token", R"({"token":5})",
         shell::invalid_args_error("set_auth_token", "token",
                                   "invalid type: integer `5`, expected a string")},
        {"set_auth_token", R"({"token":null})",
         shell::invalid_args_error("set_auth_token", "token",
                                   "invalid type: null, expected a string")},
        {"set_auth_token", "[1]",
         shell::invalid_args_error("set_auth_token", "token",
                                   "the arguments are not a JSON object")},
        {"detected_meeting", "{}", "null", false},
        {"active_capture", "{}", "null", false},
        {"focus_window", "{}", "null", false},
        // Names: exact and case-sensitive.
        {"set-auth-token", R"({"token":"x"})", "command set-auth-token not found"},
        {"Set_auth_token", R"({"token":"x"})", "command Set_auth_token not found"},
        {"set_auth_tokens", R"({"token":"x"})", "command set_auth_tokens not found"},
        {"focus_windo", "{}", "command focus_windo not found"},
        // Enumerations by their exact JSON names.
        {"capture_readiness", R"({"mode":"Screen"})",
         shell::invalid_args_error(
             "capture_readiness", "mode",
             "unknown variant `Screen`, expected one of `screen`, `camera` or `audio`")},
        {"capture_readiness", "{}", missing("capture_readiness", "mode")},
        // The process's simulated desktop: every permission granted, one display.
        {"capture_readiness", R"({"mode":"screen"})", R"({"degraded":[]})", false},
        {"fix_permission", R"({"permission":"camera"})",
         shell::invalid_args_error("fix_permission", "permission",
                                   "unknown variant `camera`, expected one of `microphone`, "
                                   "`screen` or `accessibility`")},
        {"fix_permission", R"({"permission":"accessibility"})", "null", false},
        {"permissions", "{}",
         R"([{"permission":"screen","granted":true,"remedy":"settings","restartAfter":true},)"
         R"({"permission":"microphone","granted":true,"remedy":"settings","restartAfter":false},)"
         R"({"permission":"accessibility","granted":true,"remedy":"settings",)"
         R"("restartAfter":true}])",
         false},
        // Async commands decode in table order too.
        {"start_capture", R"({"resourceId":"r"})", missing("start_capture", "targetId")},
        {"start_capture", R"({"targetId":"display:1"})", missing("start_capture", "resourceId")},
        {"start_capture", R"({"targetId":"display:99","resourceId":"r"})", "Display 99 not found"},
        // Nothing captures: a stop replies at once.
        {"stop_capture", "{}", "null", false},
        {"stop_capture", R"({"reason":null})", "null", false},
        {"stop_capture", R"({"reason":"user"})", "null", false},
        {"stop_capture", R"({"reason":7})",
         shell::invalid_args_error("stop_capture", "reason",
                                   "invalid type: integer `7`, expected a string")},
        {"get_capture_targets", "{}", missing("get_capture_targets", "thumbnails")},
        {"get_capture_targets", R"({"thumbnails":"yes"})",
         shell::invalid_args_error("get_capture_targets", "thumbnails",
                                   "invalid type: string \"yes\", expected a boolean")},
        {"get_capture_targets", R"({"thumbnails":true})",
         R"([{"id":"display:1","name":"Display 1","kind":"display","width":1920,"height":1080}])",
         false},
        {"subscribe_preview", R"({"channel":3})",
         shell::invalid_args_error(
             "subscribe_preview", "channel",
             "invalid type: integer `3`, expected a channel reference (\"__CHANNEL__:<id>\")")},
        {"subscribe_preview", R"({"channel":"__CHANNEL__:3"})", "null", false},
        {"unsubscribe_preview", "{}", "null", false},
        {"preview_start", R"({"sourcePath":"/a.mov"})", missing("preview_start", "edlJson")},
        {"preview_start", R"({"edlJson":"{}","sourcePath":"/a.mov"})",
         "Invalid EDL JSON: " + media_engine::edl::read_edit_decision_list("{}").error().text()},
        {"preview_seek", R"({"positionSeconds":"1"})",
         shell::invalid_args_error("preview_seek", "positionSeconds",
                                   "invalid type: string \"1\", expected f64")},
        {"preview_seek", R"({"positionSeconds":1})", "No active preview session"},
        {"preview_audio", R"({"positionSeconds":0.5})", "No active preview session"},
        {"preview_stop", "{}", "null", false},
    };
    run([&] {
        for (const auto& call : calls) expect(call);
    });
    // The empty token and the malformed calls stored nothing, and "second" replaced "first", so
    // the last accepted text is the one kept.
    EXPECT_EQ(state().auth_token(), "second");
}

TEST_F(Commands, EveryTableEntryIsDispatched) {
    // Pins the table at 16 entries; adding or removing a command means changing this count.
    ASSERT_EQ(command_table().size(), 16u);
    run([&] {
        for (const auto& entry : command_table()) {
            // Any reply except command-not-found passes, including argument errors for the empty
            // object, so this checks only that each name reaches a handler.
            auto reply = agent_.shell->invoke(std::string(entry.name), "{}").get();
            EXPECT_NE(reply.error_text(), shell::command_not_found_error(entry.name));
        }
    });
}

TEST_F(Commands, EmptyTokenIsRefusedAndTheTokenIsNeverLogged) {
    // Captures log lines from Info level up for the whole test; logging is uninstalled at the end
    // so later tests do not inherit the capture.
    auto capture = log::install_capture(log::Level::Info);
    run([&] {
        EXPECT_EQ(state().auth_token(), std::nullopt);
        expect({"set_auth_token", R"({"token":""})", std::string(kEmptyAuthToken)});
        EXPECT_EQ(state().auth_token(), std::nullopt);
        // A refused empty token must not log the success message.
        EXPECT_FALSE(capture.mentions("Auth token set for API calls"));
        expect({"set_auth_token", R"({"token":"s3cret-token"})", "null", false});
        // A later empty token leaves the stored one in place.
        expect({"set_auth_token", R"({"token":""})", std::string(kEmptyAuthToken)});
        EXPECT_EQ(state().auth_token(), "s3cret-token");
    });
    // Storing a real token logs the success message, while the token text itself must appear
    // nowhere in the captured log.
    EXPECT_TRUE(capture.mentions("Auth token set for API calls"));
    testing::expect_no_secret(capture, "s3cret-token");
    log::uninstall_logging();
}

TEST_F(Commands, PoisonedSlots) {
    run([&] {
        expect({"set_auth_token", R"({"token":"kept"})", "null", false});
        // Both slots are poisoned after "kept" has been stored, so the stored value survives the
        // poisoning.
        state().token.poison();
        state().detected_capture.poison();
        // A write to the poisoned token slot replies with the poison error, but detected_meeting
        // still replies null with its slot poisoned.
        expect(
            {"set_auth_token", R"({"token":"new"})", "poisoned lock: another task failed inside"});
        expect({"detected_meeting", "{}", "null", false});
    });
    // auth_token() reads a poisoned slot as empty, yet lock() still reaches "kept", which shows
    // "new" was never written.
    EXPECT_EQ(state().auth_token(), std::nullopt);  // a poisoned slot reads as empty
    auto slot = state().token.lock();
    EXPECT_EQ(*slot, "kept");
}

TEST_F(Commands, DetectedMeetingIsSentInItsOwnKeyOrder) {
    detector::DetectedCapture meeting;
    meeting.name = "Google Meet";
    meeting.platform = "google-meet";
    meeting.client = "desktop";
    // The expected reply's window object carries only app, title and pid, so the null fourth field
    // and the trailing URL field do not appear in it.
    meeting.window = {"Chrome", "Meet - abc", 42, std::nullopt, "https://meet.google.com/abc"};
    meeting.detected_at = 1700000000000;
    meeting.resource_id = "0190a0a0-0000-7000-8000-000000000000";
    meeting.title = "Meet - abc";
    meeting.url = "https://meet.google.com/abc";
    *state().detected_capture.lock() = meeting;
    run([&] {
        // The keys follow the struct's field order from name to url, not alphabetical order, and
        // the exact string match checks that order.
        expect(
            {"detected_meeting", "{}",
             R"({"name":"Google Meet","platform":"google-meet","client":"desktop",)"
             R"("window":{"app":"Chrome","title":"Meet - abc","pid":42},"detectedAt":1700000000000,)"
             R"("resourceId":"0190a0a0-0000-7000-8000-000000000000","title":"Meet - abc",)"
             R"("url":"https://meet.google.com/abc"})",
             false});
    });
}

}  // namespace
}  // namespace quinsely
