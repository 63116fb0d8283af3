#include "platform/wayland/window_crop.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"

namespace quinsely::platform::wayland {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::wayland::capture";
// Between two full looks for the window's part, pictures are only checked
// along its frame (a popup outside the window shows at the next full look).
constexpr std::uint32_t kFramedLooks = 15;

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

// What the probe on the source's pad keeps between pictures (only the
// streaming thread touches it).
struct CropFollower {
    CropFollower(GObjectPtr<GstElement> element, WindowPart p)
        : crop(std::move(element)), part(p) {}
    GObjectPtr<GstElement> crop;
    WindowPart part;
    CropSides applied;
    std::uint32_t width = 0;  // of the last picture
    std::uint32_t height = 0;
    std::optional<CropRegion> occupied;  // the last picture's non-empty part
    std::uint32_t framed_looks = 0;      // since the last full look
};

std::uint32_t pixel_at(const std::uint8_t* row, std::uint32_t x) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, row + std::size_t{x} * 4, sizeof pixel);
    return pixel;
}

bool row_empty(const std::uint8_t* row, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x) {
        if (pixel_at(row, x) != 0) return false;
    }
    return true;
}

bool column_empty(std::span<const std::uint8_t> pixels, std::size_t stride, std::uint32_t x,
                  std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t y = from; y < to; ++y) {
        if (pixel_at(pixels.data() + y * stride, x) != 0) return false;
    }
    return true;
}

bool covers_rows(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 std::size_t stride) {
    return width > 0 && height > 0 && stride >= std::size_t{width} * 4 &&
           pixels.size() >= (height - 1) * stride + std::size_t{width} * 4;
}

bool four_byte_pixels(const GstVideoInfo& video) {
    return GST_VIDEO_INFO_N_PLANES(&video) == 1 && GST_VIDEO_INFO_COMP_PSTRIDE(&video, 0) == 4;
}

// The non-empty part of a picture without crop metadata, where pixels count.
std::optional<CropRegion> region_of(CropFollower& follower, GstBuffer* buffer,
                                    const GstVideoInfo& video) {
    if (follower.part != WindowPart::MetadataOrPixels || !four_byte_pixels(video)) {
        return std::nullopt;
    }
    GstMapInfo map{};
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
    const auto* offset_meta = gst_buffer_get_video_meta(buffer);
    const std::size_t offset = offset_meta ? offset_meta->offset[0] : 0;
    const std::size_t stride =
        offset_meta ? offset_meta->stride[0] : GST_VIDEO_INFO_PLANE_STRIDE(&video, 0);
    std::optional<CropRegion> region;
    if (offset <= map.size) {
        const std::span pixels(map.data + offset, map.size - offset);
        const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&video));
        const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&video));
        if (follower.occupied && follower.framed_looks < kFramedLooks &&
            region_still_framed(pixels, width, height, stride, *follower.occupied)) {
            ++follower.framed_looks;
            region = follower.occupied;
        } else {
            region = occupied_region(pixels, width, height, stride);
            follower.occupied = region;
            follower.framed_looks = 0;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return region;
}

void apply(CropFollower& follower, CropSides sides, std::uint32_t width, std::uint32_t height) {
    QLOG_INFO(kTarget,
              "The shared window's part of the {}x{} picture moved: {} cut left, {} right, {} "
              "top, {} bottom",
              width, height, sides.left, sides.right, sides.top, sides.bottom);
    g_object_set(follower.crop.get(), "left", static_cast<gint>(sides.left), "right",
                 static_cast<gint>(sides.right), "top", static_cast<gint>(sides.top), "bottom",
                 static_cast<gint>(sides.bottom), nullptr);
    follower.applied = sides;
}

// Pictures of a new size: a cut that does not fit them is dropped before the
// videocrop sees the new size (it would refuse it) until a picture tells the
// window's part anew.
void on_new_size(CropFollower& follower, GstEvent* event) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video{};
    if (!caps || !gst_video_info_from_caps(&video, caps)) return;
    const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&video));
    const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&video));
    const auto& sides = follower.applied;
    const bool fits = std::uint64_t{sides.left} + sides.right < width &&
                      std::uint64_t{sides.top} + sides.bottom < height;
    if (!fits) apply(follower, CropSides{}, width, height);
}

