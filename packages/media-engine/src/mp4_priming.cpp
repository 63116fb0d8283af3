/*
 * Finds which known AAC encoder a render pipeline contains and how many priming samples it adds,
 * then makes the sound tracks of the finished MP4 skip them. skip_audio_priming reads the whole
 * movie box into memory. It lets shift_sound_track edit each track's edit list through spans into
 * that buffer, then writes the same bytes back at the same offset, so no box changes size.
 */
#include "mp4_priming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "media_engine/gobject_ptr.hpp"
#include "mp4_boxes.hpp"

namespace media_engine::detail {
namespace {

struct KnownEncoder {
    std::string_view factory;
    std::uint32_t delay;  // samples
};
// Measured by encoding an impulse and finding it again in the decoded sound.
constexpr std::array kKnownEncoders = {KnownEncoder{"voaacenc", 1600},
                                       KnownEncoder{"avenc_aac", 1024}};

// The timescale of a movie or media header ("mvhd", "mdhd").
std::optional<std::uint32_t> timescale_of(std::span<std::uint8_t> header) {
    if (header.empty()) return std::nullopt;
    // Version 1 headers hold 64-bit creation and modification times. That puts the timescale at
    // byte 20 (4 + 8 + 8) instead of 12 (4 + 4 + 4).
    const std::size_t at = header[0] == 1 ? 20 : 12;
    if (header.size() < at + 4) return std::nullopt;
    return read32(&header[at]);
}

// Shifts the one-entry edit list of a sound track; true when it did.
bool shift_sound_track(std::span<std::uint8_t> trak, std::uint32_t movie_timescale,
                       std::uint32_t samples) {
    const auto mdia = child(trak, "mdia");
    if (!mdia) return false;
    const auto hdlr = child(*mdia, "hdlr");
    // The handler type follows version/flags and pre_defined, at byte 8; only tracks whose handler
    // is "soun" are shifted.
    if (!hdlr || hdlr->size() < 12 || std::memcmp(&(*hdlr)[8], "soun", 4) != 0) return false;
    const auto mdhd = child(*mdia, "mdhd");
    if (!mdhd) return false;
    const std::uint32_t media_timescale = timescale_of(*mdhd).value_or(0);
    if (media_timescale == 0) return false;
    const auto edts = child(trak, "edts");
    if (!edts) return false;
    const auto elst = child(*edts, "elst");
    if (!elst || elst->size() < 8) return false;
    const std::span<std::uint8_t> list = *elst;
    const bool wide = list[0] == 1;
    // Lists whose entry count is anything but 1 are left alone.
    if (read32(&list[4]) != 1) return false;
    const std::size_t entry = 8;
    // Version 1 entries hold a 64-bit duration and media time; the extra 4 bytes in the size check
    // are the media rate.
    const std::size_t field = wide ? 8 : 4;
    if (list.size() < entry + 2 * field + 4) return false;
    const std::uint64_t duration = wide ? read64(&list[entry]) : read32(&list[entry]);
    const std::uint64_t media_time =
        wide ? read64(&list[entry + field]) : read32(&list[entry + field]);
    if (media_time != 0) return false;  // already starts elsewhere
    // The edit duration is in movie time, the samples in media time. For example, 1024 samples at
    // a media timescale of 48000, with a movie timescale of 1000, give 1024 × 1000 / 48000 = 21
    // (integer division).
    const std::uint64_t skipped = std::uint64_t(samples) * movie_timescale / media_timescale;
    // An edit no longer than the priming would be left empty, so the track is skipped.
    if (skipped >= duration) return false;
    if (wide) {
        write64(&list[entry], duration - skipped);
        // media_time is in the media timescale, so the sample count is written as it is.
        write64(&list[entry + field], samples);
    } else {
        write32(&list[entry], static_cast<std::uint32_t>(duration - skipped));
        write32(&list[entry + field], samples);
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> aac_encoder_delay(GstElement* pipeline) {
    if (!GST_IS_BIN(pipeline)) return std::nullopt;
    std::optional<std::uint32_t> found;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    // The loop stops at the first element whose factory matches a known encoder.
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (GstElementFactory* factory = gst_element_get_factory(element)) {
            const std::string_view name = GST_OBJECT_NAME(factory);
            for (const auto& known : kKnownEncoders) {
                if (known.factory == name) found = known.delay;
            }
        }
        // Each item holds a reference to its element; the reset drops it before the next one.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

bool skip_audio_priming(const std::string& path, std::uint32_t samples) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto moov = find_top_level_box(fd, "moov");
    // A movie box over 64 MiB is not loaded.
    if (!moov || moov->size > (64u << 20)) return false;
    std::vector<std::uint8_t> bytes(moov->size);
    if (::pread(fd, bytes.data(), bytes.size(), moov->offset) !=
        static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    const std::span<std::uint8_t> body = std::span(bytes).subspan(moov->header);
    const auto mvhd = child(body, "mvhd");
    const auto movie_timescale = mvhd ? timescale_of(*mvhd) : std::nullopt;
    if (!movie_timescale) return false;
    bool shifted = false;
    for (const auto& box : children(body)) {
        if (box.type == "trak") {
            // The call comes before `|| shifted` so that every track is visited even after one has
            // been shifted.
            shifted = shift_sound_track(box.payload, *movie_timescale, samples) || shifted;
        }
    }
    if (!shifted) return false;
    // The buffer is exactly the box's length, so writing it back changes only the edited fields.
    return ::pwrite(fd, bytes.data(), bytes.size(), moov->offset) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace media_engine::detail
