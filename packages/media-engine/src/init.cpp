/*
 * Initialises GStreamer and then GES once per process, keeping the outcome so every later call to
 * init returns the same success or the same failure message.
 */
#include "media_engine/init.hpp"

#include <ges/ges.h>
#include <gst/gst.h>

namespace media_engine {
namespace detail {

MediaResult<void> InitCell::get_or_init(const std::function<std::optional<std::string>()>& initialise) {
    // call_once runs the initialiser a single time; concurrent callers wait for it and then read
    // the stored result.
    std::call_once(once_, [&] { failure_ = initialise(); });
    // A stored message marks failure, and every caller then gets it wrapped as a GstreamerInit
    // error.
    if (failure_) return std::unexpected(MediaError::gstreamer_init(*failure_));
    return {};
}

}  // namespace detail

namespace {

std::optional<std::string> initialise_gstreamer_and_ges() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        // The GError may be null or carry no message, hence the fallback text.
        std::string message = error && error->message ? error->message : "unknown error";
        g_clear_error(&error);
        return message;
    }
    if (!gst_is_initialized()) return std::string("Could not initialize GStreamer.");
    if (!ges_init()) return std::string("Could not initialize GES.");
    return std::nullopt;
}

}  // namespace

MediaResult<void> init() {
    // A function-local static is constructed once, on first call, with thread-safe initialisation.
    static detail::InitCell cell;
    return cell.get_or_init(initialise_gstreamer_and_ges);
}

}  // namespace media_engine
