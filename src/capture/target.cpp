/*
 * Turns capture targets into the JSON the page receives: one ordered object per target, or an
 * array of them for a list. The optional app name and thumbnail are written only when present.
 */
#include "capture/target.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quinsely::capture {

std::string_view name_of(CaptureTargetKind kind) {
    // Any kind other than Display is named "window".
    return kind == CaptureTargetKind::Display ? "display" : "window";
}

nlohmann::ordered_json to_page_json(const CaptureTarget& target) {
    util::PageJson record;
    record["id"] = target.id;
    record["name"] = target.name;
    record["kind"] = name_of(target.kind);
    if (target.app_name) record["appName"] = *target.app_name;
    record["width"] = target.width;
    record["height"] = target.height;
    if (target.thumbnail) record["thumbnail"] = *target.thumbnail;
    return record;
}

nlohmann::ordered_json to_page_json(std::span<const CaptureTarget> targets) {
    auto records = util::PageJson::array();
    for (const auto& target : targets) records.push_back(to_page_json(target));
    return records;
}

}  // namespace quinsely::capture
