/*
 * Keeps the pairs' order and checks nothing: overlapping or reversed ranges go into the list as
 * given.
 */
#include "support/edl_lists.hpp"

namespace quinsely::testing {

media_engine::edl::EditDecisionList keep_list(std::vector<std::pair<double, double>> ranges) {
    media_engine::edl::EditDecisionList list{.version = 1, .resource_id = "r"};
    for (auto [start, end] : ranges) {
        list.ops.push_back({media_engine::edl::EditOp::Type::Keep, start, end});
    }
    return list;
}

}  // namespace quinsely::testing
