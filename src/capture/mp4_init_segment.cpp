/*
 * Reads and patches the box structure of fragmented MP4 output. In the init segment it corrects
 * Opus settings written in the wrong byte order, and records each track's id, timescale and
 * default sample duration. In each fragment it sums the sample durations of the known tracks to
 * advance their end times. From these it writes the longest track length, in the movie timescale,
 * into a copy of the init segment's movie and movie-extends headers. Box walking stops at any
 * header that does not fit, and each field is read only after `holds` checks it. An init segment
 * must come before the fragments, because fragments of tracks not yet known are ignored, and a new
 * init segment resets the tracks.
 */
#include "capture/mp4_init_segment.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace quinsely::capture {

namespace {

// Opus input rates above this are no rate at all: what a little-endian 48000
// (or 44100, 16000 ...) reads as in big-endian order.
constexpr std::uint32_t kMaxOpusInputRate = 768'000;

// Reads `n` bytes at `at` as a big-endian number, for example 00 00 01 00 as 256; the caller
// checks the range.
std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[at + i];
    return v;
}

void write_be(std::span<std::uint8_t> bytes, std::size_t at, std::size_t n, std::uint64_t v) {
    // Writes the low byte last; bits of `v` above `n` bytes are dropped.
    for (std::size_t i = n; i-- > 0; v >>= 8) bytes[at + i] = static_cast<std::uint8_t>(v);
}

struct Box {
    std::string_view type;
    std::size_t payload;  // offset of the first byte after the header
    std::size_t end;      // offset one past the box
};

// Calls `visit` with each box lying in [begin, end) of `bytes`, in order; stops
// at the first header that does not fit.
template <class Visit>
void for_each_box(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end,
                  Visit&& visit) {
    std::size_t at = begin;
    // `at` never passes `end`, because each box's size is checked to fit before `at` advances.
    while (end - at >= 8) {
        std::uint64_t size = read_be(bytes, at, 4);
        std::size_t header = 8;
        // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the
        // end of the range.
        if (size == 1) {
            if (end - at < 16) return;
            size = read_be(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // Since a size is never below its header of at least 8, each step advances and the loop
        // ends; a box that overflows its range stops the walk.
        if (size < header || size > end - at) return;
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        visit(Box{type, at + header, at + static_cast<std::size_t>(size)});
        at += static_cast<std::size_t>(size);
    }
}

// Calls `visit` with every box reached through the nested types of `path`.
template <class Visit>
void for_each_at(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end,
                 std::span<const std::string_view> path, Visit&& visit) {
    for_each_box(bytes, begin, end, [&](const Box& box) {
        // Every box of the matching type is followed, so each of several "trak" boxes is visited.
        if (box.type != path.front()) return;
        if (path.size() == 1) {
            visit(box);
        } else {
            for_each_at(bytes, box.payload, box.end, path.subspan(1), visit);
        }
    });
}

template <class Visit>
void for_each_at(std::span<const std::uint8_t> bytes, std::initializer_list<std::string_view> path,
                 Visit&& visit) {
    for_each_at(bytes, 0, bytes.size(), std::span(path.begin(), path.size()), visit);
}

// Within a full box: its version, and whether `n` bytes at `at` lie inside it.
std::uint8_t version_of(std::span<const std::uint8_t> bytes, const Box& box) {
    // The version is the first payload byte, or 0 when the payload is empty.
    return box.end > box.payload ? bytes[box.payload] : 0;
}

bool holds(const Box& box, std::size_t at, std::size_t n) {
    // Checking `at <= box.end` first keeps `box.end - at` from wrapping below zero.
    return at >= box.payload && at <= box.end && box.end - at >= n;
}

// The "dOps" box inside an "Opus" sample entry, after the audio sample entry's
// fixed fields (longer in the sound description versions 1 and 2).
void fix_opus_box(std::span<std::uint8_t> bytes, const Box& entry, bool& changed) {
    // 28 bytes cover the entry's 8 leading bytes plus the version-0 sound fields; the version is
    // read at offset 8.
    if (!holds(entry, entry.payload, 28)) return;
    const auto version = read_be(bytes, entry.payload + 8, 2);
    const std::size_t extra = version == 1 ? 16 : version == 2 ? 36 : 0;
    const std::size_t children = entry.payload + 28 + extra;
    if (children > entry.end) return;
    for_each_box(bytes, children, entry.end, [&](const Box& box) {
        // Version, output channels, pre-skip (2), input rate (4), gain (2).
        if (box.type != "dOps" || !holds(box, box.payload, 10)) return;
        const std::size_t rate_at = box.payload + 4;
        // Example: 48000 stored little-endian reads here as 2159738880 but reversed as 48000, so
        // the box is corrected; a rate stored correctly reads as at most 768000 and is left alone.
        const auto big = static_cast<std::uint32_t>(read_be(bytes, rate_at, 4));
        std::uint32_t little = 0;
        for (std::size_t i = 4; i-- > 0;) little = (little << 8) | bytes[rate_at + i];
        if (big <= kMaxOpusInputRate || little == 0 || little > kMaxOpusInputRate) return;
        // The pre-skip, the input rate and the gain are each reversed in place.
        std::reverse(bytes.begin() + box.payload + 2, bytes.begin() + box.payload + 4);
        std::reverse(bytes.begin() + rate_at, bytes.begin() + rate_at + 4);
        std::reverse(bytes.begin() + box.payload + 8, bytes.begin() + box.payload + 10);
        changed = true;
    });
}

// Where a full box keeps a time field after its creation and modification
// times: its offset and width, by version.
std::pair<std::size_t, std::size_t> after_times(const Box& box, std::uint8_t version,
                                                std::size_t skip) {
    // Version 1 has a 4-byte full-box header and two 8-byte times before the field, version 0 two
    // 4-byte times; `skip` moves past fields that come first, such as the timescale.
    return version == 1 ? std::pair{box.payload + 4 + 16 + skip, std::size_t{8}}
                        : std::pair{box.payload + 4 + 8 + skip, std::size_t{4}};
}

}  // namespace

bool fix_opus_settings(std::span<std::uint8_t> init) {
    bool changed = false;
    for_each_at(init, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}, [&](const Box& stsd) {
        // Full box header, then the entry count.
        if (!holds(stsd, stsd.payload, 8)) return;
        for_each_box(init, stsd.payload + 8, stsd.end, [&](const Box& entry) {
            if (entry.type == "Opus") fix_opus_box(init, entry, changed);
        });
    });
    return changed;
}

