// The asynchronous runtime: detached tasks with join handles. A task body that
// throws is a programming error ("panic") and is reported as such to whoever
// joins it; it never takes the process down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace quinsely::runtime {

// Why a task produced no value: its body threw.
struct TaskPanicked {
    std::string message;
    std::string text() const { return "task panicked: " + message; }
};

namespace detail {
template <class T>
struct TaskSlot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, std::expected<void, TaskPanicked>,
                       std::optional<std::expected<T, TaskPanicked>>>
        outcome;
};

std::string describe_exception(std::exception_ptr error);
void name_current_thread(const std::string& name);

struct RuntimeCounters {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};
}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskSlot<T>> slot) : slot_(std::move(slot)) {}

    bool valid() const { return slot_ != nullptr; }
    bool is_finished() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->done;
    }
    // Waits for the task; its value, or how it failed.
    std::expected<T, TaskPanicked> join() {
        std::unique_lock lock(slot_->mutex);
        slot_->done_cv.wait(lock, [&] { return slot_->done; });
        return take_locked();
    }
    // Waits at most `timeout`; none when the task is still running.
    std::optional<std::expected<T, TaskPanicked>> join_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(slot_->mutex);
        if (!slot_->done_cv.wait_for(lock, timeout, [&] { return slot_->done; })) return std::nullopt;
        return take_locked();
    }

private:
    std::expected<T, TaskPanicked> take_locked() {
        if constexpr (std::is_void_v<T>) {
            return slot_->outcome;
        } else {
            return std::move(*slot_->outcome);
        }
    }
    std::shared_ptr<detail::TaskSlot<T>> slot_;
};

class Runtime {
public:
    Runtime() : counters_(std::make_shared<detail::RuntimeCounters>()) {}

    // Runs `body` on a task of its own. Dropping the handle detaches it.
    template <class F>
    auto spawn(F&& body, std::string name = "quinsely-task") -> JoinHandle<std::invoke_result_t<F>> {
        return launch(std::forward<F>(body), std::move(name));
    }
    // Runs blocking work (platform calls, waits) off the asynchronous tasks.
    template <class F>
    auto spawn_blocking(F&& body, std::string name = "quinsely-blocking")
        -> JoinHandle<std::invoke_result_t<F>> {
        return launch(std::forward<F>(body), std::move(name));
    }

    int running() const {
        std::lock_guard lock(counters_->mutex);
        return counters_->running;
    }
    // Waits until no task of this runtime runs; false on timeout.
    bool wait_idle(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(counters_->mutex);
        return counters_->idle.wait_for(lock, timeout, [&] { return counters_->running == 0; });
    }

private:
    template <class F>
    auto launch(F&& body, std::string name) -> JoinHandle<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto slot = std::make_shared<detail::TaskSlot<T>>();
        {
            std::lock_guard lock(counters_->mutex);
            ++counters_->running;
        }
        std::thread([slot, counters = counters_, name = std::move(name),
                     body = std::forward<F>(body)]() mutable {
            detail::name_current_thread(name);
            run_into(*slot, body);
            std::lock_guard lock(counters->mutex);
            if (--counters->running == 0) counters->idle.notify_all();
        }).detach();
        return JoinHandle<T>(std::move(slot));
    }

    template <class T, class F>
    static void run_into(detail::TaskSlot<T>& slot, F& body) {
        std::conditional_t<std::is_void_v<T>, std::expected<void, TaskPanicked>,
                           std::optional<std::expected<T, TaskPanicked>>>
            outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                body();
                outcome = {};
            } else {
                outcome.emplace(body());
            }
        } catch (...) {
            TaskPanicked panic{detail::describe_exception(std::current_exception())};
            if constexpr (std::is_void_v<T>) {
                outcome = std::unexpected(std::move(panic));
            } else {
                outcome.emplace(std::unexpected(std::move(panic)));
            }
        }
        std::lock_guard lock(slot.mutex);
        slot.outcome = std::move(outcome);
        slot.done = true;
        slot.done_cv.notify_all();
    }

    std::shared_ptr<detail::RuntimeCounters> counters_;
};

}  // namespace quinsely::runtime
