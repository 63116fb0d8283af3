/*
 * Cuts the muxer's buffers into segments: each buffer joins a pending byte run, and a header
 * buffer whose box type is "moof" first hands back the run collected so far. flush hands back the
 * final run.
 */
#include "capture/mp4_splitter.hpp"

#include <algorithm>
#include <utility>

namespace quinsely::capture {

namespace {

bool starts_fragment(std::span<const std::uint8_t> bytes, bool is_header) {
    static constexpr std::uint8_t kMoof[] = {'m', 'o', 'o', 'f'};
    return is_header && bytes.size() >= 8 &&
           std::equal(bytes.begin() + 4, bytes.begin() + 8, kMoof);
}

}  // namespace

std::optional<TrackChunk> Mp4Splitter::push(std::span<const std::uint8_t> bytes, bool is_header) {
    std::optional<TrackChunk> finished;
    if (starts_fragment(bytes, is_header)) {
        finished = take_pending();
        started_ = true;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return finished;
}

std::optional<TrackChunk> Mp4Splitter::flush() {
    return take_pending();
}

std::optional<TrackChunk> Mp4Splitter::take_pending() {
    if (pending_.empty()) return std::nullopt;
    // Read before push sets started_, so only the run before the first "moof" is flagged as the
    // init segment; an empty run yields nothing.
    return TrackChunk{std::exchange(pending_, Bytes{}), !started_};
}

}  // namespace quinsely::capture
