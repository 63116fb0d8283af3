/*
 * Answers questions about the X server's screen and windows and grabs its pixels: the monitors,
 * the top-level windows front first, the active window's process, whether a window still exists,
 * raising a window, and a scaled BGRA copy of a monitor or window. Every public function runs its
 * Xlib calls through an XConnection, under the connection's lock; all but monitors use checked, so
 * an X error such as a window vanishing mid-read becomes a code instead of ending the process. The
 * property helpers wrap XGetWindowProperty and hand its buffer to XPtr, which frees it with XFree.
 */
#include "platform/linux/x_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quinsely::platform::linux_desktop {
namespace {

// Frees memory Xlib allocated, such as property data and child lists; a null pointer is skipped.
struct XFreeDeleter {
    void operator()(void* data) const {
        if (data) XFree(data);
    }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct XImageDeleter {
    void operator()(XImage* image) const {
        if (image) XDestroyImage(image);
    }
};

// only_if_exists is False, so a name the server has not seen yet is created rather than answered
// with None.
Atom atom(::Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

// A property's raw value: its type, format and items (none when unreadable).
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    XPtr<unsigned char> data;
};

// length is counted in 32-bit units, as Xlib does, read from offset 0 without deleting the
// property; any bytes left beyond it are ignored. A failed request yields an empty Property whose
// type is None.
Property read_property(::Display* d, ::Window w, Atom property, Atom type, long length) {
    Property result;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, w, property, 0, length, False, type, &result.type, &result.format,
                           &result.count, &after, &raw) != Success) {
        return {};
    }
    result.data.reset(raw);
    return result;
}

// 65536 units, that is 256 KiB of property data.
constexpr long kMaxPropertyLength = 1 << 16;

// The items of a property of `type` and 32-bit format (longs on the client side).
std::vector<unsigned long> long_property(::Display* d, ::Window w, Atom property, Atom type) {
    const auto value = read_property(d, w, property, type, kMaxPropertyLength);
    // Xlib returns format-32 items as C longs, so on a 64-bit client each item takes 8 bytes,
    // matching unsigned long. A property of another type comes back with that type and no items,
    // hence the type check.
    if (value.type != type || value.format != 32 || !value.data) return {};
    const auto* items = reinterpret_cast<const unsigned long*>(value.data.get());
    return {items, items + value.count};
}

std::optional<std::string> text_property(::Display* d, ::Window w, Atom property, Atom type) {
    const auto value = read_property(d, w, property, type, kMaxPropertyLength);
    // For format 8, count is the number of bytes, and the text may contain NULs.
    if (value.type != type || value.format != 8 || !value.data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.data.get()), value.count);
}

bool has_property(::Display* d, ::Window w, Atom property) {
    // Asking for zero length returns only the type; None means the window has no such property.
    return read_property(d, w, property, AnyPropertyType, 0).type != None;
}

std::optional<WmClass> wm_class(::Display* d, ::Window w) {
    // WM_CLASS holds instance and class, each NUL-terminated: "editor\0Editor\0" gives instance
    // "editor" and class "Editor". Without a NUL the whole text is the instance and the class
    // stays unset.
    auto text = text_property(d, w, XA_WM_CLASS, XA_STRING);
    if (!text) return std::nullopt;
    const auto split = text->find('\0');
    WmClass result;
    result.instance = text->substr(0, split);
    if (split != std::string::npos) {
        auto rest = text->substr(split + 1);
        result.class_name = rest.substr(0, rest.find('\0'));
    }
    return result;
}

