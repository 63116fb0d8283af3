// The self-update task on the headless shell, against a loopback update
// endpoint, with updates signed by the real minisign tool and a manual clock
// standing in for the 6-hour cadence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/updates.hpp"
#include "logging/install.hpp"
#include "platform/desktop.hpp"
#include "runtime/task.hpp"
#include "shell/extension.hpp"
#include "shell/headless.hpp"
#include "support/headless_app.hpp"
#include "support/update_fixture.hpp"
#include "support/wait.hpp"
#include "updater/manifest.hpp"

namespace quinsely {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

using testing::wait_until;

// Each test gets a temporary folder holding the installed program with the old bytes, an
// Info-level log capture, a loopback update server, a manual clock and a stop source. A test
// publishes a manifest, builds the app, and then either calls install_updates directly or spawns
// it through run(). At the end, comparing the target with old_program_ or new_program_ shows
// whether anything was replaced.
class UpdateTask : public ::testing::Test {
  protected:
    // The process's desktop is chosen (and its choice logged) once, when the
    // first capture state is made: before the log is watched.
    static void SetUpTestSuite() { platform::system_desktop(); }
    // The old program is written before every test, so any test that expects no install can check
    // the file byte for byte against old_program_.
    void SetUp() override {
        target_ = dir_.path() / "quinsely-desktop";
        testing::write_bytes(target_, old_program_);
        logs_ = log::install_capture(log::Level::Info);
    }
    // Uninstalling here means the next test's capture starts with no records.
    void TearDown() override { log::uninstall_logging(); }

    // The app with the updater settings made from the loopback origin and the
    // test key, the empty capture state and the main window.
    void build_app(std::string pubkey = testing::trusted_keys().public_key_base64(),
                   bool with_endpoint = true) {
        // The updater settings come from the server origin and the public key; the check endpoint
        // is the origin's "/desktop/latest.json", and checks() counts requests to it.
        auto config = config::make_app_config(server_.origin(), pubkey);
        // With no endpoints, the WithoutAnEndpoint test expects no check and no log line about
        // updates.
        if (!with_endpoint) config.updater.endpoints.clear();
        shell::Builder builder;
        // The extension carries config.updater, and Updater::from_app depends on it: the last test
        // shows that an app without it has no updater.
        builder.extension(std::make_shared<shell::UpdaterExtension>(config.updater))
            .manage(std::make_shared<capture::CaptureState>())
            .setup([](shell::AppHandle& app) -> Result<void> {
                shell::WindowConfig main;
                main.label = "main";
                main.url = "https://app.quinsely.example/";
                // A window that cannot be created makes setup fail, so build fails and the
                // assertion below prints the error.
                if (auto made = app.create_window(main); !made)
                    return std::unexpected(made.error());
                return {};
            });
        auto built = std::move(builder).build(shell_, std::move(config));
        ASSERT_TRUE(built) << built.error().text();
        app_ = std::make_unique<shell::App>(std::move(*built));
    }

    // Options are read from the fixture when called, so tests must set capture_busy_ and
    // package_database_ before run() or install_updates.
    UpdateTaskOptions options() {
        UpdateTaskOptions options;
        options.clock = clock_;
        options.stop = stop_.get_token();
        // The environment gives the updater the platform key, the file to replace and the dpkg
        // database in which it looks for package ownership.
        options.environment =
            updater::Environment{std::string(updater::platform_key()), target_, package_database_};
        // A capture that never goes idle stops the restart after an install, as the
        // "DuringCapture" rows of the restart table expect.
        if (capture_busy_) options.capture_idle = [](const shell::AppHandle&) { return false; };
        return options;
    }

    // The signature is passed in apart from the bytes, so refusals can pair a file with a
    // signature made by another key or over different bytes.
    void publish(const std::string& version, const Bytes& program, const std::string& signature) {
        server_.serve("/files/agent", program);
        server_.set_manifest(testing::manifest_json(version, server_.url("/files/agent"),
                                                    testing::base64(signature)));
    }
    void publish_new_version() {
        publish("1.2.0", new_program_, testing::trusted_keys().sign(new_program_));
    }
    // Publishing 1.1.2 counts as having no update: with it, the tests expect checks but no
    // download.
    void publish_current_version() {
        publish("1.1.2", old_program_, testing::trusted_keys().sign(old_program_));
    }

    int checks() const { return server_.requests("/desktop/latest.json"); }
    int downloads() const { return server_.requests("/files/agent"); }

