// The records that leave the detector: the detected meeting and its window,
// as the page receives them and `AppState` stores them. They lie below both
// the detection, which makes them, and the application state, which keeps
// them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quinsely::detector {

struct WindowInfo {
    std::string app;
    std::string title;
    std::optional<std::int32_t> pid;
    std::optional<std::string> bundle_id;
    std::optional<std::string> url;  // kept in memory only, never written to JSON

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct DetectedCapture {
    std::string name;
    std::string platform;
    std::optional<std::string> platform_id;
    std::string client;
    WindowInfo window;
    std::uint64_t detected_at = 0;  // ms since the Unix epoch
    std::string resource_id;        // the meeting identifier (UUID v7)
    std::optional<std::vector<std::string>> participants;
    std::optional<std::string> title;
    std::optional<std::string> url;

    friend bool operator==(const DetectedCapture&, const DetectedCapture&) = default;
};

// Compact objects with the keys in declaration order; absent optionals left out.
nlohmann::ordered_json to_page_json(const WindowInfo& window);
nlohmann::ordered_json to_page_json(const DetectedCapture& capture);

}  // namespace quinsely::detector
