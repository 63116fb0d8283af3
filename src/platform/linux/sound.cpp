#include "platform/linux/sound.hpp"

#include <gst/gst.h>

#include "media_engine/gobject_ptr.hpp"

namespace quinsely::platform::linux_desktop {

bool sound_source_answers(const char* device) {
    gst_init(nullptr, nullptr);
    auto source =
        media_engine::GObjectPtr<GstElement>::adopt(gst_element_factory_make("pulsesrc", nullptr));
    if (!source) return false;
    g_object_set(source.get(), "device", device, nullptr);
    // READY opens the server connection; PAUSED opens the device.
    const auto changed = gst_element_set_state(source.get(), GST_STATE_PAUSED);
    bool answered = changed != GST_STATE_CHANGE_FAILURE;
    if (answered && changed == GST_STATE_CHANGE_ASYNC) {
        answered = gst_element_get_state(source.get(), nullptr, nullptr, 3 * GST_SECOND) !=
                   GST_STATE_CHANGE_FAILURE;
    }
    gst_element_set_state(source.get(), GST_STATE_NULL);
    return answered;
}

}  // namespace quinsely::platform::linux_desktop
