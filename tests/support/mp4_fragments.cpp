/*
 * Walks the box tree of fragmented MP4 bytes by hand. `children` splits a span into boxes and
 * `child` picks the first of a type. mp4_tracks reads each trak in moov (id, timescale, handler)
 * and then the trex defaults in mvex. mp4_fragment_runs walks each top-level moof, its traf boxes
 * and their trun boxes. It resolves each sample's duration and flags from the trun, else the tfhd,
 * else the track's trex defaults. Short or ill-fitting boxes add a gtest failure, and reading goes
 * on with what was read.
 */
#include "support/mp4_fragments.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quinsely::testing {
namespace {

using Span = std::span<const std::uint8_t>;

// The non-sync-sample bit of ISO base media sample flags; a sample whose flags lack it is a sync
// (key) sample.
constexpr std::uint32_t kNonSyncSample = 0x00010000;

// Big-endian reads that stop, and fail the test, at the end of the data.
class Reader {
  public:
    // A read past the end reports once, then every later read yields zeros; callers check ok() to
    // stop loops.
    explicit Reader(Span data) : data_(data) {}
    bool ok() const { return ok_; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        // Most significant byte first: bytes 00 00 01 00 give 256.
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    void skip(std::size_t n) {
        // Skipping past the end fails instead of clamping, so a truncated box is caught.
        if (pos_ + n > data_.size()) return fail();
        pos_ += n;
    }

  private:
    std::uint8_t byte() {
        if (pos_ >= data_.size()) {
            fail();
            return 0;
        }
        return data_[pos_++];
    }
    void fail() {
        // Only the first failure is reported. Parking pos_ at the end makes later reads fail
        // quietly.
        if (ok_) ADD_FAILURE() << "an MP4 box ends before its fields do";
        ok_ = false;
        pos_ = data_.size();
    }
    Span data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// `type` holds the four header characters, and `payload` excludes the 8- or 16-byte header.
struct Child {
    std::string type;
    Span payload;
};

// The boxes directly inside `data`.
std::vector<Child> children(Span data) {
    std::vector<Child> out;
    std::size_t pos = 0;
    // A box header needs at least 8 bytes; fewer left over stop the loop and trip the check below.
    while (pos + 8 <= data.size()) {
        Reader header(data.subspan(pos));
        std::uint64_t size = header.u32();
        std::size_t head = 8;
        // Size 1 means a 64-bit size follows the type; skip(4) passes over the type to reach it.
        if (size == 1) {
            if (pos + 16 > data.size()) break;
            header.skip(4);
            size = header.u64();
            head = 16;
        } else if (size == 0) {
            size = data.size() - pos;
        }
        // A size smaller than its own header (say 4 against 8) or longer than the rest of the
        // parent ends the walk.
        if (size < head || size > data.size() - pos) break;
        out.push_back({std::string(data.begin() + pos + 4, data.begin() + pos + 8),
                       data.subspan(pos + head, size - head)});
        pos += size;
    }
    // Any early stop leaves pos short of the end and fails the test here.
    EXPECT_EQ(pos, data.size()) << "MP4 boxes do not fill their parent";
    return out;
}

// Only the first box of that type counts; later ones are ignored.
std::optional<Span> child(Span parent, std::string_view type) {
    for (const auto& c : children(parent)) {
        if (c.type == type) return c.payload;
    }
    return std::nullopt;
}

// Version byte and 24 flag bits of a full box.
std::pair<std::uint8_t, std::uint32_t> version_flags(Reader& r) {
    // For example 0x01000003 gives version 1 and flags 3.
    const std::uint32_t v = r.u32();
    return {static_cast<std::uint8_t>(v >> 24), v & 0xFFFFFF};
}

// A version-1 box has 64-bit times (16 bytes), version 0 has 32-bit times (8 bytes). Missing boxes
// leave the fields zero or empty.
Mp4Track read_trak(Span trak) {
    Mp4Track track;
    if (auto tkhd = child(trak, "tkhd")) {
        Reader r(*tkhd);
        const auto [version, flags] = version_flags(r);
        r.skip(version == 1 ? 16 : 8);  // creation and modification times
        track.id = r.u32();
    }
    if (auto mdia = child(trak, "mdia")) {
        if (auto mdhd = child(*mdia, "mdhd")) {
            Reader r(*mdhd);
            const auto [version, flags] = version_flags(r);
            r.skip(version == 1 ? 16 : 8);
            track.timescale = r.u32();
        }
        if (auto hdlr = child(*mdia, "hdlr"); hdlr && hdlr->size() >= 12) {
            // The handler type sits after version/flags (4 bytes) and a pre-defined field (4
            // bytes).
            track.handler.assign(hdlr->begin() + 8, hdlr->begin() + 12);
        }
    }
    return track;
}

void read_traf(Span traf, const std::vector<Mp4Track>& tracks, std::vector<Mp4Run>& runs) {
    auto tfhd = child(traf, "tfhd");
    if (!tfhd) {
        ADD_FAILURE() << "a traf without tfhd";
        return;
    }
    Reader h(*tfhd);
    const auto [hv, hflags] = version_flags(h);
    const std::uint32_t id = h.u32();
    const Mp4Track& track = mp4_track(tracks, id);
    // Starts from the track's trex defaults; an unknown id gives the empty track, so both are
    // zero.
    std::uint32_t duration = track.default_duration, sample_flags = track.default_flags;
    // The optional tfhd fields come in flag order and must be skipped in order to stay aligned:
    // base data offset (8), sample description index (4), default duration, default size (4),
    // default flags.
    if (hflags & 0x1) h.skip(8);
    if (hflags & 0x2) h.skip(4);
    if (hflags & 0x8) duration = h.u32();
    if (hflags & 0x10) h.skip(4);
    if (hflags & 0x20) sample_flags = h.u32();

    for (const auto& c : children(traf)) {
        if (c.type != "trun") continue;
        Reader r(c.payload);
        const auto [version, flags] = version_flags(r);
        const std::uint32_t count = r.u32();
        // A data offset (0x1) precedes any first-sample flags (0x4).
        if (flags & 0x1) r.skip(4);
        std::optional<std::uint32_t> first_flags;
        if (flags & 0x4) first_flags = r.u32();
        Mp4Run run;
        run.track_id = id;
        // Per-sample fields come in the order duration, size, flags and composition offset. A
        // truncated trun yields fewer samples than `count`.
        for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
            const std::uint32_t d = (flags & 0x100) ? r.u32() : duration;
            if (flags & 0x200) r.skip(4);
            std::uint32_t f = (flags & 0x400) ? r.u32() : sample_flags;
            // For sample 0 the first-sample flags win over both per-sample and default flags.
            if (i == 0 && first_flags) f = *first_flags;
            if (flags & 0x800) r.skip(4);
            run.durations.push_back(d);
            // For example, flags 0x01010000 carry the bit, so the sample is not a key frame;
            // 0x02000000 marks a key frame.
            run.key.push_back((f & kNonSyncSample) == 0);
        }
        runs.push_back(std::move(run));
    }
}

}  // namespace

// Sums in 64 bits. With 30 samples of 512 at timescale 15360 it gives 1.0 s; a zero timescale
// gives 0.
double Mp4Run::seconds(const Mp4Track& track) const {
    std::uint64_t total = 0;
    for (auto d : durations) total += d;
    return track.timescale ? static_cast<double>(total) / track.timescale : 0.0;
}

std::vector<Mp4Track> mp4_tracks(Span init) {
    std::vector<Mp4Track> tracks;
    auto moov = child(init, "moov");
    if (!moov) return tracks;
    for (const auto& c : children(*moov)) {
        if (c.type == "trak") tracks.push_back(read_trak(c.payload));
    }
    // Each trex sets the defaults of the track with its id; a trex for an unknown id changes
    // nothing.
    if (auto mvex = child(*moov, "mvex")) {
        for (const auto& c : children(*mvex)) {
            if (c.type != "trex") continue;
            Reader r(c.payload);
            version_flags(r);
            const std::uint32_t id = r.u32();
            r.skip(4);  // sample description index
            const std::uint32_t duration = r.u32();
            r.skip(4);  // sample size
            const std::uint32_t flags = r.u32();
            for (auto& t : tracks) {
                if (t.id == id) {
                    t.default_duration = duration;
                    t.default_flags = flags;
                }
            }
        }
    }
    return tracks;
}

// Only top-level moof boxes are read; mdat and other boxes are passed over. Runs keep file order.
std::vector<Mp4Run> mp4_fragment_runs(Span bytes, const std::vector<Mp4Track>& tracks) {
    std::vector<Mp4Run> runs;
    for (const auto& box : children(bytes)) {
        if (box.type != "moof") continue;
        for (const auto& c : children(box.payload)) {
            if (c.type == "traf") read_traf(c.payload, tracks, runs);
        }
    }
    return runs;
}

const Mp4Track& mp4_track(const std::vector<Mp4Track>& tracks, std::uint32_t id) {
    for (const auto& t : tracks) {
        if (t.id == id) return t;
    }
    ADD_FAILURE() << "no track " << id << " in the init segment";
    // A static empty track keeps the returned reference valid; all its fields are zero.
    static const Mp4Track kNone;
    return kNone;
}

}  // namespace quinsely::testing
