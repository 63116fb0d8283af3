/*
 * Decouples logging threads from a slow standard output with a producer and a consumer. sink_it_
 * formats each record and queues it under the State mutex, bounded by kBacklogBytes. A detached
 * writer thread takes the whole queue at once and writes it with the lock released, so a logging
 * thread waits only for the mutex. The relay and the writer share State through a shared_ptr, and
 * the destructor sets stopping, then waits up to kDrainWait for finished.
 */
#include "logging/stdout_relay.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quinsely::log {

struct StdoutRelay::State {
    explicit State(int out) : fd(out) {}

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    // bytes is the size of the queued lines, reset when the writer takes them; dropped counts
    // lines refused since the last report.
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    bool stopping = false;
    bool finished = false;
};

namespace {

// The whole of `text`, unless the output fails for good.
void write_all(int fd, std::string_view text) {
    // A partial write only drops the bytes written, and the loop writes the rest.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // An output opened not to wait: wait here, on this thread only.
                pollfd ready{fd, POLLOUT, 0};
                // A timeout of -1 blocks until the descriptor can take more; a poll failure other
                // than EINTR falls through to the return.
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return;  // a closed or broken output: the line is lost, the agent goes on
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void run_writer(const std::shared_ptr<StdoutRelay::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(
            lock, [&] { return !state->lines.empty() || state->dropped != 0 || state->stopping; });
        // Stopping alone does not end the loop while lines or a drop count remain, so the queue is
        // drained first.
        if (state->lines.empty() && state->dropped == 0) break;  // stopping, all written
        std::deque<std::string> batch;
        // Taking the whole deque frees the full backlog budget for producers while this batch is
        // written.
        batch.swap(state->lines);
        state->bytes = 0;
        const std::size_t dropped = std::exchange(state->dropped, 0);
        // Released so producers can keep queueing during the slow writes.
        lock.unlock();
        for (const std::string& line : batch) write_all(state->fd, line);
        if (dropped != 0) {
            write_all(state->fd, fmt::format("[{} log lines were dropped here: the standard output "
                                             "did not take them in time]\n",
                                             dropped));
        }
        lock.lock();
    }
    // Set under the lock, so the destructor's predicate sees it.
    state->finished = true;
    state->changed.notify_all();
}

}  // namespace

StdoutRelay::StdoutRelay(int fd) : state_(std::make_shared<State>(fd)) {
    // The writer holds the state itself: it may outlive the relay.
    std::thread([state = state_] {
        ::pthread_setname_np(::pthread_self(), "quinsely-log");
        run_writer(state);
    }).detach();
}

StdoutRelay::~StdoutRelay() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    // If the writer is still blocked in write or poll after the wait, the destructor returns
    // anyway; the writer's own shared_ptr keeps State alive.
    state_->changed.wait_for(lock, kDrainWait, [&] { return state_->finished; });
}

void StdoutRelay::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    {
        std::lock_guard lock(state_->mutex);
        // With 500 KiB queued, a 20 KiB line would make 520 KiB, more than 512 KiB, so it is
        // counted in dropped and not queued.
        if (state_->bytes + line.size() > kBacklogBytes) {
            ++state_->dropped;
            return;
        }
        state_->bytes += line.size();
        state_->lines.push_back(std::move(line));
    }
    state_->changed.notify_one();
}

}  // namespace quinsely::log
