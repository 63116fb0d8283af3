// A listening TCP socket on a free loopback port, closed when dropped: for
// tests that play a peer no HTTP library would (one that never answers, or
// drops every connection).
#pragma once

#include <string>

namespace quinsely::testing {

class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Wakes a thread blocked in accept() on it, then closes it.
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace quinsely::testing
