/*
 * Checks how Mp4Splitter regroups the muxer's flagged buffers: bytes before the first flagged moof
 * form one init chunk, each later flagged moof starts a new media chunk that gathers the buffers
 * up to the next one, and flush hands out whatever is still held. Buffers are written as strings
 * with embedded zero bytes, and split() runs a whole sequence through one splitter and collects
 * every chunk in order.
 */
#include "capture/mp4_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quinsely::capture {
namespace {

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct Push {
    std::string bytes;
    bool is_header;
};
struct Chunk {
    std::string data;
    bool is_init;
    friend bool operator==(const Chunk&, const Chunk&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Chunk& c) {
        return os << (c.is_init ? "init:" : "media:") << c.data;
    }
};

// Every chunk the splitter hands out, the final flush included.
std::vector<Chunk> split(const std::vector<Push>& pushes) {
    Mp4Splitter splitter;
    std::vector<Chunk> out;
    // push and flush return an empty optional when no chunk is complete; those are skipped.
    auto keep = [&](std::optional<TrackChunk> chunk) {
        if (chunk)
            out.push_back({std::string(chunk->data.begin(), chunk->data.end()), chunk->is_init});
    };
    for (const auto& p : pushes) keep(splitter.push(bytes_of(p.bytes), p.is_header));
    keep(splitter.flush());
    keep(splitter.flush());  // a second flush has nothing left
    return out;
}

TEST(Mp4Splitter, CutsAtEachFragmentStart) {
    using namespace std::string_literals;
    const std::string header =
        "\0\0\0\x10"
        "ftyp....\0\0\0\x08moov"s;
    // Nine-byte boxes whose single payload letter shows in the output which fragment a chunk came
    // from.
    const std::string moof1 = "\0\0\0\x09moofA"s, mdat1 = "\0\0\0\x09mdatB"s;
    const std::string moof2 = "\0\0\0\x09moofC"s, mdat2 = "\0\0\0\x09mdatD"s;
    // short_moof is too short to hold a type at bytes 4 to 8; flagged_moov is a flagged header box
    // that is not a fragment start.
    const std::string short_moof = "\0\0\0\x07moo"s, flagged_moov = "\0\0\0\x09moovX"s;
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        std::vector<Chunk> chunks;
    };
    // A cut needs both the header flag and a moof type; when no bytes precede the first fragment,
    // no init chunk is handed out.
    const std::vector<Case> cases = {
        {"init, then one chunk per fragment, the last from the flush",
         {{header, true}, {moof1, true}, {mdat1, false}, {moof2, true}, {mdat2, false}},
         {{header, true}, {moof1 + mdat1, false}, {moof2 + mdat2, false}}},
        {"a 7-byte flagged buffer with moof in place does not cut",
         {{header, true}, {short_moof, true}, {moof1, true}},
         {{header + short_moof, true}, {moof1, false}}},
        {"an unflagged moof does not cut",
         {{header, true}, {moof1, false}, {mdat1, false}},
         {{header + moof1 + mdat1, true}}},
        {"a flagged moov does not cut",
         {{header, true}, {flagged_moov, true}},
         {{header + flagged_moov, true}}},
        {"a first fragment with nothing before it: no init segment at all",
         {{moof1, true}, {mdat1, false}, {moof2, true}},
         {{moof1 + mdat1, false}, {moof2, false}}},
        {"no fragment ever: everything goes as one init segment at the flush",
         {{header, true}, {"tail", false}},
         {{header + "tail", true}}},
        {"nothing written: no chunk", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.pushes), c.chunks) << c.name;
}

}  // namespace
}  // namespace quinsely::capture
