// One X window's own pixels, whatever covers it. The window is redirected
// through the Composite extension (automatically, so a running compositor keeps
// drawing it as before), its pixmap is scaled by the server (XRender) into the
// picture size keeping its aspect, with black bars where the shapes differ, and
// read back through shared memory where the server offers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error/error.hpp"

namespace quinsely::platform::linux_desktop {

enum class WindowState {
    Shown,   // viewable: pictures are the window's current pixels
    Hidden,  // unmapped or minimised: pictures hold the last ones it showed
    Closed,  // destroyed: nothing more to read
};

// Where a source of `width` × `height` lands inside a picture of
// `into_width` × `into_height`: as large as fits, its aspect kept, centred.
struct Placement {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Placement letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t into_width,
                    std::uint32_t into_height);

class XWindowPixels {
  public:
    // Fails when the window is gone (`kContentUnavailable`) or the server
    // lacks Composite or RENDER. `with_pointer`: the pointer is drawn where it
    // is over the window (where the server has XFixes).
    static Result<std::unique_ptr<XWindowPixels>> open(const std::string& display_name,
                                                       std::uint32_t window, std::uint32_t width,
                                                       std::uint32_t height, bool with_pointer);
    ~XWindowPixels();
    XWindowPixels(const XWindowPixels&) = delete;
    XWindowPixels& operator=(const XWindowPixels&) = delete;

    // Takes in what happened to the window since the last call; its pixmap
    // is named again after a resize or a new mapping.
    WindowState refresh();
    // Writes the picture as BGRA rows `stride` bytes apart (at least width × 4)
    // into `into`. False when the window has never been viewable since the
    // reader opened, or the read failed.
    bool read(std::uint8_t* into, std::size_t stride);

    struct Resources;

  private:
    explicit XWindowPixels(std::unique_ptr<Resources> resources);
    std::unique_ptr<Resources> x_;
};

}  // namespace quinsely::platform::linux_desktop
