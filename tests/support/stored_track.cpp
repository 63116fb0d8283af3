/*
 * Concatenates a stored track into one byte vector: the init segment when there is one, then each
 * media segment in the container's order.
 */
#include "support/stored_track.hpp"

namespace quinsely::testing {

std::vector<std::uint8_t> joined(const StoredTrack& track) {
    std::vector<std::uint8_t> out;
    if (track.init) out.assign(track.init->begin(), track.init->end());
    for (const auto& [index, bytes] : track.media)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

}  // namespace quinsely::testing
