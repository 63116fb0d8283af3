// The init segment's repairs on hand-built boxes: the Opus settings byte
// order and the recording's length learnt from its fragments.
#include "capture/mp4_init_segment.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace quinsely::capture {
namespace {

// Writes v as n big-endian bytes, filling from the last byte and dropping any higher bits;
// be(0x3801, 2) gives 38 01.
Bytes be(std::uint64_t v, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = n; i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A plain box: a 32-bit size counting the 8-byte header, the four type characters, then the
// payload.
Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out = be(8 + payload.size(), 4);
    out.reserve(out.size() + type.size() + payload.size());
    for (const char c : type) out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The version byte and the 24-bit flags that begin a full box.
Bytes full(std::uint8_t version, std::uint32_t flags) {
    return cat({be(version, 1), be(flags, 3)});
}

// dOps payload: version 0, 2 channels, then pre-skip, rate and gain as given.
Bytes dops(const Bytes& pre_skip, const Bytes& rate, const Bytes& gain) {
    // The last zero byte is the channel mapping family; pre-skip (2 bytes), rate (4) and gain (2)
    // go in raw, so a case can write them in either byte order.
    return box("dOps", cat({be(0, 1), be(2, 1), pre_skip, rate, gain, be(0, 1)}));
}

Bytes opus_entry(const Bytes& dops_box) {
    // Reserved, data reference index, then the audio sample entry's fields.
    return box("Opus", cat({Bytes(6), be(1, 2), Bytes(8), be(2, 2), be(16, 2), Bytes(4),
                            be(48000u << 16, 4), dops_box}));
}

Bytes trak(std::uint32_t id, std::uint32_t timescale, const Bytes& entry) {
    // The track id follows the 8 zero bytes of the version 0 times, and zero filler ends the box.
    const Bytes tkhd = box("tkhd", cat({full(0, 7), Bytes(8), be(id, 4), Bytes(64)}));
    // Version 0 layout: 8 bytes of times, the timescale, a zero duration, then 4 bytes for
    // language and the predefined field.
    const Bytes mdhd =
        box("mdhd", cat({full(0, 0), Bytes(8), be(timescale, 4), be(0, 4), Bytes(4)}));
    const Bytes stsd = box("stsd", cat({full(0, 0), be(1, 4), entry}));
    return box("trak", cat({tkhd, box("mdia", cat({mdhd, box("minf", box("stbl", stsd))}))}));
}

Bytes trex(std::uint32_t id, std::uint32_t default_duration) {
    // Track id, sample description index 1, default sample duration, then zero default size and
    // flags.
    return box("trex", cat({full(0, 0), be(id, 4), be(1, 4), be(default_duration, 4), Bytes(8)}));
}

// Video track 1 at 90 kHz, Opus track 2 at 48 kHz, movie at 1 kHz.
Bytes init_segment(const Bytes& dops_box) {
    // Movie timescale 1000 with a zero duration, so a stated length comes out in milliseconds.
    const Bytes mvhd = box("mvhd", cat({full(0, 0), Bytes(8), be(1000, 4), be(0, 4), Bytes(80)}));
    // mehd starts at 0; the trex defaults are 3000 ticks, one 30 fps frame at 90 kHz, for video
    // and 960 samples, 20 ms at 48 kHz, for audio.
    const Bytes mvex =
        box("mvex", cat({box("mehd", cat({full(0, 0), be(0, 4)})), trex(1, 3000), trex(2, 960)}));
    return cat(
        {box("ftyp", Bytes(8)), box("moov", cat({mvhd, trak(1, 90000, box("avc1", Bytes(78))),
                                                 trak(2, 48000, opus_entry(dops_box)), mvex}))});
}

// A fragment of each track: the video run lists its durations, the audio run
// falls back to the default of the movie extends box.
Bytes fragment(std::uint64_t video_start, std::uint64_t audio_start) {
    // trun flags 0x301 mean data offset, per-sample duration and per-sample size are present;
    // durations of 3000, 3000 and 6000 make 12000 ticks, 0.133 s at 90 kHz. tfdt version 1 holds a
    // 64-bit start.
    const Bytes video = box(
        "traf", cat({box("tfhd", cat({full(0, 0x20000), be(1, 4)})),
                     box("tfdt", cat({full(1, 0), be(video_start, 8)})),
                     box("trun", cat({full(0, 0x301), be(3, 4), be(0, 4), be(3000, 4), be(10, 4),
                                      be(3000, 4), be(10, 4), be(6000, 4), be(10, 4)}))}));
    // trun flags 0x201 give sizes only, so the 50 samples take the trex default of 960 each, 48000
    // samples or 1 s; tfdt version 0 holds a 32-bit start.
    const Bytes audio =
        box("traf", cat({box("tfhd", cat({full(0, 0x20000), be(2, 4)})),
                         box("tfdt", cat({full(0, 0), be(audio_start, 4)})),
                         box("trun", cat({full(0, 0x201), be(50, 4), be(0, 4), Bytes(50 * 4)}))}));
    return cat({box("moof", cat({box("mfhd", cat({full(0, 0), be(1, 4)})), video, audio})),
                box("mdat", Bytes(16))});
}

// Returns the offset just past the first four bytes equal to type, which for a box is where its
// payload starts; the search begins at 4 so a size field fits before. Bytes inside any payload can
// match too.
std::size_t find(const Bytes& bytes, std::string_view type) {
    for (std::size_t i = 4; i + 4 <= bytes.size(); ++i) {
        if (std::string_view(reinterpret_cast<const char*>(&bytes[i]), 4) == type) return i + 4;
    }
    ADD_FAILURE() << "no " << type;
    return 0;
}

// changed is what fix_opus_settings returns on its first pass.
struct OpusCase {
    const char* name;
    Bytes written;   // pre-skip, rate, gain as the muxer wrote them
    Bytes expected;  // what the init segment holds afterwards
    bool changed;
};

TEST(OpusSettings, AreBigEndianAfterTheRepairAndNeverSwappedTwice) {
    // Read little-endian, 38 01 is 312, 80 bb 00 00 is 48000 and 44 ac 00 00 is 44100, and the
    // gain is swapped to 0xfffe; a rate already reading as big-endian, or a zero rate, leaves
    // every byte alone, pre-skip included.
    const OpusCase cases[] = {
        {"little-endian from mp4mux", cat({be(0x3801, 2), be(0x80bb0000, 4), be(0xfeff, 2)}),
         cat({be(312, 2), be(48000, 4), be(0xfffe, 2)}), true},
        {"already big-endian", cat({be(312, 2), be(48000, 4), be(0, 2)}),
         cat({be(312, 2), be(48000, 4), be(0, 2)}), false},
        {"44.1 kHz little-endian", cat({be(0x3801, 2), be(0x44ac0000, 4), be(0, 2)}),
         cat({be(312, 2), be(44100, 4), be(0, 2)}), true},
        {"no rate given", cat({be(0x3801, 2), be(0, 4), be(0, 2)}),
         cat({be(0x3801, 2), be(0, 4), be(0, 2)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes written = {c.written.begin(), c.written.end()};
        Bytes init = init_segment(dops(Bytes(written.begin(), written.begin() + 2),
                                       Bytes(written.begin() + 2, written.begin() + 6),
                                       Bytes(written.begin() + 6, written.end())));
        EXPECT_EQ(fix_opus_settings(init), c.changed);
        // Adding 2 skips the version and channel count to reach pre-skip; the 8 bytes compared are
        // pre-skip, rate and gain.
        const std::size_t at = find(init, "dOps") + 2;
        EXPECT_EQ(Bytes(init.begin() + at, init.begin() + at + 8), c.expected);
        EXPECT_FALSE(fix_opus_settings(init)) << "a second pass changes nothing";
    }
}

TEST(Mp4InitSegment, StatesTheLongestTrackAfterTheLastFragment) {
    Mp4InitSegment segment;
    TrackChunk init{init_segment(dops(be(312, 2), be(48000, 4), be(0, 2))), true};
    const Bytes original = init.data;
    segment.observe(init);
    EXPECT_FALSE(segment.with_length()) << "no fragment yet";

    // Video: 12000 ticks of 90 kHz from 0, then from 0.2 s. Audio: 50 × 960
    // samples from 0, then from 1 s: the audio ends last, at 2 s.
    for (auto [video, audio] : {std::pair{0u, 0u}, std::pair{18000u, 48000u}}) {
        TrackChunk media{fragment(video, audio), false};
        segment.observe(media);
    }
    // Video ends at 18000 + 12000 = 30000 ticks, 0.333 s; audio ends at 48000 + 48000 = 96000
    // samples, 2 s, so the longest track gives 2.0.
    EXPECT_DOUBLE_EQ(segment.seconds(), 2.0);
    auto stated = segment.with_length();
    ASSERT_TRUE(stated);
    EXPECT_TRUE(stated->is_init);
    // The length is written into existing fields, so the init segment keeps its size and the
    // fragments keep their offsets.
    ASSERT_EQ(stated->data.size(), original.size()) << "fragments keep their offsets";
    // In a version 0 mvhd payload the duration comes after version and flags, two times and the
    // timescale, at byte 16; 2 s at 1000 ticks a second is 2000.
    const std::size_t mvhd = find(stated->data, "mvhd");
    EXPECT_EQ(Bytes(stated->data.begin() + mvhd + 16, stated->data.begin() + mvhd + 20),
              be(2000, 4));
    const std::size_t mehd = find(stated->data, "mehd");
    // The mehd fragment duration comes right after version and flags.
    EXPECT_EQ(Bytes(stated->data.begin() + mehd + 4, stated->data.begin() + mehd + 8), be(2000, 4));
    EXPECT_EQ(movie_timescale(stated->data), 1000u);
}

TEST(Mp4InitSegment, BrokenBoxesAreLeftAsTheyAre) {
    Bytes init = init_segment(dops(be(0x3801, 2), be(0x80bb0000, 4), be(0, 2)));
    // With 30 bytes cut, the moov's size field reaches past the end of the data.
    init.resize(init.size() - 30);  // the moov now claims more than there is
    const Bytes cut = init;
    // Both repairs report false, and the comparison after them shows they wrote nothing.
    EXPECT_FALSE(fix_opus_settings(init));
    EXPECT_FALSE(set_movie_duration(init, 5));
    EXPECT_EQ(init, cut);
    Mp4InitSegment segment;
    TrackChunk chunk{init, true};
    segment.observe(chunk);
    TrackChunk media{fragment(0, 0), false};
    segment.observe(media);
    // The init segment could not be read, so no length can be stated even after a fragment.
    EXPECT_FALSE(segment.with_length());
}

}  // namespace
}  // namespace quinsely::capture