    // Runs the loop with `driver` on another thread; the task is spawned on
    // the app's runtime when the loop is ready, and `driver` gets its handle.
    shell::RunOutcome run(std::function<void(runtime::JoinHandle<void>&)> driver) {
        // The driver runs on a separate thread while the shell's loop runs here. Once the driver
        // returns, stopping the source ends a task that is still sleeping on the clock, and
        // join_for limits that wait to 10 s.
        return testing::run_with_driver(*app_, *shell_, [&] {
            ASSERT_TRUE(shell_->wait_ready());
            auto app = app_->handle();
            auto task =
                app.runtime().spawn([app, options = options()] { install_updates(app, options); });
            driver(task);
            stop_.request_stop();
            ASSERT_TRUE(task.join_for(10s)) << "the update task did not end";
        });
    }

    // Waits until the task sleeps towards its next pass.
    void wait_for_next_pass() {
        // One sleeper on the manual clock means a pass has finished. Tests wait for this before
        // advancing, so the advance falls on the sleep that follows that pass.
        ASSERT_TRUE(wait_until([&] { return clock_->waiting() == 1; }));
    }

    void hide_main_window() { ASSERT_TRUE(app_->handle().window("main")->hide()); }

    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& record : logs_.records_at(level)) out.push_back(record.message);
        return out;
    }

    // Members are destroyed in reverse order, so app_ and shell_ go before dir_ and server_.
    testing::UpdateServer server_;
    testing::TempDir dir_;
    std::filesystem::path target_;
    std::filesystem::path package_database_{updater::kDpkgDatabase};
    std::shared_ptr<shell::HeadlessShell> shell_ = std::make_shared<shell::HeadlessShell>();
    std::unique_ptr<shell::App> app_;
    // shell_, clock_ and stop_ are replaced between runs in the refusal test, because a finished
    // run has used them up.
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(false);
    std::stop_source stop_;
    bool capture_busy_ = false;
    log::LogCapture logs_;
    const Bytes old_program_ = testing::fake_program("agent 1.1.2");
    const Bytes new_program_ = testing::fake_program("agent 1.2.0");
};

// Trace: there is one check at start, none at interval minus 1 s, a second after the last second,
// and a third after one more interval. The clock has slept 2 × interval because the stop ends the
// third sleep, which adds nothing.
TEST_F(UpdateTask, ChecksAtStartThenEverySixHoursAfterEachPass) {
    publish_current_version();
    build_app();
    auto outcome = run([&](runtime::JoinHandle<void>& task) {
        wait_for_next_pass();
        EXPECT_EQ(checks(), 1);
        clock_->advance(kUpdateCheckInterval - 1s);
        // The 50 ms gives a wrongly early check time to show up; this proves only that nothing
        // happened.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(checks(), 1) << "checked before 6 hours had passed";
        clock_->advance(1s);
        ASSERT_TRUE(wait_until([&] { return checks() == 2 && clock_->waiting() == 1; }));
        clock_->advance(kUpdateCheckInterval);
        ASSERT_TRUE(wait_until([&] { return checks() == 3 && clock_->waiting() == 1; }));
        EXPECT_FALSE(task.is_finished());
    });
    EXPECT_FALSE(outcome.restart);
    EXPECT_EQ(clock_->slept(), 2 * kUpdateCheckInterval);
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(testing::read_bytes(target_), old_program_);
    EXPECT_TRUE(messages(log::Level::Error).empty());
    // No Info line is logged when nothing is installed.
    EXPECT_TRUE(messages(log::Level::Info).empty());
}

// found_at_start says whether 1.2.0 is already published before the first check; restarts is the
// expected RunOutcome::restart.
struct RestartRule {
    const char* name;
    bool found_at_start;
    bool window_visible;
    bool capture_running;
    bool restarts;
};

class UpdateRestartRule : public UpdateTask, public ::testing::WithParamInterface<RestartRule> {};

// From the table: an update found at start restarts unless a capture is running, whether the
// window is shown or not. An update found later restarts only when the window is hidden and no
// capture is running. In every row the task ends after installing.
TEST_P(UpdateRestartRule, InstallsAndRestartsOnlyWhenNobodyIsInterrupted) {
    const auto rule = GetParam();
    capture_busy_ = rule.capture_running;
    if (rule.found_at_start) {
        publish_new_version();
    } else {
        publish_current_version();
    }
    build_app();
    auto outcome = run([&](runtime::JoinHandle<void>& task) {
        if (!rule.window_visible) hide_main_window();
        // In the later case the first pass sees 1.1.2. Then 1.2.0 is published and one interval
        // passes, so the second pass installs, which gives two checks.
        if (!rule.found_at_start) {
            wait_for_next_pass();
            publish_new_version();
            clock_->advance(kUpdateCheckInterval);
        }
        ASSERT_TRUE(task.join_for(10s)) << "the task goes on after installing";
    });
    EXPECT_EQ(outcome.restart, rule.restarts);
    EXPECT_EQ(testing::read_bytes(target_), new_program_);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(checks(), rule.found_at_start ? 1 : 2);
    EXPECT_TRUE(messages(log::Level::Error).empty());
    std::vector<std::string> expected = {"Installing update 1.2.0"};
    if (!rule.restarts) expected.push_back("Update 1.2.0 installed, it starts on the next launch");
    EXPECT_EQ(messages(log::Level::Info), expected);
    // Every record has to come from the update code itself, under the "quinsely_desktop" target.
    for (const auto& record : logs_.records()) {
        EXPECT_EQ(record.target, "quinsely_desktop");
        EXPECT_TRUE(record.file.ends_with("src/lib/updates.cpp")) << record.file;
    }
}

