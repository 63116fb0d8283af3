/*
 * Builds platform content filters from a listed display or window, handing on only its id.
 */
#include "capture/screen/content_filter.hpp"

namespace quinsely::capture::screen {

platform::ContentFilter filter_for_display(const platform::ShareableDisplay& display) {
    return platform::ContentFilter::display(display.id);
}

platform::ContentFilter filter_for_window(const platform::ShareableWindow& window) {
    return platform::ContentFilter::window(window.id);
}

}  // namespace quinsely::capture::screen
