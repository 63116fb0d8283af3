// Edit decision lists for tests that only need kept ranges of the source.
#pragma once

#include <utility>
#include <vector>

#include "media_engine/edl.hpp"

namespace quinsely::testing {

// Version 1, resource "r", one keep operation per (start, end) in seconds.
media_engine::edl::EditDecisionList keep_list(std::vector<std::pair<double, double>> ranges);

}  // namespace quinsely::testing
