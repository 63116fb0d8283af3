/*
 * Swaps standard output for the write end of a pipe that is first filled to capacity, so further
 * writes block until a reader thread drains it. A watchdog thread starts that reader after the
 * given time unless the test did so first. restore puts the original descriptor back and closes
 * the write end so the reader sees the pipe's end. It then joins both threads and returns what
 * came after the filler.
 */
#include "support/stdout_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quinsely::testing {

StdoutPipe::StdoutPipe(std::chrono::seconds read_anyway_after) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Filled without waiting until it takes no more; writes wait from then on.
    const int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
    // Filler blocks go in until the pipe takes no more, partial writes included; filled_ counts
    // the bytes so restore can cut them off the front of what was read.
    const std::string block(4096, 'f');
    for (;;) {
        const ssize_t n = ::write(write_fd_, block.data(), block.size());
        if (n <= 0) break;
        filled_ += static_cast<std::size_t>(n);
    }
    ::fcntl(write_fd_, F_SETFL, flags);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(write_fd_, STDOUT_FILENO);
    watchdog_ = std::thread([this, read_anyway_after] {
        std::unique_lock lock(mutex_);
        // The predicate makes the watchdog stop waiting once a reader exists, so it starts one
        // only when the time ran out first.
        if (!reading_.wait_for(lock, read_anyway_after, [&] { return reader_.joinable(); })) {
            lock.unlock();
            start_reading();
        }
    });
}

StdoutPipe::~StdoutPipe() {
    restore();
    ::close(read_fd_);
}

void StdoutPipe::start_reading() {
    std::lock_guard lock(mutex_);
    // A later call does nothing, so the watchdog and restore can both call this.
    if (reader_.joinable()) return;
    reading_.notify_all();
    reader_ = std::thread([this] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            read_.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

std::string StdoutPipe::restore() {
    if (restored_) return {};
    restored_ = true;
    // Read first: output still buffered for the pipe can then go.
    start_reading();
    if (saved_ >= 0) {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::close(write_fd_);
        write_fd_ = -1;
    }
    // With no writer left the reader sees the pipe's end.
    watchdog_.join();
    reader_.join();
    // read_ begins with the filler: 65536 filler bytes followed by "ok\n" give "ok\n".
    return read_.size() > filled_ ? read_.substr(filled_) : std::string();
}

}  // namespace quinsely::testing
