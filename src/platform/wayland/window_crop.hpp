// The part of a portal's picture that shows the shared window. GNOME's
// window streams send pictures of the monitor's size with the window (and
// its shadow) drawn into the top left corner and every other pixel empty
// (all bytes zero); the window's part is named in each picture's PipeWire
// crop metadata, which pipewiresrc (0.3.65 here) does not hand on as
// GstVideoCropMeta. Where a picture carries that metadata it names the part;
// else the part is the smallest rectangle that holds every non-empty pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

typedef struct _GstBin GstBin;

namespace quinsely::platform::wayland {

struct CropRegion {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CropRegion&, const CropRegion&) = default;
};

// What a videocrop cuts from each side.
struct CropSides {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t top = 0;
    std::uint32_t bottom = 0;
    friend bool operator==(const CropSides&, const CropSides&) = default;
};

// The sides that cut a `width` × `height` picture down to `region`; nothing
// for no region, an empty one, or one that does not lie inside the picture.
CropSides crop_sides(std::uint32_t width, std::uint32_t height, std::optional<CropRegion> region);

// The smallest rectangle of a picture of 4-byte pixels (`stride` bytes a
// row) that holds every pixel with a non-zero byte; none for an empty
// picture or one whose bytes do not cover its rows.
std::optional<CropRegion> occupied_region(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                          std::uint32_t height, std::size_t stride);

// Whether `region`, the occupied region of an earlier picture, still frames
// this one's: the rows and columns just outside it are empty and its own
// outermost ones are not. Reads only those lines, so a window's part that
// moved or changed size is seen at a small cost between full looks.
bool region_still_framed(std::span<const std::uint8_t> pixels, std::uint32_t width,
                         std::uint32_t height, std::size_t stride, CropRegion region);

// How the window's part of the pictures is found.
enum class WindowPart {
    Metadata,          // the pictures' crop metadata only
    MetadataOrPixels,  // else the non-empty pixels (GNOME's window streams)
};

// Keeps the videocrop named `crop` of `graph` cut to the window's part of
// the pictures of its source named `source`, as that part moves or changes
// size (the window resized): videocrop then hands on pictures of the new
// size.
void follow_window_part(GstBin* graph, const char* source, const char* crop, WindowPart part);

}  // namespace quinsely::platform::wayland
