#include "capture/ogg_pages.hpp"

#include <utility>

namespace quinsely::capture {

std::vector<TrackChunk> OggPages::route(Bytes page, bool is_header) {
    std::vector<TrackChunk> chunks;
    if (flushed_) {
        // Once the headers went out, every page is media, flagged or not.
        chunks.push_back(TrackChunk{std::move(page), false});
    } else if (is_header) {
        headers_.insert(headers_.end(), page.begin(), page.end());
    } else {
        flushed_ = true;
        chunks.push_back(TrackChunk{std::exchange(headers_, {}), true});
        chunks.push_back(TrackChunk{std::move(page), false});
    }
    return chunks;
}

}  // namespace quinsely::capture
