#include "platform/linux/x_window_pixels.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "logging/log.hpp"
#include "platform/linux/x_connection.hpp"
#include "platform/screen_types.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::window_capture";

// Refreshes (about a frame each) a newly mapped window may take to paint.
constexpr int kPaintWait = 15;

struct XImageDeleter {
    void operator()(XImage* image) const {
        if (image) XDestroyImage(image);
    }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// The window's geometry as its pixmap holds it: the border surrounds the content.
struct WindowShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t border = 0;
    friend bool operator==(const WindowShape&, const WindowShape&) = default;
};

// Copies 32-bit pixels in the image's byte order into BGRA rows.
void copy_rows(const XImage& image, std::uint32_t width, std::uint32_t height, std::uint8_t* into,
               std::size_t stride) {
    const std::size_t row = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const std::uint8_t*>(image.data) +
                           std::size_t(y) * static_cast<std::size_t>(image.bytes_per_line);
        std::uint8_t* to = into + std::size_t(y) * stride;
        if (image.byte_order == LSBFirst) {
            std::memcpy(to, from, row);
            continue;
        }
        for (std::size_t x = 0; x < row; x += 4) {
            to[x] = from[x + 3];
            to[x + 1] = from[x + 2];
            to[x + 2] = from[x + 1];
            to[x + 3] = from[x];
        }
    }
}

// Blends the pointer's picture (premultiplied ARGB, as XFixes hands it) into
// BGRA rows, scaled by `scale` with its top left corner at (`left`, `top`)
// of a picture `width` × `height`.
void blend_pointer(const XFixesCursorImage& pointer, double left, double top, double scale,
                   std::uint8_t* into, std::size_t stride, std::uint32_t width,
                   std::uint32_t height) {
    const auto span_x = static_cast<long>(std::ceil(pointer.width * scale));
    const auto span_y = static_cast<long>(std::ceil(pointer.height * scale));
    for (long dy = 0; dy < span_y; ++dy) {
        const long y = static_cast<long>(top) + dy;
        if (y < 0 || y >= long(height)) continue;
        const auto sy = std::min<long>(long(dy / scale), pointer.height - 1);
        for (long dx = 0; dx < span_x; ++dx) {
            const long x = static_cast<long>(left) + dx;
            if (x < 0 || x >= long(width)) continue;
            const auto sx = std::min<long>(long(dx / scale), pointer.width - 1);
            const auto argb = static_cast<std::uint32_t>(pointer.pixels[sy * pointer.width + sx]);
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* p = into + std::size_t(y) * stride + std::size_t(x) * 4;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t source = (argb >> (8 * c)) & 0xff;
                p[c] = static_cast<std::uint8_t>(source + p[c] * (255 - alpha) / 255);
            }
        }
    }
}

}  // namespace

Placement letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t into_width,
                    std::uint32_t into_height) {
    if (width == 0 || height == 0 || into_width == 0 || into_height == 0) return {};
    // Compared in 64 bits: which side limits the scale.
    const auto wide = std::uint64_t{width} * into_height >= std::uint64_t{height} * into_width;
    Placement placed;
    if (wide) {
        placed.width = into_width;
        placed.height = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            (std::uint64_t{height} * into_width + width / 2) / width, 1, into_height));
    } else {
        placed.height = into_height;
        placed.width = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            (std::uint64_t{width} * into_height + height / 2) / height, 1, into_width));
    }
    placed.x = (into_width - placed.width) / 2;
    placed.y = (into_height - placed.height) / 2;
    return placed;
}