std::int32_t layer_of(::Display* d, ::Window w) {
    // Only the first listed type counts: normal and dialog windows, and windows without the
    // property, are layer 0; docks are 20, the desktop -1, and any other type 3.
    const auto types = long_property(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (types.empty()) return 0;
    const Atom type = types.front();
    if (type == atom(d, "_NET_WM_WINDOW_TYPE_NORMAL") ||
        type == atom(d, "_NET_WM_WINDOW_TYPE_DIALOG")) {
        return 0;
    }
    if (type == atom(d, "_NET_WM_WINDOW_TYPE_DOCK")) return 20;
    if (type == atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) return -1;
    return 3;
}

std::optional<XWindowRecord> describe(::Display* d, ::Window w) {
    XWindowAttributes attributes{};
    // Only a failed attribute read drops the window; any other property that is missing just
    // leaves its field empty.
    if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
    XWindowRecord record;
    record.id = static_cast<std::uint32_t>(w);
    int x = 0;
    int y = 0;
    ::Window child = None;
    // Position is the window's origin translated into root coordinates, while the size comes from
    // its attributes. If the translation fails, x and y stay 0.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    record.frame = Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    // The UTF-8 EWMH name comes first, and the STRING-typed WM_NAME is used when it is absent.
    record.title = text_property(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"));
    if (!record.title) record.title = text_property(d, w, XA_WM_NAME, XA_STRING);
    const auto states = long_property(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM);
    const bool hidden =
        std::find(states.begin(), states.end(), atom(d, "_NET_WM_STATE_HIDDEN")) != states.end();
    // A mapped window that the window manager marks hidden still counts as off screen.
    record.on_screen = attributes.map_state == IsViewable && !hidden;
    record.layer = layer_of(d, w);
    const auto pid = long_property(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
    if (!pid.empty()) record.pid = static_cast<std::int32_t>(pid.front());
    record.wm_class = wm_class(d, w);
    return record;
}

// Front first.
std::vector<::Window> stacking(::Display* d) {
    const ::Window root = DefaultRootWindow(d);
    auto listed = long_property(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    // The EWMH list is ordered bottom to top, so it is reversed to put the front first.
    if (!listed.empty()) return {listed.rbegin(), listed.rend()};

    ::Window root_return = None;
    ::Window parent = None;
    ::Window* raw = nullptr;
    unsigned int count = 0;
    // Used when the window manager publishes no list. XQueryTree returns the root's children
    // bottom to top, so they are walked from the last, keeping mapped windows that are not
    // override-redirect.
    if (!XQueryTree(d, root, &root_return, &parent, &raw, &count)) return {};
    XPtr<::Window> children(raw);
    std::vector<::Window> mapped;
    for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, raw[i], &attributes)) continue;
        if (attributes.map_state == IsUnmapped || attributes.override_redirect) continue;
        mapped.push_back(raw[i]);
    }
    // Windows carrying WM_STATE are the ones a window manager manages. When none do, windows with
    // WM_CLASS stand in, and the result may be empty.
    const Atom wm_state = atom(d, "WM_STATE");
    std::vector<::Window> managed;
    for (const auto w : mapped) {
        if (has_property(d, w, wm_state)) managed.push_back(w);
    }
    if (!managed.empty()) return managed;
    std::vector<::Window> classed;
    for (const auto w : mapped) {
        if (has_property(d, w, XA_WM_CLASS)) classed.push_back(w);
    }
    return classed;
}

// Scales a masked channel to 0–255. For the mask 0xF800, shift is 11 and max is 31, so a raw 16
// gives 16 × 255 / 31 = 131 and 31 gives 255. The shift loop ends because the mask is nonzero.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// Nearest-neighbour scaling into opaque BGRA.
Image scaled(XImage& source, std::uint32_t width, std::uint32_t height) {
    Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // direct holds for 32-bit little-endian pixels with red, green and blue in these masks. Their
    // bytes already lie in memory as B, G, R, so they are copied without calling XGetPixel.
    const bool direct = source.bits_per_pixel == 32 && source.red_mask == 0xff0000 &&
                        source.green_mask == 0xff00 && source.blue_mask == 0xff &&
                        source.byte_order == LSBFirst;
    for (std::uint32_t row = 0; row < height; ++row) {
        // Each output pixel takes the source pixel its position maps to: scaling 1920 columns to
        // 960, column 1 reads source column 2. The 64-bit product keeps the multiplication from
        // overflowing.
        const int sy = static_cast<int>(std::uint64_t{row} * source.height / height);
        for (std::uint32_t col = 0; col < width; ++col) {
            const int sx = static_cast<int>(std::uint64_t{col} * source.width / width);
            std::uint8_t* out = &image.bgra[(std::size_t{row} * width + col) * 4];
            if (direct) {
                const auto* in = reinterpret_cast<const std::uint8_t*>(source.data) +
                                 std::size_t(sy) * source.bytes_per_line + std::size_t(sx) * 4;
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            } else {
                const unsigned long pixel = XGetPixel(&source, sx, sy);
                out[0] = channel(pixel, source.blue_mask);
                out[1] = channel(pixel, source.green_mask);
                out[2] = channel(pixel, source.red_mask);
            }
            // Alpha is set opaque in both paths, whatever the source's fourth byte holds.
            out[3] = 255;
        }
    }
    return image;
}

// The name the user knows a monitor by: its output's ("HDMI-1"), else its
// place among the monitors and its size. The display ID (an output's XID)
// means nothing to anybody.
std::string monitor_name(::Display* d, Atom name, std::size_t index, int width, int height) {
    if (name != None) {
        // The text from XGetAtomName is freed with XFree; an empty name falls back like a missing
        // one.
        std::unique_ptr<char, int (*)(void*)> text(XGetAtomName(d, name), XFree);
        if (text && *text) return text.get();
    }
    // The first monitor at 1920 by 1080 with no name becomes "Display 1 (1920×1080)".
    return "Display " + std::to_string(index + 1) + " (" + std::to_string(width) + "\u00d7" +
           std::to_string(height) + ")";
}

}  // namespace

