// A track the loopback live service stored, as one file: its init segment and
// then its media segments in index order.
#pragma once

#include <cstdint>
#include <vector>

#include "support/live_service.hpp"

namespace quinsely::testing {

std::vector<std::uint8_t> joined(const StoredTrack& track);

}  // namespace quinsely::testing
