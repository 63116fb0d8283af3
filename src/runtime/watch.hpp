// Watch channel: one sender publishes the latest value, any number of
// receivers read it and wait for changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace quinsely::runtime {

namespace detail {
// Shared state of one channel; every field is read and written under `mutex`. `version` counts
// sends from 0, so each receiver detects news by comparing it with its own last seen version
// instead of comparing values. `receivers` starts at 1 for the receiver that `watch` creates.
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable_any changed;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    int receivers = 1;
};
}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    // The old state is released first, so receivers of the channel this sender held see the sender
    // gone before it takes over the other sender's state.
    WatchSender& operator=(WatchSender&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Publishes a value; false when no receiver is left (the value is kept anyway).
    bool send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        // Every waiter is woken because each receiver tracks its own seen version; each re-checks
        // its predicate once it holds the lock.
        state_->changed.notify_all();
        return state_->receivers > 0;
    }
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    int receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void release() {
        // A moved-from sender has no state and must not mark any channel as closed.
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->changed.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    // A new receiver counts the current version as seen, so `changed` waits for the next send
    // instead of reporting the initial value. The count is not raised here: the receiver from
    // `watch` is already counted by the initial 1.
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), seen_(state_->version) {}
    // A copy inherits the seen version, so it reports the same pending change as the original;
    // each copy adds one to the count.
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    // Moving leaves the count alone: the moved-from receiver has no state, so its destructor skips
    // the decrement.
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // The current value; marks it seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // Unlike `borrow_and_update`, `seen_` is untouched, so a following `changed` still reports the
    // pending version.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // Waits until a value newer than the last seen one arrives (true), or the
    // sender is gone / `stop` is requested with nothing new (false).
    bool changed(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, stop,
                             [&] { return state_->version != seen_ || !state_->sender_alive; });
        // A newer version wins over a gone sender or a stop request. Example: seen 2, the sender
        // sends version 3 and is destroyed; the first call returns true and marks 3 seen, the next
        // returns false at once.
        if (state_->version == seen_) return false;
        seen_ = state_->version;
        return true;
    }
    // The same wait with a time limit; a timeout with nothing new returns false, and a change
    // arriving in time returns true.
    bool changed_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, timeout,
                                 [&] { return state_->version != seen_ || !state_->sender_alive; });
        if (state_->version == seen_) return false;
        seen_ = state_->version;
        return true;
    }
    bool sender_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_alive;
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quinsely::runtime
