// Time-ordered UUIDs (version 7).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace quinsely::util {

// Generates version-7 UUIDs that sort in creation order within the process,
// also for several in the same millisecond (a 12-bit counter in rand_a, then
// the timestamp is carried forward when the counter runs out).
class UuidV7Generator {
public:
    std::string next(std::uint64_t unix_ms);
    std::array<std::uint8_t, 16> next_bytes(std::uint64_t unix_ms);

private:
    std::mutex mutex_;
    std::uint64_t last_ms_ = 0;
    std::uint16_t counter_ = 0;
};

// A new UUID v7 text (lowercase, hyphenated) from the process's generator.
std::string new_uuid_v7();
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace quinsely::util
