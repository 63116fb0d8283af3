/*
 * Tasks are posted to a shared State, made of a mutex-guarded deque, a closed flag and a condition
 * variable, and run by one worker thread. That thread starts on the first post and drains tasks in
 * order. The worker holds its own shared_ptr to State, so the state outlives the queue object even
 * when the thread is detached. close marks the queue closed, drops pending tasks, wakes the worker
 * and joins it.
 */
#include "platform/serial_queue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
};

namespace {

void drain(const std::shared_ptr<SerialQueue::State>& state, const std::string& name) {
    runtime::detail::name_current_thread(name);
    std::unique_lock lock(state->mutex);
    for (;;) {
        // The predicate guards against spurious wakeups. `closed` is checked first, so no queued
        // task starts once close has run.
        state->ready.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
        if (state->closed) return;
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        // The lock is released while the task runs, so post and close are not held up by it.
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A callback that throws must not take the platform's thread down.
            QLOG_ERROR("quinsely_desktop::platform", "A platform callback failed: {}",
                       runtime::detail::describe_exception(std::current_exception()));
        }
        lock.lock();
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string thread_name)
    : state_(std::make_shared<State>()), thread_name_(std::move(thread_name)) {}

SerialQueue::~SerialQueue() {
    close();
}

bool SerialQueue::post(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // The thread starts with the first task, so idle queues cost nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([state = state_, name = thread_name_] { drain(state, name); });
    }
    state_->tasks.push_back(std::move(task));
    state_->ready.notify_one();
    return true;
}

void SerialQueue::close() {
    std::thread worker;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->tasks.clear();
        state_->ready.notify_all();
        // Moving the thread out under the lock means a second close finds nothing to join. The
        // join then happens without the mutex, which the worker needs in order to return.
        worker = std::move(thread_);
    }
    if (worker.joinable()) join_unless_self(worker);
}

void join_unless_self(std::thread& thread) {
    // Joining the calling thread itself would throw std::system_error, so the thread is detached
    // instead.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace quinsely::platform
