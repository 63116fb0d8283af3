/*
 * Produces version-7 UUIDs. next_bytes fills 16 random bytes, then overwrites the first eight with
 * a 48-bit millisecond time, the version nibble and a 12-bit counter kept under a mutex, and sets
 * the variant bits. format_uuid turns the bytes into hyphenated lowercase hex, and new_uuid_v7
 * feeds one process-wide generator from the system clock.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <chrono>
#include <stdexcept>

namespace quinsely::util {
namespace {

void fill_random(std::uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked, so the loop carries on from where the last call
    // stopped; any negative return throws.
    while (done < len) {
        const ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0) throw std::runtime_error("getrandom failed");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::array<std::uint8_t, 16> UuidV7Generator::next_bytes(std::uint64_t unix_ms) {
    std::array<std::uint8_t, 16> b{};
    fill_random(b.data(), b.size());
    std::uint64_t ms;
    std::uint16_t counter;
    {
        std::lock_guard lock(mutex_);
        // A time at or before the stored one (the same millisecond, or a clock that stepped back)
        // keeps last_ms_ and counts on, so ids never go backwards. Past 0x0FFF the stored time
        // moves one millisecond ahead and the counter restarts at 0.
        if (unix_ms > last_ms_) {
            last_ms_ = unix_ms;
            // Start low in the counter space so many ids fit in one millisecond.
            counter_ = static_cast<std::uint16_t>(b[6] & 0x07);
        } else if (++counter_ > 0x0FFF) {
            ++last_ms_;
            counter_ = 0;
        }
        ms = last_ms_;
        counter = counter_;
    }
    // Big-endian 48-bit time: ms 0x0123456789AB gives bytes 01 23 45 67 89 AB.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 8) & 0x0F));
    b[7] = static_cast<std::uint8_t>(counter & 0xFF);
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
    return b;
}

std::string UuidV7Generator::next(std::uint64_t unix_ms) { return format_uuid(next_bytes(unix_ms)); }

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string new_uuid_v7() {
    static UuidV7Generator generator;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock before the epoch is clamped to 0.
    return generator.next(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace quinsely::util
