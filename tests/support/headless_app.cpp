#include "support/headless_app.hpp"

#include "support/gst_registry.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quinsely::testing {

shell::RunOutcome run_with_driver(shell::App& app, shell::HeadlessShell& shell,
                                  std::function<void()> driver, shell::RunEventHandler on_run_event,
                                  std::chrono::seconds timeout) {
    std::atomic<bool> timed_out{false};
    std::jthread driving([&] {
        // A driver that meets a stopped loop (after the watchdog) fails the
        // test instead of ending the process.
        try {
            driver();
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "the test's driver failed: " << failure.what();
        }
        shell.stop();
    });
    std::jthread watchdog([&](std::stop_token stop) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!stop.stop_requested()) {
            timed_out = true;
            shell.stop();
        }
    });
    auto outcome = app.run(std::move(on_run_event));
    watchdog.request_stop();
    driving.join();
    EXPECT_FALSE(timed_out.load()) << "the loop outlived the test's time";
    return outcome;
}

namespace {

// True in the child process a death test (or in_fresh_process) starts: it
// runs the same test again, fixture included, and leaves by _Exit, so no
// destructor of its own would remove a folder it made.
bool in_death_test_child() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

}  // namespace

ScratchHome::ScratchHome() : owned_(!in_death_test_child()) {
    // The child shares its parent's home, which the parent removes.
    const auto owner = owned_ ? ::getpid() : ::getppid();
    root_ = std::filesystem::temp_directory_path() /
            ("quinsely-home-" + std::to_string(owner) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (owned_) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    // GStreamer keeps its registry under the cache folder by default.
    setenv("GST_REGISTRY", shared_gst_registry().c_str(), 0);
}

ScratchHome::~ScratchHome() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace quinsely::testing
