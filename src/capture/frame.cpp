/*
 * Implements admission to the in-flight picture budget, packing of padded picture rows, and two
 * sampled measures of a picture, its mean colour and a black-screen watch. The two measures share
 * one pixel sampler. try_admit adds its bytes first and subtracts them again on refusal, so the
 * counter only ever changes by atomic add and subtract.
 */
#include "capture/frame.hpp"

#include <algorithm>
#include <cstring>

namespace quinsely::capture {

std::optional<BudgetGuard> VideoBudget::try_admit(std::uint64_t bytes) const {
    // Adding before checking lets concurrent admits see one another's reservations. A refused call
    // raises the counter briefly before giving the bytes back. Example: previous 120 MiB and bytes
    // 10 MiB leaves 8 MiB of room, so the call is refused.
    const std::uint64_t previous = counter_->fetch_add(bytes);
    // Compared without forming previous + bytes, which could wrap.
    if (previous > kVideoBudgetLimit || bytes > kVideoBudgetLimit - previous) {
        counter_->fetch_sub(bytes);
        return std::nullopt;
    }
    return BudgetGuard(counter_, bytes);
}

std::vector<std::uint8_t> pack_bgra_rows(std::span<const std::uint8_t> source,
                                         std::size_t row_bytes, std::size_t stride,
                                         std::size_t rows) {
    // With no padding the whole source is returned as it stands, including any bytes beyond rows ×
    // row_bytes.
    if (stride == row_bytes) return {source.begin(), source.end()};
    std::vector<std::uint8_t> packed(rows * row_bytes);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t start = r * stride;
        // Rows past a short source stay zero. Example: stride 8, row_bytes 6, rows 3 and a 20-byte
        // source. Row 2 starts at 16, so 4 bytes are copied and its last 2 stay zero.
        if (start >= source.size() || row_bytes == 0) break;
        const std::size_t count = std::min(row_bytes, source.size() - start);
        std::memcpy(packed.data() + r * row_bytes, source.data() + start, count);
    }
    return packed;
}

namespace {

struct BgraSums {
    std::array<std::uint64_t, 4> sums{};
    std::uint64_t pixels = 1;  // never 0, so callers can divide
};

// Sums of the first pixel and every step-th one after it, the step chosen to
// sample about 4096 pixels of any picture of 16 KiB or more.
BgraSums sample_bgra(std::span<const std::uint8_t> bgra) {
    BgraSums result;
    const std::size_t whole_pixels = bgra.size() / 4;
    if (whole_pixels == 0) return result;
    // Example: a 64 KiB picture holds 16384 pixels and gets step 4, giving 4096 samples. Any
    // picture under 32 KiB gets step 1, so every pixel is sampled.
    const std::size_t step = std::max<std::size_t>(bgra.size() / 16384, 1);
    std::uint64_t taken = 0;
    for (std::size_t p = 0; p < whole_pixels; p += step) {
        const std::uint8_t* pixel = bgra.data() + p * 4;
        for (std::size_t c = 0; c < 4; ++c) result.sums[c] += pixel[c];
        ++taken;
    }
    result.pixels = std::max<std::uint64_t>(taken, 1);
    return result;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

std::array<std::uint8_t, 4> mean_bgra(std::span<const std::uint8_t> bgra) {
    const BgraSums sampled = sample_bgra(bgra);
    std::array<std::uint8_t, 4> means{};
    for (std::size_t c = 0; c < 4; ++c) {
        means[c] = static_cast<std::uint8_t>(
            std::min<std::uint64_t>(sampled.sums[c] / sampled.pixels, 255));
    }
    return means;
}

bool BlankWatch::observe(std::span<const std::uint8_t> bgra, std::uint64_t now_us) {
    constexpr std::uint64_t kExamineEveryUs = 1'000'000;
    constexpr std::uint64_t kReportAfterUs = 9'999'999;  // i.e. at least 10 s

    if (reported_) return false;
    // saturating_sub turns a timestamp earlier than the last check into a gap of 0, so that frame
    // is skipped instead of the gap wrapping to a huge value.
    if (last_check_ && saturating_sub(now_us, *last_check_) < kExamineEveryUs) return false;
    last_check_ = now_us;

    const BgraSums sampled = sample_bgra(bgra);
    // Alpha is ignored. A channel counts as black when its integer mean is 0, that is, when its
    // sampled sum is below the number of pixels sampled.
    const bool black = sampled.sums[0] / sampled.pixels == 0 &&
                       sampled.sums[1] / sampled.pixels == 0 &&
                       sampled.sums[2] / sampled.pixels == 0;
    if (!black) {
        blank_since_.reset();
        return false;
    }
    if (!blank_since_) blank_since_ = now_us;
    // Any non-black examined frame clears blank_since_, so the 10 s must be continuous black. Once
    // reported_ is set, every later call returns false.
    reported_ = saturating_sub(now_us, *blank_since_) > kReportAfterUs;
    return reported_;
}

}  // namespace quinsely::capture
