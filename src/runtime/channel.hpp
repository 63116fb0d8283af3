// Unbounded multi-producer single-consumer channel. Sending never blocks; the
// channel closes for the receiver once every sender is gone and the queue is
// drained, and for senders once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quinsely::runtime {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<T> queue;
    int senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
    // Drops this sender early.
    void close() { release(); }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->ready.notify_all();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; none once the channel is closed and drained
    // (or `stop` was requested).
    std::optional<T> recv(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Waits at most `timeout`; `status` says why it returned.
    std::optional<T> recv_for(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
        std::unique_lock lock(state_->mutex);
        const bool ready = state_->ready.wait_for(
            lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        auto value = pop_locked();
        if (status) {
            *status = value ? RecvStatus::Value : (ready ? RecvStatus::Closed : RecvStatus::Timeout);
        }
        return value;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // Drops the receiver: queued values are discarded, senders see a closed channel.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    std::optional<T> pop_locked() {
        std::optional<T> value;
        if (state_->queue.empty()) return value;
        // Moved straight into the result: one move of a variant fewer, and
        // none that GCC 12 misreads as a read of uninitialised members.
        value.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quinsely::runtime
