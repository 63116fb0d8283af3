/*
 * Runs a one-shot timer thread that calls on_missing unless the arrival signal or cancel comes
 * first within the timeout. Arrival and the thread share the seen_ stop source.
 */
#include "capture/picture_watch.hpp"

#include <utility>

namespace quinsely::capture {

PictureWatch::PictureWatch(std::shared_ptr<runtime::Clock> clock, runtime::Clock::Duration timeout)
    : clock_(std::move(clock)), timeout_(timeout) {}

std::function<void()> PictureWatch::arrival() const {
    return [seen = seen_]() mutable { seen.request_stop(); };
}

void PictureWatch::start(std::function<void()> on_missing) {
    thread_ = std::jthread([clock = clock_, timeout = timeout_, seen = seen_,
                            on_missing = std::move(on_missing)](std::stop_token cancelled) {
        // One token wakes the sleep for either reason.
        std::stop_source wake;
        std::stop_callback on_cancel(cancelled, [&wake] { wake.request_stop(); });
        std::stop_callback on_seen(seen.get_token(), [&wake] { wake.request_stop(); });
        // When sleep_for returns false, the watch ends without calling on_missing.
        if (!clock->sleep_for(timeout, wake.get_token())) return;
        // Checked again so that an arrival or cancellation that woke or raced the sleep still
        // suppresses on_missing.
        if (seen.stop_requested() || cancelled.stop_requested()) return;
        on_missing();
    });
}

void PictureWatch::cancel() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace quinsely::capture
