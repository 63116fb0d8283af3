#include "platform/linux/x_connection.hpp"

#include <X11/Xlib.h>

#include <fmt/format.h>

#include <atomic>
#include <unordered_map>

namespace quinsely::platform::x11 {
namespace {

// Xlib has one error handler per process. Ours records errors on the
// connections it traps (their calls run under the connection's lock, so one
// slot per connection suffices) and hands every other display's errors to the
// handler it replaced (GDK's, for instance).
class ErrorTraps {
  public:
    static ErrorTraps& instance() {
        static ErrorTraps traps;
        return traps;
    }

    void add(::Display* display) {
        std::lock_guard lock(mutex_);
        codes_.emplace(display, 0);
    }
    void remove(::Display* display) {
        std::lock_guard lock(mutex_);
        codes_.erase(display);
    }
    // Makes sure our handler is the installed one: another library may have
    // set its own since.
    void install() {
        std::lock_guard lock(mutex_);
        if (!default_) {
            // Setting none installs Xlib's default, which names itself when replaced.
            const XErrorHandler current = XSetErrorHandler(nullptr);
            default_ = XSetErrorHandler(current);
        }
        const XErrorHandler previous = XSetErrorHandler(&ErrorTraps::handle);
        if (previous != &ErrorTraps::handle) chained_ = previous;
    }
    int take(::Display* display) {
        std::lock_guard lock(mutex_);
        return std::exchange(codes_[display], 0);
    }

  private:
    static int handle(::Display* display, XErrorEvent* event) {
        auto& self = instance();
        XErrorHandler chained = nullptr;
        {
            std::lock_guard lock(self.mutex_);
            auto it = self.codes_.find(display);
            if (it != self.codes_.end()) {
                if (it->second == 0) it->second = event->error_code;
                return 0;
            }
            chained = self.chained_;
            if (chained == self.default_) chained = nullptr;
        }
        // Xlib's default ends the process: an error on another library's
        // connection (a capture's source reading a window that just went)
        // must not take the agent down with it.
        if (!chained || chained == self.default_) return 0;
        return chained(display, event);
    }

    std::mutex mutex_;
    std::unordered_map<::Display*, int> codes_;
    XErrorHandler chained_ = nullptr;
    XErrorHandler default_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::open(std::optional<std::string> name) {
    ::Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (!display) {
        return fail(fmt::format("The X display {} cannot be opened",
                                name ? *name : std::string(XDisplayName(nullptr))));
    }
    // A lost server makes further calls fail instead of ending the process.
    XSetIOErrorExitHandler(
        display, [](::Display*, void*) {}, nullptr);
    ErrorTraps::instance().add(display);
    return std::unique_ptr<XConnection>(new XConnection(display, DisplayString(display)));
}

XConnection::XConnection(::Display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

XConnection::~XConnection() {
    std::lock_guard lock(mutex_);
    XCloseDisplay(display_);
    ErrorTraps::instance().remove(display_);
}

int XConnection::checked(const std::function<void(::Display*)>& calls) {
    std::lock_guard lock(mutex_);
    auto& traps = ErrorTraps::instance();
    traps.install();
    XSync(display_, False);
    traps.take(display_);  // earlier errors are not these calls'
    calls(display_);
    XSync(display_, False);
    return traps.take(display_);
}

void XConnection::guard_errors() {
    ErrorTraps::instance().install();
}

bool display_reachable(std::optional<std::string> name) {
    auto connection = XConnection::open(std::move(name));
    return connection.has_value();
}

}  // namespace quinsely::platform::x11
