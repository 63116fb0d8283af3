// The content filters a capture or a screenshot records: a whole display with
// no window excluded, or one window on its own wherever it is.
#pragma once

#include "platform/screen_content.hpp"

namespace quinsely::capture::screen {

// The platform builds a filter for any display or window it listed; whether
// the content is still there shows only when a stream or screenshot uses it.
platform::ContentFilter filter_for_display(const platform::ShareableDisplay& display);
platform::ContentFilter filter_for_window(const platform::ShareableWindow& window);

}  // namespace quinsely::capture::screen
