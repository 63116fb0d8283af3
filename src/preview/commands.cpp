/*
 * Turns the page's seconds into exact timeline nanoseconds and runs the preview commands against
 * the single session slot in PreviewState. Every command locks that slot before touching it and
 * holds the lock until it returns, so a seek or audio fetch never sees the session swapped
 * halfway. Positions are checked by timeline_position before any media call, and media errors are
 * wrapped with a line naming the command that failed.
 */
#include "preview/commands.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "error/lock.hpp"
#include "util/webp.hpp"

namespace quinsely::preview {
namespace {

using media_engine::preview::PreviewSession;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// round(fraction x 1e9), ties to even, computed exactly: the fraction is
// mantissa x 2^-shift, so the product is an integer over a power of two.
std::uint64_t fraction_to_nanos(double fraction) {
    // Zero gives 0 at once; the steps below need a fraction with a non-zero mantissa.
    if (fraction <= 0.0) return 0;
    int exponent = 0;
    const double mantissa = std::frexp(fraction, &exponent);  // [0.5, 1) x 2^exponent
    // The mantissa scaled by 2^53 is an exact integer of at most 53 bits, so the fraction equals
    // bits x 2^-shift with no rounding. Example: 0.5 has mantissa 0.5 and exponent 0, so bits =
    // 2^52 and shift = 53.
    const auto bits = static_cast<unsigned __int128>(std::ldexp(mantissa, 53));
    const int shift = 53 - exponent;  // > 53 since the fraction is below 1
    // Past 2^84 the product (below 2^83) is under a quarter: it rounds to 0.
    if (shift > 84) return 0;
    // bits is below 2^53 and 1e9 below 2^30, so the product fits in 128 bits with room to spare.
    const unsigned __int128 product = bits * kNanosPerSecond;
    const unsigned __int128 one = 1;
    std::uint64_t nanos = static_cast<std::uint64_t>(product >> shift);
    // rest is the part dropped by the shift; the early return keeps shift at most 84, so one <<
    // shift stays inside 128 bits.
    const unsigned __int128 rest = product & ((one << shift) - 1);
    const unsigned __int128 half = one << (shift - 1);
    // Above half rounds up; exactly half rounds up only an odd result. Tracing 0.5: product = 2^52
    // x 1e9, shifted right by 53 gives 500000000 with rest 0, so nothing is added.
    if (rest > half || (rest == half && (nanos & 1))) ++nanos;
    return nanos;
}

// Positions the page cannot mean: not a number, infinite, or past every
// time a timeline can hold (2^64 - 1 ns). Negative times stand for the start.
Result<std::uint64_t> timeline_position(double seconds, const char* context_text) {
    // Any position at or past this is refused with an error rather than clamped.
    constexpr double kLastClockSecond = 18446744073.709551615;
    if (std::isnan(seconds) || std::isinf(seconds) || seconds >= kLastClockSecond) {
        return std::unexpected(Error::context(
            context_text,
            Error::message(fmt::format("Position {} s is not a time on the timeline", seconds))));
    }
    // Negative seconds pass the check and become 0 in position_to_nanos, the start of the
    // timeline.
    return position_to_nanos(seconds);
}

}  // namespace

Error superseded_seek_error() {
    return Error::context("Failed to seek preview",
                          Error::message("Superseded by a newer seek before it finished"));
}

std::uint64_t position_to_nanos(double seconds) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Written as a negated >= so that NaN, which fails every comparison, also lands in the zero
    // case.
    if (!(seconds >= 0.0) || seconds >= kTwoTo64) return 0;  // NaN, negative, infinite, huge
    const double whole = std::floor(seconds);
    // whole is below 2^64 here, so the cast is exact and whole x 1e9 (under 2^94) fits in 128 bits
    // before the clamp. Example: 1.5 s gives 1 x 1e9 + 500000000 = 1500000000.
    const auto whole_seconds = static_cast<unsigned __int128>(whole);
    const unsigned __int128 total =
        whole_seconds * kNanosPerSecond + fraction_to_nanos(seconds - whole);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Inputs between 2^64 - 1 ns and 2^64 s, which timeline_position refuses but direct callers
    // may pass, land here as the largest value.
    return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

Result<void> preview_start(PreviewState& state, std::string_view edl_json,
                           const std::string& source_path) {
    auto list = context(media_engine::edl::read_edit_decision_list(edl_json), "Invalid EDL JSON");
    if (!list) return std::unexpected(list.error());
    auto session = context(PreviewSession::create(*list, source_path), "Failed to start preview");
    if (!session) return std::unexpected(session.error());

    auto slot = lock_or_error(state.session);
    if (!slot) return std::unexpected(slot.error());  // the new session is torn down
    (*slot)->reset();                                 // the old one, under the lock
    (*slot)->emplace(std::move(*session));
    return {};
}

Result<void> preview_stop(PreviewState& state) {
    auto slot = lock_or_error(state.session);
    if (!slot) return std::unexpected(slot.error());
    (*slot)->reset();
    return {};
}

Result<std::vector<std::uint8_t>> preview_seek(PreviewState& state, double position_seconds,
                                               const std::atomic<bool>* superseded) {
    auto slot = lock_or_error(state.session);
    if (!slot) return std::unexpected(slot.error());
    auto& session = **slot;
    // An empty slot means no start succeeded yet, or a stop cleared it.
    if (!session) return fail("No active preview session");
    // Checked after the session, so a missing session is reported before a bad position.
    auto position = timeline_position(position_seconds, "Failed to seek preview");
    if (!position) return std::unexpected(position.error());

    auto frame = session->seek_frame(*position, kFrameWidth, superseded);
    // A cancelled seek gets the shared superseded error instead of the wrapped media error, so the
    // caller can tell it from a real failure.
    if (!frame && frame.error().kind() == media_engine::MediaError::Kind::Cancelled) {
        return std::unexpected(superseded_seek_error());
    }
    auto picture = context(std::move(frame), "Failed to seek preview");
    if (!picture) return std::unexpected(picture.error());
    // Four RGBA bytes per pixel, multiplied in 128 bits so large sizes cannot wrap; a short buffer
    // is refused before it reaches the encoder.
    const auto needed = static_cast<unsigned __int128>(picture->width) * picture->height * 4;
    if (picture->bytes.size() < needed) return fail("Failed to create image buffer from RGBA data");
    return context(util::encode_lossless_webp(picture->bytes, picture->width, picture->height),
                   "WebP encoding failed");
}

Result<std::vector<std::uint8_t>> preview_audio(PreviewState& state, double position_seconds) {
    auto slot = lock_or_error(state.session);
    if (!slot) return std::unexpected(slot.error());
    auto& session = **slot;
    if (!session) return fail("No active preview session");
    auto position = timeline_position(position_seconds, "Failed to extract preview audio");
    if (!position) return std::unexpected(position.error());
    // Audio takes no cancel flag: once started it runs to its end under the lock.
    return context(session->preview_audio(*position), "Failed to extract preview audio");
}

}  // namespace quinsely::preview
