/*
 * Turns the detector's records into the JSON objects the page receives, inserting keys in a fixed
 * order into an ordered_json and leaving out every unset optional. The capture's object embeds its
 * window's object under "window"; the window's url is never written, while the capture's own url
 * is.
 */
#include "app/detected_capture.hpp"

#include "util/json.hpp"

namespace quinsely::detector {

nlohmann::ordered_json to_page_json(const WindowInfo& window) {
    util::PageJson out = util::PageJson::object();
    out["app"] = window.app;
    out["title"] = window.title;
    if (window.pid) out["pid"] = *window.pid;
    if (window.bundle_id) out["bundleId"] = *window.bundle_id;
    return out;
}

nlohmann::ordered_json to_page_json(const DetectedCapture& capture) {
    util::PageJson out = util::PageJson::object();
    out["name"] = capture.name;
    out["platform"] = capture.platform;
    if (capture.platform_id) out["platformId"] = *capture.platform_id;
    out["client"] = capture.client;
    out["window"] = to_page_json(capture.window);
    out["detectedAt"] = capture.detected_at;
    out["resourceId"] = capture.resource_id;
    if (capture.participants) out["participants"] = *capture.participants;
    if (capture.title) out["title"] = *capture.title;
    if (capture.url) out["url"] = *capture.url;
    return out;
}

}  // namespace quinsely::detector