// Every server-side object of one reader, released in reverse order of making.
struct XWindowPixels::Resources {
    std::unique_ptr<x11::XConnection> x;
    ::Window window = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool redirected = false;
    // The picture the pixels are read from: ARGB, `width` × `height`.
    Pixmap canvas = 0;
    Picture canvas_picture = 0;
    // The window's named pixmap; kept after the window hides, so pictures
    // hold its last pixels.
    Pixmap named = 0;
    Picture named_picture = 0;
    WindowShape shape;
    bool pointer_shown = false;  // drawn into the pictures (needs XFixes)
    bool shown = false;          // as the last refresh found the window
    bool stale = true;           // the named pixmap no longer is the window's
    bool closed = false;
    // A newly mapped window's pixmap starts with what lay beneath it; it is
    // named once the window has painted itself (or after `kPaintWait` refreshes).
    Damage damage = 0;
    int damage_event = 0;
    bool painted = true;
    int paint_wait = 0;
    // Shared memory for the read; none where the server cannot reach ours.
    XShmSegmentInfo shm{};
    XImagePtr shm_image;

    ~Resources() {
        if (!x) return;
        x->checked([&](::Display* d) {
            if (shm_image) {
                XShmDetach(d, &shm);
                shm_image->data = nullptr;  // the segment is not Xlib's to free
                shm_image.reset();
            }
            release_named(d);
            if (damage && !closed) XDamageDestroy(d, damage);
            if (canvas_picture) XRenderFreePicture(d, canvas_picture);
            if (canvas) XFreePixmap(d, canvas);
            // The window may be gone already: the error is only recorded.
            if (redirected && !closed) {
                XCompositeUnredirectWindow(d, window, CompositeRedirectAutomatic);
            }
            if (!closed) XSelectInput(d, window, NoEventMask);
        });
        if (shm.shmaddr) shmdt(shm.shmaddr);
    }

    // Draws the pointer where it is over the window, at the window's scale.
    void draw_pointer(std::uint8_t* into, std::size_t stride) {
        if (!pointer_shown || !shown) return;  // a held picture shows no pointer
        const Placement placed = letterbox(shape.width, shape.height, width, height);
        x->with([&](::Display* d) {
            int window_x = 0;
            int window_y = 0;
            ::Window child = 0;
            if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &window_x, &window_y,
                                       &child)) {
                return;
            }
            XFixesCursorImage* pointer = XFixesGetCursorImage(d);
            if (!pointer) return;
            const double scale = double(placed.width) / shape.width;
            const double left = placed.x + (pointer->x - pointer->xhot - window_x) * scale;
            const double top = placed.y + (pointer->y - pointer->yhot - window_y) * scale;
            blend_pointer(*pointer, left, top, scale, into, stride, width, height);
            XFree(pointer);
        });
    }

    void release_named(::Display* d) {
        if (named_picture) XRenderFreePicture(d, named_picture);
        if (named) XFreePixmap(d, named);
        named_picture = 0;
        named = 0;
    }

    // Attaches a shared-memory image of the canvas; false where the server
    // has no MIT-SHM or cannot reach this process's memory (another host).
    bool attach_shared_memory() {
        const bool offered = x->with([](::Display* d) { return XShmQueryExtension(d) == True; });
        if (!offered) return false;
        XImage* image = x->with([&](::Display* d) {
            const int screen = DefaultScreen(d);
            return XShmCreateImage(d, DefaultVisual(d, screen), 32, ZPixmap, nullptr, &shm, width,
                                   height);
        });
        if (!image) return false;
        shm_image.reset(image);
        const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            shm_image.reset();
            return false;
        }
        void* address = shmat(shm.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
            shm_image.reset();
            return false;
        }
        shm.shmaddr = static_cast<char*>(address);
        shm_image->data = shm.shmaddr;
        shm.readOnly = False;
        const int error = x->checked([&](::Display* d) { XShmAttach(d, &shm); });
        // Attached or not, the segment goes once the last user detaches.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (error != 0) {
            shm_image->data = nullptr;
            shm_image.reset();
            shmdt(shm.shmaddr);
            shm.shmaddr = nullptr;
            return false;
        }
        return true;
    }

    bool exists() {
        bool readable = false;
        const int error = x->checked([&](::Display* d) {
            XWindowAttributes attributes{};
            readable = XGetWindowAttributes(d, window, &attributes) != 0;
        });
        return error == 0 && readable;
    }

    // Names the window's current pixmap and sets its scaling into the canvas.
    // Leaves the last one in place when the window is not viewable.
    WindowState name() {
        WindowState state = WindowState::Hidden;
        bool gone = false;
        const int error = x->checked([&](::Display* d) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(d, window, &attributes)) {
                gone = true;
                return;
            }
            if (attributes.map_state != IsViewable) return;
            XRenderPictFormat* format = XRenderFindVisualFormat(d, attributes.visual);
            if (!format) return;
            release_named(d);
            named = XCompositeNameWindowPixmap(d, window);
            XRenderPictureAttributes pad{};
            pad.repeat = RepeatPad;  // no transparent fringe where the filter reaches the edge
            named_picture = XRenderCreatePicture(d, named, format, CPRepeat, &pad);
            shape = {static_cast<std::uint32_t>(attributes.width),
                     static_cast<std::uint32_t>(attributes.height),
                     static_cast<std::uint32_t>(attributes.border_width)};
            const Placement placed = letterbox(shape.width, shape.height, width, height);
            // Maps a canvas point (relative to the placement) to a pixmap point.
            const double scale = double(shape.width) / placed.width;
            const double scale_y = double(shape.height) / placed.height;
            XTransform transform{{{XDoubleToFixed(scale), 0, XDoubleToFixed(shape.border)},
                                  {0, XDoubleToFixed(scale_y), XDoubleToFixed(shape.border)},
                                  {0, 0, XDoubleToFixed(1)}}};
            XRenderSetPictureTransform(d, named_picture, &transform);
            XRenderSetPictureFilter(d, named_picture, FilterBilinear, nullptr, 0);
            state = WindowState::Shown;
        });
        if (gone || error != 0) {
            x->with([&](::Display* d) { release_named(d); });
            // A destroyed window is unmapped first: its unmapping is no hiding
            // when the window can no longer be read.
            if (gone || !exists()) {
                closed = true;
                return WindowState::Closed;
            }
            return WindowState::Hidden;
        }
        if (state == WindowState::Shown) stale = false;
        return state;
    }
};

