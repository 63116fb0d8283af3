// One connection to an X server, shared by the threads of the Linux desktop:
// every Xlib call on it runs under its lock (`with`), and X protocol errors
// on it (a window that vanished between two requests) are recorded for the
// caller instead of ending the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/error.hpp"

typedef struct _XDisplay Display;

namespace quinsely::platform::x11 {

class XConnection {
  public:
    // `name` none: $DISPLAY.
    static Result<std::unique_ptr<XConnection>> open(std::optional<std::string> name = {});
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // The display's name as Xlib resolved it (":0").
    const std::string& name() const { return name_; }

    // Runs `calls` with the display under the connection's lock.
    template <typename Calls>
    auto with(Calls&& calls) {
        std::lock_guard lock(mutex_);
        guard_errors();
        return calls(display_);
    }
    // Runs `calls` under the lock, waits for the server to have handled them
    // and returns the first X error code they caused (0: none).
    int checked(const std::function<void(::Display*)>& calls);

  private:
    XConnection(::Display* display, std::string name);
    // Errors on this display are recorded, not fatal.
    void guard_errors();

    std::mutex mutex_;
    ::Display* display_;
    std::string name_;
};

// True when an X server answers at `name` (none: $DISPLAY).
bool display_reachable(std::optional<std::string> name = {});

}  // namespace quinsely::platform::x11
