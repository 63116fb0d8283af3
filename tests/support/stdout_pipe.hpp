// Standard output moved onto a pipe that nobody reads until the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quinsely::testing {

class StdoutPipe {
  public:
    // Fills the pipe, so every further write to standard output waits. After
    // `read_anyway_after` the pipe is read whatever happens: a test that
    // fails meanwhile reports on standard output too, and must not hang.
    explicit StdoutPipe(std::chrono::seconds read_anyway_after = std::chrono::seconds(120));
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;
    // Puts standard output back and lets go of the pipe.
    ~StdoutPipe();

    // Starts taking what waits in the pipe and whatever comes after.
    void start_reading();
    // Puts standard output back; gives what was written to the pipe after
    // its filling. Once only.
    std::string restore();

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    int saved_ = -1;
    std::size_t filled_ = 0;
    bool restored_ = false;
    std::mutex mutex_;
    std::condition_variable reading_;
    std::thread reader_;
    std::thread watchdog_;
    std::string read_;
};

}  // namespace quinsely::testing
