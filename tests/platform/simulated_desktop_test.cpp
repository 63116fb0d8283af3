/*
 * Tests SimulatedDesktop and the platform wrappers built on it. WatchedDesktop reloads a JSON file
 * only when a ManualClock has advanced by the 250 ms poll interval. It keeps the last good model
 * while the file is bad or missing, logs a parse error once, and lets a file change overwrite
 * edits made through the API. Other tests cover concurrent updates, window replacement,
 * Permissions, UrlOpener and Workspace, all of which read and record through a shared desktop. A
 * death test checks that the process-wide desktop comes from QUINSELY_SIMULATED_DESKTOP or the
 * built-in default.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "logging/install.hpp"
#include "platform/permissions.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "platform/url_opener.hpp"
#include "platform/workspace.hpp"

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Only window 7 matters: one file has it and the other has no windows, so its presence shows which
// file was loaded last.
constexpr const char* kOneWindow =
    R"({"windows": [{"id": 7, "title": "Zoom Meeting", "frame": {"width": 800, "height": 600}}]})";
constexpr const char* kNoWindows = R"({"windows": []})";

// Error-level logs are captured for each test and logging is removed afterwards, so tests can
// count reload errors.
class WatchedDesktop : public ::testing::Test {
  protected:
    void SetUp() override { logs_ = log::install_capture(log::Level::Error); }
    void TearDown() override { log::uninstall_logging(); }

    // Polling follows the manual clock, so time passes only when a test calls advance.
    std::shared_ptr<SimulatedDesktop> watch() {
        return SimulatedDesktop::watching(file_, clock_, 250ms);
    }

    TempDir dir_;
    std::filesystem::path file_ = dir_ / "desktop.json";
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(false);
    log::LogCapture logs_;
};

// write_file renames into place, so the watcher never reads half a file; 100 ms alone is too
// early, and 100 + 150 reaches the 250 ms poll.
TEST_F(WatchedDesktop, ReloadsWhenTheFileChangesButOnlyAtThePollInterval) {
    write_file(file_, kOneWindow);
    auto desktop = watch();
    ASSERT_NE(desktop->snapshot()->window(7), nullptr);

    write_file(file_, kNoWindows);
    clock_->advance(100ms);
    EXPECT_NE(desktop->snapshot()->window(7), nullptr) << "looked at the file before its time";
    clock_->advance(150ms);
    EXPECT_EQ(desktop->snapshot()->window(7), nullptr);

    write_file(file_, kOneWindow);
    clock_->advance(250ms);
    EXPECT_NE(desktop->snapshot()->window(7), nullptr);
    EXPECT_TRUE(logs_.records().empty());
}

// The id "seven" fails parsing on every poll, yet only one error is logged, and window 7 from the
// last good file stays.
TEST_F(WatchedDesktop, BadFileKeepsTheLastGoodDesktopAndLogsOnce) {
    write_file(file_, kOneWindow);
    auto desktop = watch();

    write_file(file_, R"({"windows": [{"id": "seven"}]})");
    for (int i = 0; i < 3; ++i) {
        clock_->advance(250ms);
        EXPECT_NE(desktop->snapshot()->window(7), nullptr);
    }
    const auto errors = logs_.records_at(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "quinsely_desktop::platform::simulated_desktop");
    EXPECT_NE(errors[0].message.find("windows[0].id: expected an unsigned 32-bit integer"),
              std::string::npos)
        << errors[0].message;

    // A deleted file is treated like a bad one: the last good desktop stays.
    std::filesystem::remove(file_);
    clock_->advance(250ms);
    EXPECT_NE(desktop->snapshot()->window(7), nullptr) << "a deleted file took the desktop away";

    write_file(file_, kNoWindows);
    clock_->advance(250ms);
    EXPECT_EQ(desktop->snapshot()->window(7), nullptr) << "a repaired file was not picked up";
}

// With no file at start, the desktop is the built-in default and one error is logged; a file
// written later is loaded at the next poll.
TEST_F(WatchedDesktop, MissingFileAtStartGivesTheDefaultAndIsPickedUpLater) {
    auto desktop = watch();
    EXPECT_EQ(desktop->model().displays, DesktopModel::builtin_default().displays);
    EXPECT_EQ(logs_.records_at(log::Level::Error).size(), 1u);

    write_file(file_, kOneWindow);
    clock_->advance(250ms);
    EXPECT_NE(desktop->snapshot()->window(7), nullptr);
}

// One second is four polls of an unchanged file, and the added window survives them; once the file
// changes, the reload replaces the whole model and window 9 is gone.
TEST_F(WatchedDesktop, ApiChangesHoldUntilTheFileChangesAgain) {
    write_file(file_, kNoWindows);
    auto desktop = watch();
    desktop->add_window(Window{.id = 9, .title = "Added", .frame = {0, 0, 100, 100}});
    clock_->advance(1s);
    EXPECT_NE(desktop->snapshot()->window(9), nullptr);

    write_file(file_, kOneWindow);
    clock_->advance(250ms);
    EXPECT_EQ(desktop->snapshot()->window(9), nullptr);
    EXPECT_NE(desktop->snapshot()->window(7), nullptr);
}

// Four writers each make 200 updates. Each update adds an app and a window with the same unique
// pid, e.g. writer 1, step 0 gives 1 × 200 + 0 + 1 = 201. Every snapshot must therefore have equal
// counts, and 800 windows must remain at the end.
TEST(SimulatedDesktop, ConcurrentChangesAreNeitherLostNorSeenHalfDone) {
    auto desktop = std::make_shared<SimulatedDesktop>();
    constexpr int kWriters = 4;
    constexpr int kEach = 200;
    std::atomic<bool> torn{false};
    std::atomic<bool> done{false};
    // Every change adds a window and its owning app together; no reader may
    // ever see one without the other.
    std::thread reader([&] {
        while (!done) {
            const auto snapshot = desktop->snapshot();
            if (snapshot->model().windows.size() != snapshot->model().apps.size()) torn = true;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const int pid = w * kEach + i + 1;
                desktop->update([&](DesktopModel& model) {
                    model.apps.push_back(App{.pid = pid});
                    model.windows.push_back(
                        Window{.id = static_cast<std::uint32_t>(pid), .owner_pid = pid});
                });
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(desktop->model().windows.size(), std::size_t{kWriters * kEach});
}

// A second add with id 3 replaces the first; remove reports true only when a window was there.
TEST(SimulatedDesktop, AddAndRemoveWindows) {
    SimulatedDesktop desktop;
    desktop.add_window(Window{.id = 3, .title = "First"});
    desktop.add_window(Window{.id = 3, .title = "Renamed"});
    ASSERT_EQ(desktop.model().windows.size(), 1u);
    EXPECT_EQ(desktop.snapshot()->window(3)->title, "Renamed");
    EXPECT_TRUE(desktop.remove_window(3));
    EXPECT_FALSE(desktop.remove_window(3));
    EXPECT_TRUE(desktop.model().windows.empty());
}

// ---- permissions ----

std::shared_ptr<SimulatedDesktop> desktop_with(PermissionStates permissions) {
    // Starts from the built-in default and changes only the permissions.
    auto model = DesktopModel::builtin_default();
    model.permissions = permissions;
    return std::make_shared<SimulatedDesktop>(model);
}

// Reads add nothing to permission_requests and reflect an update at once; a default
// PermissionStates grants all three.
TEST(Permissions, ReadsNeverPromptAndSeeChangesAtOnce) {
    auto desktop = desktop_with({MicrophoneAuthorization::Denied, false, false});
    Permissions permissions(desktop);
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::Denied);
    EXPECT_FALSE(permissions.screen_recording_granted());
    EXPECT_FALSE(permissions.accessibility_trusted());
    EXPECT_TRUE(desktop->permission_requests().empty());

    desktop->update([](DesktopModel& m) { m.permissions = {}; });
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::Authorized);
    EXPECT_TRUE(permissions.screen_recording_granted());
    EXPECT_TRUE(permissions.accessibility_trusted());
}

// Each request is recorded in call order but grants nothing; accessibility_trusted(true) records a
// prompt and still returns false.
TEST(Permissions, RequestsAreRecordedInOrderAndChangeNothing) {
    auto desktop = desktop_with({MicrophoneAuthorization::Authorized, false, false});
    Permissions permissions(desktop);
    permissions.request_screen_recording();
    EXPECT_FALSE(permissions.accessibility_trusted(true));
    EXPECT_FALSE(permissions.screen_recording_granted());
    EXPECT_EQ(
        desktop->permission_requests(),
        (std::vector{PermissionRequest::ScreenRecording, PermissionRequest::AccessibilityPrompt}));
}

// The callback is called on another thread, as the dialog test checks, so every access goes
// through the mutex.
struct Answers {
    std::mutex mutex;
    std::vector<bool> values;
    std::vector<std::thread::id> threads;
    std::function<void(bool)> recorder() {
        return [this](bool granted) {
            std::lock_guard lock(mutex);
            values.push_back(granted);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
};

// While the status is NotDetermined a prompt is shown and the callback is held; the 20 ms wait
// shows nothing answers early.
TEST(Permissions, MicrophoneDialogWaitsForTheUsersAnswer) {
    auto desktop = desktop_with({MicrophoneAuthorization::NotDetermined, true, true});
    Permissions permissions(desktop);
    Answers answers;
    permissions.request_microphone_access(answers.recorder());
    EXPECT_TRUE(desktop->microphone_prompt_showing());
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::NotDetermined);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answers.count(), 0u);

    // Answering closes the prompt, calls the callback once off the caller's thread, and records
    // the status as Authorized.
    desktop->answer_microphone_prompt(true);
    ASSERT_TRUE(test::wait_until([&] { return answers.count() == 1; }));
    EXPECT_FALSE(desktop->microphone_prompt_showing());
    EXPECT_EQ(answers.values[0], true);
    EXPECT_NE(answers.threads[0], std::this_thread::get_id()) << "answered on the caller's thread";
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::Authorized);
}

// A settled status calls the callback without a prompt, granting only for Authorized; the request
// is still recorded as Microphone.
TEST(Permissions, DeterminedMicrophoneAnswersAtOnceWithTheStandingAnswer) {
    for (auto [status, granted] : {std::pair{MicrophoneAuthorization::Authorized, true},
                                   std::pair{MicrophoneAuthorization::Denied, false},
                                   std::pair{MicrophoneAuthorization::Restricted, false}}) {
        auto desktop = desktop_with({status, true, true});
        Answers answers;
        // The Permissions object is a temporary destroyed at the end of this statement, and the
        // answer is still expected afterwards.
        Permissions(desktop).request_microphone_access(answers.recorder());
        ASSERT_TRUE(test::wait_until([&] { return answers.count() == 1; }));
        EXPECT_EQ(answers.values[0], granted);
        EXPECT_FALSE(desktop->microphone_prompt_showing());
        EXPECT_EQ(desktop->permission_requests(), std::vector{PermissionRequest::Microphone});
    }
}

// ---- URL opener ----

TEST(UrlOpener, RecordsOpenedUrlsOrFailsWithTheSystemError) {
    auto desktop = std::make_shared<SimulatedDesktop>();
    UrlOpener opener(desktop);
    const std::string url =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    // Each opened URL is recorded on the desktop in order.
    ASSERT_TRUE(opener.open(url));
    EXPECT_EQ(desktop->opened_urls(), std::vector{url});

    // A non-zero opener_os_error makes open fail with that error's system text, and the refused
    // URL is not recorded.
    desktop->update([](DesktopModel& m) { m.opener_os_error = 2; });
    auto refused = opener.open("https://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(desktop->opened_urls().size(), 1u);
}

// ---- workspace ----

TEST(Workspace, ListsAppsAsConfiguredAndActivatesOne) {
    // Apps are listed as given: pid 0 is kept, and a missing name or bundle id comes back empty.
    auto model = DesktopModel::builtin_default();
    model.apps = {App{.pid = 10, .name = "zoom.us", .bundle_id = "us.zoom.xos", .active = true},
                  App{.pid = 0, .name = "kernel"},
                  App{.pid = 11, .bundle_id = "com.example.nameless"}};
    auto desktop = std::make_shared<SimulatedDesktop>(model);
    Workspace workspace(desktop);

    const auto apps = workspace.running_applications();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0], (RunningApplication{10, "zoom.us", "us.zoom.xos", true}));
    EXPECT_EQ(apps[1].pid, 0);
    EXPECT_FALSE(apps[1].bundle_id);
    EXPECT_FALSE(apps[2].name);

    // Activating pid 11 moves the active flag from pid 10; an unknown pid fails and leaves the
    // front app unchanged.
    EXPECT_TRUE(workspace.activate(11));
    EXPECT_FALSE(workspace.application(10)->active);
    EXPECT_TRUE(workspace.application(11)->active);
    EXPECT_FALSE(workspace.activate(12345));
    EXPECT_FALSE(workspace.application(12345));
    EXPECT_TRUE(workspace.application(11)->active) << "a failed activation changed the front app";
}

}  // namespace
}  // namespace quinsely::platform

namespace quinsely::platform {
namespace {

// The process's desktop is made once, so each case runs in a fresh process.
TEST(SystemDesktopDeathTest, ComesFromTheFileNamedInTheEnvironmentOrTheDefault) {
    // The threadsafe style runs each death-test body in a freshly started copy of the test
    // program, so simulated_system_desktop is built anew there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit status 0 reports that window 101 from meeting.json is present.
    EXPECT_EXIT(
        {
            ::setenv("QUINSELY_SIMULATED_DESKTOP",
                     QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json", 1);
            std::exit(simulated_system_desktop()->snapshot()->window(101) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With the variable unset, the built-in default is used: no windows and a single display.
    EXPECT_EXIT(
        {
            ::unsetenv("QUINSELY_SIMULATED_DESKTOP");
            const auto model = simulated_system_desktop()->model();
            std::exit(model.windows.empty() && model.displays.size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quinsely::platform