std::vector<Display> monitors(x11::XConnection& x) {
    return x.with([](::Display* d) {
        std::vector<Display> displays;
        int count = 0;
        // Only active monitors are asked for. The ID is the first output's XID, or the monitor's
        // name atom when it has no output.
        XRRMonitorInfo* raw = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
        std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> infos(raw, &XRRFreeMonitors);
        for (int i = 0; raw && i < count; ++i) {
            const auto& m = raw[i];
            Display display;
            display.id = m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0])
                                       : static_cast<std::uint32_t>(m.name);
            display.width = static_cast<std::uint32_t>(m.width);
            display.height = static_cast<std::uint32_t>(m.height);
            display.frame = Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
            // displays.size() is the monitor's place among those listed so far, and it is used
            // only in the fallback name.
            display.name = monitor_name(d, m.name, displays.size(), m.width, m.height);
            displays.push_back(display);
        }
        // When RandR lists nothing, one display with ID 1 covers the whole default screen.
        if (displays.empty()) {
            const int screen = DefaultScreen(d);
            Display display;
            display.id = 1;
            display.width = static_cast<std::uint32_t>(DisplayWidth(d, screen));
            display.height = static_cast<std::uint32_t>(DisplayHeight(d, screen));
            display.frame = Rect{0, 0, double(display.width), double(display.height)};
            display.name =
                monitor_name(d, None, 0, DisplayWidth(d, screen), DisplayHeight(d, screen));
            displays.push_back(display);
        }
        return displays;
    });
}

std::vector<XWindowRecord> top_level_windows(x11::XConnection& x) {
    std::vector<XWindowRecord> records;
    // A window that goes while it is read is left out (its error is recorded).
    x.checked([&](::Display* d) {
        for (const auto w : stacking(d)) {
            if (auto record = describe(d, w)) records.push_back(std::move(*record));
        }
    });
    return records;
}

std::optional<std::int32_t> active_pid(x11::XConnection& x) {
    std::optional<std::int32_t> pid;
    x.checked([&](::Display* d) {
        const auto active =
            long_property(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        // No active window, a None window, or a window without _NET_WM_PID leaves pid empty.
        if (active.empty() || active.front() == None) return;
        const auto owner = long_property(d, active.front(), atom(d, "_NET_WM_PID"), XA_CARDINAL);
        if (!owner.empty()) pid = static_cast<std::int32_t>(owner.front());
    });
    return pid;
}

bool window_exists(x11::XConnection& x, std::uint32_t window) {
    // XID 0 is taken as no window and answers false without a round trip.
    if (window == 0) return false;
    bool answered = false;
    const int error = x.checked([&](::Display* d) {
        XWindowAttributes attributes{};
        answered = XGetWindowAttributes(d, window, &attributes) != 0;
    });
    // A window counts only when its attributes were returned and no X error was recorded.
    return error == 0 && answered;
}

void activate_window(x11::XConnection& x, std::uint32_t window) {
    x.checked([&](::Display* d) {
        const ::Window root = DefaultRootWindow(d);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: the user asked for it
        event.xclient.data.l[1] = CurrentTime;
        // The message goes to the root window with both substructure masks, which is how a window
        // manager receives such requests.
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        // Without a window manager nobody answers that: raise it ourselves.
        XRaiseWindow(d, window);
    });
}

Result<Image> grab(x11::XConnection& x, const ContentFilter& filter,
                   const std::vector<Display>& displays, std::uint32_t width,
                   std::uint32_t height) {
    std::unique_ptr<XImage, XImageDeleter> picture;
    const int error = x.checked([&](::Display* d) {
        // A window is grabbed at its own size from its origin, and only while viewable; otherwise
        // picture stays null.
        if (filter.kind == ContentFilter::Kind::Window) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(d, filter.id, &attributes) ||
                attributes.map_state != IsViewable) {
                return;
            }
            picture.reset(XGetImage(d, filter.id, 0, 0, attributes.width, attributes.height,
                                    AllPlanes, ZPixmap));
            return;
        }
        // A display is grabbed from the root window at its frame's position and its recorded size;
        // an ID that matches no display leaves picture null.
        for (const auto& display : displays) {
            if (display.id != filter.id) continue;
            picture.reset(XGetImage(d, DefaultRootWindow(d), int(display.frame.x),
                                    int(display.frame.y), display.width, display.height, AllPlanes,
                                    ZPixmap));
        }
    });
    // An X error and a missing picture both become kContentUnavailable. Otherwise the grab is
    // scaled to width × height, and a zero width or height gives an empty image.
    if (error != 0 || !picture) return fail(std::string(kContentUnavailable));
    return scaled(*picture, width, height);
}

}  // namespace quinsely::platform::linux_desktop
