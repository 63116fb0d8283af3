/*
 * Forks a child that opens its own X connection, makes the three test windows, maps two of them,
 * writes their ids into a pipe and repaints the red one forever. The parent reads the ids and
 * returns them with the child's pid, or -1 when anything failed. stop_window_owner kills the
 * child; when its connection closes, the X server destroys the windows. A pid above zero is the
 * rule for whether there is something to stop.
 */
#include "test_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quinsely::platform {

namespace {

// Format 8 with the string's length as the count: the property holds the bytes without a
// terminating null.
void set_text(::Display* d, ::Window w, const char* property, const char* type,
              const std::string& text) {
    XChangeProperty(d, w, XInternAtom(d, property, False), XInternAtom(d, type, False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

::Window make_window(::Display* d, const std::string& title, int x, int y, unsigned long colour) {
    const int screen = DefaultScreen(d);
    ::Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, kWindowWidth, kWindowHeight, 0,
                                     0, colour);
    set_text(d, w, "_NET_WM_NAME", "UTF8_STRING", title);
    XStoreName(d, w, title.c_str());
    // WM_CLASS instance and class names; the const_cast is needed only because XClassHint takes
    // non-const pointers.
    XClassHint hint{const_cast<char*>("quinselytest"), const_cast<char*>("QuinselyTest")};
    XSetClassHint(d, w, &hint);
    // Xlib takes format-32 property data as longs even on 64-bit systems, so the pid is stored in
    // a long.
    const long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return w;
}

}  // namespace

// The child: makes the windows, reports their ids, then paints a white bar
// moving across the red window until it is killed (which destroys them all).
void run_window_owner(const std::string& display_name, int report) {
    ::Display* d = XOpenDisplay(display_name.c_str());
    // _exit ends the child without running the parent's exit handlers, and the distinct codes tell
    // a failed open (2) from a short write (3).
    if (!d) _exit(2);
    const ::Window shown = make_window(d, "Quinsely test window", kWindowX, kWindowY, 0xff0000);
    const ::Window hidden = make_window(d, "Hidden test window", 400, 50, 0x00ff00);
    const ::Window dock = make_window(d, "Test dock", 400, 400, 0x0000ff);
    const Atom dock_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
    XMapWindow(d, shown);
    XMapWindow(d, dock);
    // The server has created and mapped the windows before their ids are reported.
    XSync(d, False);
    // X window ids fit in 32 bits, so the report is always 12 bytes, written in one call.
    const std::uint32_t ids[3] = {static_cast<std::uint32_t>(shown),
                                  static_cast<std::uint32_t>(hidden),
                                  static_cast<std::uint32_t>(dock)};
    if (write(report, ids, sizeof ids) != sizeof ids) _exit(3);
    close(report);
    GC gc = XCreateGC(d, shown, 0, nullptr);
    for (unsigned step = 0;; ++step) {
        XSetForeground(d, gc, 0xff0000);
        XFillRectangle(d, shown, gc, 0, 0, kWindowWidth, kWindowHeight);
        XSetForeground(d, gc, 0xffffff);
        // The bar starts at step × 8 modulo 320 (step 41 gives 8), is 16 pixels wide and fills the
        // top quarter, 60 rows. Near the right edge it is clipped.
        XFillRectangle(d, shown, gc, static_cast<int>(step * 8 % kWindowWidth), 0, 16,
                       kWindowHeight / 4);
        XSync(d, False);
        // About 50 repaints a second.
        usleep(20'000);
    }
}

TestWindows start_window_owner(const std::string& display_name) {
    TestWindows windows;
    int ends[2];
    // Without a pipe, the windows come back with owner -1.
    if (pipe(ends) != 0) return windows;
    const pid_t owner = fork();
    if (owner == 0) {
        close(ends[0]);
        run_window_owner(display_name, ends[1]);
    }
    // With the write end closed here, read returns early if the child dies before writing, instead
    // of blocking.
    close(ends[1]);
    std::uint32_t ids[3] = {};
    // A failed fork (-1) or a short read both count as not reported.
    const bool reported = owner > 0 && read(ends[0], ids, sizeof ids) == sizeof ids;
    close(ends[0]);
    // A child that started but did not report is killed and reaped, so no process or zombie is
    // left behind.
    if (owner > 0 && !reported) {
        kill(owner, SIGKILL);
        waitpid(owner, nullptr, 0);
    }
    if (!reported) return windows;
    windows.owner = owner;
    windows.shown = ids[0];
    windows.hidden = ids[1];
    windows.dock = ids[2];
    return windows;
}

void stop_window_owner(TestWindows& windows) {
    if (windows.owner <= 0) return;
    kill(windows.owner, SIGKILL);
    waitpid(windows.owner, nullptr, 0);
    // Resetting the pid makes a second stop do nothing.
    windows.owner = -1;
}

}  // namespace quinsely::platform
