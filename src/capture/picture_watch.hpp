// Watches that a capture's first picture arrives in time. A stream of a window
// that is hidden, minimised or unmapped delivers no frame at all; without this
// watch such a capture would look like a recording that never records.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "runtime/clock.hpp"

namespace quinsely::capture {

class PictureWatch {
  public:
    static constexpr std::chrono::seconds kDefaultTimeout{5};

    PictureWatch(std::shared_ptr<runtime::Clock> clock, runtime::Clock::Duration timeout);
    PictureWatch(PictureWatch&&) noexcept = default;
    PictureWatch& operator=(PictureWatch&&) noexcept = default;
    // Cancels the watch and waits for its thread.
    ~PictureWatch() = default;

    // The signal that the first picture arrived: callable from any thread,
    // any number of times, also after the watch has ended.
    std::function<void()> arrival() const;

    // Starts the wait: `on_missing` runs on the watch's own thread when no
    // picture arrived within the timeout, unless the watch was cancelled first.
    void start(std::function<void()> on_missing);

    // Ends the wait without calling `on_missing` and waits for the watch's
    // thread (which may be inside `on_missing`).
    void cancel();

  private:
    std::shared_ptr<runtime::Clock> clock_;
    runtime::Clock::Duration timeout_;
    std::stop_source seen_;
    std::jthread thread_;
};

}  // namespace quinsely::capture
