// Reads of other applications' interfaces that the reading thread's stop
// ends. The cross-platform reading calls carry no stop token, so a thread that
// may be stopped while it reads (the meeting scanner, the participant reads)
// opens a scope with its token; a desktop whose reads can wait on other
// processes (AT-SPI calls) gives up on them once that token is stopped, and
// further reads on that thread fail at once.
#pragma once

#include <stop_token>

namespace quinsely::platform {

class ReadStopScope {
  public:
    explicit ReadStopScope(std::stop_token stop);
    ~ReadStopScope();
    ReadStopScope(const ReadStopScope&) = delete;
    ReadStopScope& operator=(const ReadStopScope&) = delete;

    // The calling thread's innermost scope's token; one that never stops outside any scope.
    static std::stop_token current();

  private:
    std::stop_token previous_;
};

}  // namespace quinsely::platform
