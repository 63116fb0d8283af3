// Base64 in the standard alphabet (RFC 4648) with "=" padding, through GLib.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quinsely::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace quinsely::util