std::optional<std::uint32_t> movie_timescale(std::span<const std::uint8_t> init) {
    std::optional<std::uint32_t> timescale;
    for_each_at(init, {"moov", "mvhd"}, [&](const Box& mvhd) {
        const auto [at, width] = after_times(mvhd, version_of(init, mvhd), 0);
        // If there are several "mvhd" boxes, the last one that fits wins.
        if (holds(mvhd, at, 4)) timescale = static_cast<std::uint32_t>(read_be(init, at, 4));
    });
    return timescale;
}

bool set_movie_duration(std::span<std::uint8_t> init, std::uint64_t duration) {
    bool written = false;
    auto write = [&](const Box& box, std::size_t at, std::size_t width) {
        if (!holds(box, at, width)) return;
        // A length too large for a 32-bit field is left unwritten, so with only version-0 boxes
        // the result is false.
        if (width == 4 && duration > std::numeric_limits<std::uint32_t>::max()) return;
        write_be(init, at, width, duration);
        written = true;
    };
    for_each_at(init, {"moov", "mvhd"}, [&](const Box& mvhd) {
        const std::uint8_t version = version_of(init, mvhd);
        const auto [at, width] = after_times(mvhd, version, 4);  // past the timescale
        write(mvhd, at, width);
    });
    for_each_at(init, {"moov", "mvex", "mehd"}, [&](const Box& mehd) {
        // The fragment duration follows the 4-byte version and flags, 8 bytes wide in version 1.
        write(mehd, mehd.payload + 4, version_of(init, mehd) == 1 ? 8 : 4);
    });
    return written;
}

void Mp4InitSegment::observe(TrackChunk& chunk) {
    // A new init segment replaces the stored one and resets every track, end times included.
    if (chunk.is_init) {
        fix_opus_settings(chunk.data);
        init_ = chunk.data;
        read_tracks(chunk.data);
    } else {
        read_fragment(chunk.data);
    }
}

void Mp4InitSegment::read_tracks(std::span<const std::uint8_t> init) {
    tracks_.clear();
    for_each_at(init, {"moov", "trak"}, [&](const Box& trak) {
        std::optional<std::uint32_t> id;
        std::uint32_t timescale = 0;
        for_each_box(init, trak.payload, trak.end, [&](const Box& box) {
            if (box.type == "tkhd") {
                const auto [at, width] = after_times(box, version_of(init, box), 0);
                // In "tkhd" the track id is the field after the two times.
                if (holds(box, at, 4)) id = static_cast<std::uint32_t>(read_be(init, at, 4));
            } else if (box.type == "mdia") {
                for_each_box(init, box.payload, box.end, [&](const Box& mdhd) {
                    if (mdhd.type != "mdhd") return;
                    const auto [at, width] = after_times(mdhd, version_of(init, mdhd), 0);
                    if (holds(mdhd, at, 4))
                        timescale = static_cast<std::uint32_t>(read_be(init, at, 4));
                });
            }
        });
        // A track is kept only with both an id and a nonzero timescale.
        if (id && timescale) tracks_[*id].timescale = timescale;
    });
    for_each_at(init, {"moov", "mvex", "trex"}, [&](const Box& trex) {
        // Full box header, track id, sample description index, duration.
        if (!holds(trex, trex.payload, 16)) return;
        // The track id is at offset 4, the default sample duration at 12.
        const auto id = static_cast<std::uint32_t>(read_be(init, trex.payload + 4, 4));
        if (auto found = tracks_.find(id); found != tracks_.end()) {
            found->second.default_duration =
                static_cast<std::uint32_t>(read_be(init, trex.payload + 12, 4));
        }
    });
}

