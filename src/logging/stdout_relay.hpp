// The log's standard output, written by a thread of its own. A terminal or
// pipe that reads slowly, or not at all, would otherwise hold up every thread
// that logs, the capture's among them, for as long as it does not read.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quinsely::log {

class StdoutRelay : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Lines waiting beyond this many bytes are dropped and counted; once the
    // output takes lines again, a line says how many were dropped.
    static constexpr std::size_t kBacklogBytes = 512 * 1024;
    // How long the end waits for waiting lines to be written.
    static constexpr std::chrono::seconds kDrainWait{2};

    // Writes to file descriptor `fd` (standard output unless told).
    explicit StdoutRelay(int fd = 1);
    StdoutRelay(const StdoutRelay&) = delete;
    StdoutRelay& operator=(const StdoutRelay&) = delete;
    // Writes what waits, for at most kDrainWait; a writer still held by its
    // output after that is left to end by itself.
    ~StdoutRelay() override;

    struct State;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quinsely::log
