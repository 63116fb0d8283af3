/*
 * Encodes bytes as Base64 text through GLib. Empty input returns an empty string without calling
 * GLib.
 */
#include "util/base64.hpp"

#include <glib.h>

#include <memory>

namespace quinsely::util {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    const std::unique_ptr<gchar, decltype(&g_free)> text(
        g_base64_encode(bytes.data(), bytes.size()), &g_free);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace quinsely::util