XWindowPixels::XWindowPixels(std::unique_ptr<Resources> resources) : x_(std::move(resources)) {}
XWindowPixels::~XWindowPixels() = default;

Result<std::unique_ptr<XWindowPixels>> XWindowPixels::open(const std::string& display_name,
                                                           std::uint32_t window,
                                                           std::uint32_t width,
                                                           std::uint32_t height,
                                                           bool with_pointer) {
    if (width == 0 || height == 0) return fail("A window picture needs a size");
    auto connection = x11::XConnection::open(display_name);
    if (!connection) return std::unexpected(connection.error());
    auto r = std::make_unique<Resources>();
    r->x = std::move(*connection);
    r->window = window;
    r->width = width;
    r->height = height;

    const bool extensions = r->x->with([](::Display* d) {
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 2;
        // Naming a window's pixmap came with Composite 0.2.
        return XCompositeQueryExtension(d, &event, &error) &&
               XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2) &&
               XRenderQueryExtension(d, &event, &error);
    });
    if (!extensions) return fail("The X server lacks the Composite or RENDER extension");
    const bool damage = r->x->with([&](::Display* d) {
        int error = 0;
        return XDamageQueryExtension(d, &r->damage_event, &error) == True;
    });
    r->pointer_shown = with_pointer && r->x->with([](::Display* d) {
        int event = 0;
        int error = 0;
        return XFixesQueryExtension(d, &event, &error) == True;
    });

    bool exists = false;
    const int error = r->x->checked([&](::Display* d) {
        // Events first: nothing that happens from here on is missed.
        XSelectInput(d, window, StructureNotifyMask);
        XWindowAttributes attributes{};
        exists = XGetWindowAttributes(d, window, &attributes) != 0;
        if (!exists) return;
        XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
        if (damage) r->damage = XDamageCreate(d, window, XDamageReportNonEmpty);
        const int screen = DefaultScreen(d);
        r->canvas = XCreatePixmap(d, RootWindow(d, screen), width, height, 32);
        r->canvas_picture = XRenderCreatePicture(
            d, r->canvas, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
    });
    if (!exists) {
        r->closed = true;
        return fail(std::string(kContentUnavailable));
    }
    r->redirected = true;
    if (error != 0)
        return fail(fmt::format("The window {} cannot be redirected (X error {})", window, error));
    if (!r->attach_shared_memory()) {
        QLOG_INFO(kTarget, "No shared memory with the X server: window pictures are copied");
    }
    (void)r->name();
    return std::unique_ptr<XWindowPixels>(new XWindowPixels(std::move(r)));
}