void Mp4InitSegment::read_fragment(std::span<const std::uint8_t> fragment) {
    for_each_at(fragment, {"moof", "traf"}, [&](const Box& traf) {
        TrackTime* track = nullptr;
        std::uint32_t default_duration = 0;
        std::optional<std::uint64_t> start;
        std::uint64_t total = 0;
        for_each_box(fragment, traf.payload, traf.end, [&](const Box& box) {
            // The version and flags word leads every full box; children too short to hold it are
            // skipped.
            if (!holds(box, box.payload, 4)) return;
            const auto flags =
                static_cast<std::uint32_t>(read_be(fragment, box.payload, 4)) & 0xFFFFFFu;
            if (box.type == "tfhd" && holds(box, box.payload + 4, 4)) {
                auto found =
                    tracks_.find(static_cast<std::uint32_t>(read_be(fragment, box.payload + 4, 4)));
                if (found == tracks_.end()) return;
                track = &found->second;
                default_duration = track->default_duration;
                // The default duration follows the track id, an optional 8-byte base offset (flag
                // 0x1) and an optional 4-byte description index (flag 0x2).
                std::size_t at = box.payload + 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0);
                if (flags & 0x8 && holds(box, at, 4))
                    default_duration = static_cast<std::uint32_t>(read_be(fragment, at, 4));
            } else if (box.type == "tfdt") {
                const std::size_t width = version_of(fragment, box) == 1 ? 8 : 4;
                if (holds(box, box.payload + 4, width))
                    start = read_be(fragment, box.payload + 4, width);
            } else if (box.type == "trun" && holds(box, box.payload + 4, 4)) {
                const auto count = read_be(fragment, box.payload + 4, 4);
                // Per-sample records start after the count, an optional data offset (0x1) and an
                // optional first-sample flags field (0x4).
                std::size_t at = box.payload + 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
                if (!(flags & 0x100)) {
                    // Without per-sample durations each sample counts the default: 30 samples of
                    // 3000 ticks add 90000.
                    total += count * default_duration;
                    return;
                }
                // Each record holds the duration and, 4 bytes each, the size (0x200), flags
                // (0x400) and composition offset (0x800); with all three the stride is 16.
                const std::size_t stride = 4 * (1 + ((flags & 0x200) != 0) +
                                                ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
                // A truncated run stops at the last complete record.
                for (std::uint64_t i = 0; i < count && holds(box, at, 4); ++i, at += stride) {
                    total += read_be(fragment, at, 4);
                }
            }
        });
        if (!track) return;
        // Without a decode time the fragment is taken to start at the track's current end; `max`
        // keeps the end from moving back.
        track->end = std::max(track->end, start.value_or(track->end) + total);
        seen_fragment_ = true;
    });
}

std::uint64_t Mp4InitSegment::length_in(std::uint32_t timescale) const {
    std::uint64_t longest = 0;
    for (const auto& [id, track] : tracks_) {
        if (!track.timescale) continue;
        // Rounded up: a length a tick short would cut the last sample.
        const auto ticks = static_cast<unsigned __int128>(track.end) * timescale;
        longest = std::max(
            longest, static_cast<std::uint64_t>((ticks + track.timescale - 1) / track.timescale));
    }
    return longest;
}

double Mp4InitSegment::seconds() const {
    constexpr std::uint32_t kMicroseconds = 1'000'000;
    return static_cast<double>(length_in(kMicroseconds)) / kMicroseconds;
}

std::optional<TrackChunk> Mp4InitSegment::with_length() const {
    if (!init_ || !seen_fragment_) return std::nullopt;
    const auto timescale = movie_timescale(*init_);
    // A missing or zero movie timescale gives no chunk.
    if (!timescale || !*timescale) return std::nullopt;
    TrackChunk chunk{*init_, true};
    // The length goes into a copy, so the stored init segment stays unchanged and this can be
    // called again.
    if (!set_movie_duration(chunk.data, length_in(*timescale))) return std::nullopt;
    return chunk;
}

}  // namespace quinsely::capture