// The name lambda turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateRestartRule,
    ::testing::Values(RestartRule{"AtStartWithWindowShown", true, true, false, true},
                      RestartRule{"AtStartWithWindowHidden", true, false, false, true},
                      RestartRule{"AtStartDuringCapture", true, true, true, false},
                      RestartRule{"LaterWithWindowShown", false, true, false, false},
                      RestartRule{"LaterWithWindowHidden", false, false, false, true},
                      RestartRule{"LaterWithWindowHiddenDuringCapture", false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With the server down, the first pass logs one error and then waits a full interval. checks() is
// still 0 at interval minus 1 s because the failed fetch never reached the server. After the last
// second the update is downloaded, and the hidden window lets the app restart.
TEST_F(UpdateTask, NetworkFailureIsRetriedAtTheNextPassNotSooner) {
    server_.stop();
    build_app();
    auto outcome = run([&](runtime::JoinHandle<void>&) {
        wait_for_next_pass();
        auto errors = messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Failed to check for updates: cannot fetch " +
                                          server_.endpoint() + ": "))
            << errors[0];
        server_.start();
        publish_new_version();
        hide_main_window();
        clock_->advance(kUpdateCheckInterval - 1s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(checks(), 0);
        clock_->advance(1s);
        ASSERT_TRUE(wait_until([&] { return downloads() == 1; }));
    });
    EXPECT_TRUE(outcome.restart);
    EXPECT_EQ(testing::read_bytes(target_), new_program_);
}

// Each refusal gets a fresh app. The first pass fails, one interval passes and the second pass
// fails, so exactly two errors are expected and the target keeps the old bytes.
TEST_F(UpdateTask, RefusedUpdateIsNeverInstalledAndIsTriedAgainLater) {
    struct Refusal {
        const char* name;
        std::function<void()> publish;
        std::string error;
    };
    Bytes tampered = new_program_;
    // Flipping the low bit of the last byte makes the file differ from the bytes the trusted
    // signature covers.
    tampered.back() ^= 1;
    const Refusal refusals[] = {
        {"another key",
         [&] { publish("1.2.0", new_program_, testing::foreign_keys().sign(new_program_)); },
         "Failed to install update: the update failed its signature check: the signature was made "
         "with key "},
        {"changed file",
         [&] { publish("1.2.0", tampered, testing::trusted_keys().sign(new_program_)); },
         "Failed to install update: the update failed its signature check: the signature does not "
         "match the file"},
        {"missing download",
         [&] {
             publish_new_version();
             // This is served after publish_new_version, so the manifest stays valid and only the
             // download answers 404.
             server_.serve("/files/agent",
                           testing::UpdateServer::Answer{404, "", "text/plain", ""});
         },
         "Failed to install update: the download " + server_.url("/files/agent") +
             " answered HTTP 404 Not Found"},
        {"broken manifest", [&] { server_.set_manifest("{\"version\": 1.2}"); },
         "Failed to check for updates: \"version\" in the manifest is not a string"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        refusal.publish();
        build_app();
        // Clearing after build_app keeps earlier iterations and app building out of the error
        // count.
        logs_.clear();
        // The server lives across iterations, so downloads are counted relative to this iteration.
        const int downloads_before = downloads();
        auto outcome = run([&](runtime::JoinHandle<void>&) {
            wait_for_next_pass();
            clock_->advance(kUpdateCheckInterval);
            ASSERT_TRUE(
                wait_until([&] { return logs_.records_at(log::Level::Error).size() == 2; }));
            wait_for_next_pass();
        });
        EXPECT_FALSE(outcome.restart);
        EXPECT_EQ(testing::read_bytes(target_), old_program_);
        auto errors = messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        for (const auto& error : errors) {
            EXPECT_TRUE(error.starts_with(refusal.error)) << error;
        }
        // Install-stage refusals download on each pass, giving 2 downloads and 2 "Installing"
        // lines; a broken manifest fails before any download.
        if (refusal.error.starts_with("Failed to install")) {
            EXPECT_EQ(downloads() - downloads_before, 2);
            EXPECT_EQ(
                messages(log::Level::Info),
                (std::vector<std::string>{"Installing update 1.2.0", "Installing update 1.2.0"}));
        }
        // Only the target is left in the folder, so a refused download leaves no file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
        shell_ = std::make_shared<shell::HeadlessShell>();
        clock_ = std::make_shared<runtime::ManualClock>(false);
        // The old stop source has already been told to stop, so a new one is needed for the next
        // run.
        stop_ = std::stop_source();
    }
}

TEST_F(UpdateTask, UpdaterThatCannotBeCreatedNeverChecks) {
    publish_new_version();
    build_app(testing::base64("untrusted comment: no key here\n"));
    // Called directly rather than spawned: when the updater cannot be created, the call returns
    // without sleeping, so slept() stays zero.
    install_updates(app_->handle(), options());
    EXPECT_EQ(messages(log::Level::Error),
              std::vector<std::string>{"Failed to create updater: invalid updater public key: the "
                                       "public key is not a minisign public-key file"});
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(clock_->slept(), runtime::Clock::Duration(0));
    EXPECT_EQ(testing::read_bytes(target_), old_program_);
}

TEST_F(UpdateTask, WithoutAnEndpointNothingIsCheckedOrSaid) {
    publish_new_version();
    build_app(testing::trusted_keys().public_key_base64(), false);
    install_updates(app_->handle(), options());
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(messages(log::Level::Error), std::vector<std::string>{});
    for (const auto& message : messages(log::Level::Info)) {
        // "pdate" matches both "Update" and "update", so no Info line may mention updates.
        EXPECT_EQ(message.find("pdate"), std::string::npos) << message;
    }
    EXPECT_EQ(clock_->slept(), runtime::Clock::Duration(0));
    EXPECT_EQ(testing::read_bytes(target_), old_program_);
}

TEST_F(UpdateTask, ProgramOfASystemPackageIsLeftToThePackageManager) {
    // A dpkg database whose agent package lists the program: root could write
    // the file, but the package manager owns it.
    testing::TempDir database;
    std::filesystem::create_directories(database.path() / "info");
    // The list names "/.", "/usr" and the target path, so the target counts as owned by the
    // package.
    std::ofstream(database.path() / "info" / "quinsely-desktop.list") << "/.\n/usr\n"
                                                                      << target_.string() << "\n";
    package_database_ = database.path();
    publish_new_version();
    build_app();
    // When the package owns the target, install_updates returns at once, without a check or a
    // sleep.
    install_updates(app_->handle(), options());
    EXPECT_EQ(messages(log::Level::Info),
              std::vector<std::string>{"Updates come from the system's package manager: " +
                                       target_.string() + " is not replaced"});
    EXPECT_TRUE(messages(log::Level::Error).empty());
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(clock_->slept(), runtime::Clock::Duration(0));
    EXPECT_EQ(testing::read_bytes(target_), old_program_);

    // The same database without the program: the user's own copy is updated.
    std::ofstream(database.path() / "info" / "quinsely-desktop.list") << "/.\n/usr\n";
    logs_.clear();
    auto outcome = run([&](runtime::JoinHandle<void>& task) {
        ASSERT_TRUE(task.join_for(10s)) << "the task goes on after installing";
    });
    EXPECT_TRUE(outcome.restart);
    EXPECT_EQ(testing::read_bytes(target_), new_program_);
    EXPECT_EQ(messages(log::Level::Info), std::vector<std::string>{"Installing update 1.2.0"});
}

TEST_F(UpdateTask, TheUpdaterIsMadeFromTheAppConfiguration) {
    // The endpoint is the configured origin's "/desktop/latest.json".
    build_app();
    auto updater = updater::Updater::from_app(app_->handle());
    ASSERT_TRUE(updater) << updater.error().text();
    publish_new_version();
    auto checked = updater->check();
    // The result must both succeed and be truthy, meaning an update was found, before its version
    // is read.
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->version(), "1.2.0");
    EXPECT_EQ(checks(), 1);

    // Without the extension there is no updater.
    shell::Builder bare;
    // This builder has no updater extension, which is the error case below.
    auto app = std::move(bare).build(std::make_shared<shell::HeadlessShell>(), shell::Config{});
    ASSERT_TRUE(app);
    EXPECT_EQ(updater::Updater::from_app(app->handle()).error().text(),
              "the updater extension is not registered");
}

}  // namespace
}  // namespace quinsely
