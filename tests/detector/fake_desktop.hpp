// Test doubles around the scanner: a fixed desktop of applications and
// windows, and a scripted sequence of scan passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "detector/scanner.hpp"
#include "support/wait.hpp"

namespace quinsely::detector::testing {

// The parameters come in a different order from WindowInfo's fields (app, title, pid, bundle_id,
// url). pid defaults to 7, so windows built without one share a process id.
inline WindowInfo window(std::string app, std::string title, std::optional<std::string> url = {},
                         std::optional<std::string> bundle_id = {}, std::optional<int> pid = 7) {
    return {std::move(app), std::move(title), pid, std::move(bundle_id), std::move(url)};
}

inline ScannedMeeting meeting(std::string platform, std::string name, WindowInfo window) {
    return {std::move(platform), std::move(name), std::move(window)};
}

// Applications in running order, each with its windows; records which
// applications had their windows read.
class FakeDesktop final : public WindowScanner {
  public:
    // Every member takes the mutex, so the test can add, clear or read while a scanner thread
    // calls running_apps and app_windows.
    void add(RunningApp app, std::vector<WindowInfo> windows) {
        std::lock_guard lock(mutex_);
        apps_.emplace_back(std::move(app), std::move(windows));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        apps_.clear();
    }
    std::vector<RunningApp> running_apps() override {
        std::lock_guard lock(mutex_);
        std::vector<RunningApp> out;
        for (const auto& [app, windows] : apps_) out.push_back(app);
        return out;
    }
    // Records the app's name on every call, even when no windows are found. Windows are looked up
    // by pid alone, the first added app with that pid wins, and an unknown pid yields an empty
    // list.
    std::vector<WindowInfo> app_windows(const RunningApp& app) override {
        std::lock_guard lock(mutex_);
        read_.push_back(app.name);
        for (const auto& [candidate, windows] : apps_) {
            if (candidate.pid == app.pid) return windows;
        }
        return {};
    }
    std::vector<std::string> read() const {
        std::lock_guard lock(mutex_);
        return read_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<RunningApp, std::vector<WindowInfo>>> apps_;
    std::vector<std::string> read_;
};

using quinsely::testing::wait_until;

}  // namespace quinsely::detector::testing