WindowState XWindowPixels::refresh() {
    auto& r = *x_;
    if (r.closed) return WindowState::Closed;
    r.x->with([&](::Display* d) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            switch (event.type) {
                case DestroyNotify:
                    if (event.xdestroywindow.window == r.window) r.closed = true;
                    break;
                case MapNotify:
                    r.painted = false;
                    r.paint_wait = kPaintWait;
                    r.stale = true;
                    break;
                case UnmapNotify:
                case ReparentNotify:
                    r.stale = true;
                    break;
                case ConfigureNotify: {
                    const auto& c = event.xconfigure;
                    const WindowShape now{static_cast<std::uint32_t>(c.width),
                                          static_cast<std::uint32_t>(c.height),
                                          static_cast<std::uint32_t>(c.border_width)};
                    // A move keeps the pixmap; a new size gets a new one.
                    if (!(now == r.shape)) r.stale = true;
                    break;
                }
                default:
                    if (r.damage && event.type == r.damage_event + XDamageNotify) {
                        r.painted = true;
                        XDamageSubtract(d, r.damage, None, None);  // tell the next paint too
                    }
                    break;
            }
        }
    });
    if (r.closed) {
        r.x->with([&](::Display* d) { r.release_named(d); });
        return WindowState::Closed;
    }
    const WindowState state = [&] {
        if (!r.stale) return WindowState::Shown;
        if (!r.painted && r.paint_wait > 0) {
            --r.paint_wait;  // the last picture holds meanwhile
            return WindowState::Shown;
        }
        return r.name();
    }();
    r.shown = state == WindowState::Shown;
    return state;
}

bool XWindowPixels::read(std::uint8_t* into, std::size_t stride) {
    auto& r = *x_;
    if (!r.named_picture) return false;
    const Placement placed = letterbox(r.shape.width, r.shape.height, r.width, r.height);
    XImagePtr copied;
    const int error = r.x->checked([&](::Display* d) {
        const XRenderColor black{0, 0, 0, 0xffff};
        XRenderFillRectangle(d, PictOpSrc, r.canvas_picture, &black, 0, 0, r.width, r.height);
        // Over opaque black: a window with an alpha channel reads as it looks.
        XRenderComposite(d, PictOpOver, r.named_picture, None, r.canvas_picture, 0, 0, 0, 0,
                         static_cast<int>(placed.x), static_cast<int>(placed.y), placed.width,
                         placed.height);
        if (r.shm_image) {
            XShmGetImage(d, r.canvas, r.shm_image.get(), 0, 0, AllPlanes);
        } else {
            copied.reset(XGetImage(d, r.canvas, 0, 0, r.width, r.height, AllPlanes, ZPixmap));
        }
    });
    const XImage* image = r.shm_image ? r.shm_image.get() : copied.get();
    if (error != 0 || !image || image->bits_per_pixel != 32) return false;
    copy_rows(*image, r.width, r.height, into, stride);
    r.draw_pointer(into, stride);
    return true;
}

}  // namespace quinsely::platform::linux_desktop
