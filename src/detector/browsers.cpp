/*
 * Lowercases the application name and reports a browser when any of kBrowserWords occurs anywhere
 * in it, so "Google Chrome" matches "chrome".
 */
#include "detector/browsers.hpp"

#include <algorithm>
#include <string>

#include "util/lowercase.hpp"

namespace quinsely::detector {

bool is_browser_app(std::string_view app_name) {
    const std::string lowered = util::to_lowercase(app_name);
    return std::ranges::any_of(kBrowserWords, [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
    });
}

}  // namespace quinsely::detector
