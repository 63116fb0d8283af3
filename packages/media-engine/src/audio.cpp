#include "media_engine/audio.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "ges_effects.hpp"

namespace media_engine::audio {

namespace {
// Expander slope below the threshold: with a ratio this steep, samples under
// 99.9 % of the threshold come out as zero.
constexpr int kGateRatio = 1000;
// A nearly silent source is lifted no more than this, so its noise floor
// does not become the sound.
constexpr double kLowestGainDb = -60.0;
constexpr double kHighestGainDb = 40.0;
// rgvolume's own volume element goes no higher; the rest is amplified after it.
constexpr double kVolumeCeilingDb = 20.0;
}  // namespace

std::string noise_gate_description(double threshold_db) {
    // Above full scale (a threshold over 0 dB) the element would refuse the
    // value and not gate at all; full scale gates everything, as asked.
    const double linear = std::min(std::pow(10.0, threshold_db / 20.0), 1.0);
    return fmt::format(
        "audiodynamic mode=expander characteristics=hard-knee ratio={} threshold={:.6f}",
        kGateRatio, linear);
}

std::string volume_description(std::optional<double> measured_gain_db) {
    if (!measured_gain_db || !std::isfinite(*measured_gain_db)) return "rgvolume";
    const double gain = std::clamp(*measured_gain_db, kLowestGainDb, kHighestGainDb);
    const double volume = std::min(gain, kVolumeCeilingDb);
    // The headroom lets rgvolume raise the sound at all (without a peak to go
    // by it keeps under full scale); the limiter after it tames the peaks.
    std::string description =
        fmt::format("rgvolume fallback-gain={:.2f} headroom={:.2f}", volume, std::max(volume, 0.0));
    if (gain > volume) {
        description += fmt::format(" ! audioamplify amplification={:.4f} clipping-method=none",
                                   std::pow(10.0, (gain - volume) / 20.0));
    }
    return description;
}

std::vector<std::string> effect_descriptions(const edl::AudioDirectives& directives,
                                             std::optional<double> measured_gain_db) {
    std::vector<std::string> descriptions;
    if (directives.noise_gate)
        descriptions.push_back(noise_gate_description(directives.noise_gate_threshold_db));
    if (directives.normalize) {
        descriptions.push_back(volume_description(measured_gain_db));
        descriptions.emplace_back("rglimiter");
    }
    return descriptions;
}

MediaResult<void> apply_audio_directives(GESTimeline* timeline,
                                         const edl::AudioDirectives& directives,
                                         std::optional<double> measured_gain_db) {
    if (!directives.noise_gate && !directives.normalize) return {};
    const auto descriptions = effect_descriptions(directives, measured_gain_db);
    for (const auto& clip : detail::source_clips(timeline)) {
        for (const auto& description : descriptions) {
            switch (detail::add_effect(clip.get(), description)) {
                case detail::EffectOutcome::Added:
                    break;
                case detail::EffectOutcome::NotCreated:
                    return std::unexpected(MediaError::pipeline(
                        "audio", fmt::format("Failed to create audio effect '{}': Failed to create "
                                             "effect from description",
                                             description)));
                case detail::EffectOutcome::NotAdded:
                    return std::unexpected(MediaError::pipeline(
                        "audio",
                        fmt::format(
                            "Failed to add audio effect '{}' to clip: Failed to add element",
                            description)));
            }
        }
    }
    return {};
}

}  // namespace media_engine::audio
