// Polling a condition in real time, for tests that watch other threads.
#pragma once

#include <chrono>
#include <thread>

namespace quinsely::testing {

// True once `condition` holds; false when `timeout` passed first. The default
// only costs time when a test fails, so it is generous: a loaded machine or an
// instrumented build may take seconds for what usually takes milliseconds.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds pace = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pace);
    }
    return true;
}

}  // namespace quinsely::testing