// Runs on the streaming thread, before the picture reaches the videocrop,
// which takes new sides as a change of its output and renegotiates.
GstPadProbeReturn on_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& follower = *static_cast<CropFollower*>(data);
    if (auto* event = gst_pad_probe_info_get_event(info)) {
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) on_new_size(follower, event);
        return GST_PAD_PROBE_OK;
    }
    auto* buffer = gst_pad_probe_info_get_buffer(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    // The cut is the videocrop's alone: metadata left on the picture would
    // have the part cut again from what is already the part.
    std::optional<CropRegion> marked;
    if (const auto* meta = gst_buffer_get_video_crop_meta(buffer)) {
        marked = CropRegion{meta->x, meta->y, meta->width, meta->height};
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        gst_buffer_remove_meta(buffer, GST_META_CAST(gst_buffer_get_video_crop_meta(buffer)));
    }
    const auto caps = MiniObjectPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad));
    GstVideoInfo video{};
    if (!caps || !gst_video_info_from_caps(&video, caps.get())) return GST_PAD_PROBE_OK;
    const auto width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&video));
    const auto height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&video));
    const auto region = marked ? marked : region_of(follower, buffer, video);
    // An empty picture (a window between two of its pictures) shows nothing
    // anywhere: the cut stays where the window was.
    const bool same_size = width == follower.width && height == follower.height;
    follower.width = width;
    follower.height = height;
    if (!region && follower.part == WindowPart::MetadataOrPixels && same_size) {
        return GST_PAD_PROBE_OK;
    }
    const auto sides = crop_sides(width, height, region);
    if (sides != follower.applied) apply(follower, sides, width, height);
    return GST_PAD_PROBE_OK;
}

}  // namespace

CropSides crop_sides(std::uint32_t width, std::uint32_t height, std::optional<CropRegion> region) {
    if (!region || region->width == 0 || region->height == 0) return {};
    const std::uint64_t right_edge = std::uint64_t{region->x} + region->width;
    const std::uint64_t bottom_edge = std::uint64_t{region->y} + region->height;
    if (right_edge > width || bottom_edge > height) return {};
    return CropSides{region->x, static_cast<std::uint32_t>(width - right_edge), region->y,
                     static_cast<std::uint32_t>(height - bottom_edge)};
}

std::optional<CropRegion> occupied_region(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                          std::uint32_t height, std::size_t stride) {
    if (!covers_rows(pixels, width, height, stride)) return std::nullopt;
    const auto row = [&](std::uint32_t y) { return pixels.data() + y * stride; };
    // The rows past the window are the most: they are passed over first.
    std::uint32_t bottom = height;
    while (bottom > 0 && row_empty(row(bottom - 1), width)) --bottom;
    if (bottom == 0) return std::nullopt;
    std::uint32_t top = 0;
    while (row_empty(row(top), width)) ++top;
    std::uint32_t left = width;
    std::uint32_t right = 0;  // one past the last non-empty column
    for (std::uint32_t y = top; y < bottom; ++y) {
        const auto* line = row(y);
        for (std::uint32_t x = 0; x < left; ++x) {
            if (pixel_at(line, x) != 0) {
                left = x;
                break;
            }
        }
        for (std::uint32_t x = width; x > right; --x) {
            if (pixel_at(line, x - 1) != 0) {
                right = x;
                break;
            }
        }
    }
    return CropRegion{left, top, right - left, bottom - top};
}

bool region_still_framed(std::span<const std::uint8_t> pixels, std::uint32_t width,
                         std::uint32_t height, std::size_t stride, CropRegion region) {
    if (!covers_rows(pixels, width, height, stride) || region.width == 0 || region.height == 0 ||
        std::uint64_t{region.x} + region.width > width ||
        std::uint64_t{region.y} + region.height > height) {
        return false;
    }
    const auto row = [&](std::uint32_t y) { return pixels.data() + y * stride; };
    const std::uint32_t right = region.x + region.width;  // one past
    const std::uint32_t bottom = region.y + region.height;
    const auto inside_empty = [&](std::uint32_t y) {
        return row_empty(row(y) + std::size_t{region.x} * 4, region.width);
    };
    // Just outside: empty across the whole picture.
    if (region.y > 0 && !row_empty(row(region.y - 1), width)) return false;
    if (bottom < height && !row_empty(row(bottom), width)) return false;
    if (region.x > 0 && !column_empty(pixels, stride, region.x - 1, 0, height)) return false;
    if (right < width && !column_empty(pixels, stride, right, 0, height)) return false;
    // Its outermost lines: each holds something.
    return !inside_empty(region.y) && !inside_empty(bottom - 1) &&
           !column_empty(pixels, stride, region.x, region.y, bottom) &&
           !column_empty(pixels, stride, right - 1, region.y, bottom);
}

void follow_window_part(GstBin* graph, const char* source, const char* crop, WindowPart part) {
    auto source_element = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(graph, source));
    auto crop_element = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(graph, crop));
    if (!source_element || !crop_element) {
        throw std::logic_error("the picture graph lacks the elements that follow a window's part");
    }
    auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(source_element.get(), "src"));
    gst_pad_add_probe(pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &on_picture, new CropFollower(std::move(crop_element), part),
                      [](gpointer data) { delete static_cast<CropFollower*>(data); });
}

}  // namespace quinsely::platform::wayland
