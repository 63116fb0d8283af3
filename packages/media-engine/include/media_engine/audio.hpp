// The audio treatment of an edit decision list, as GStreamer effects on every
// clip that plays the source file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "media_engine/edl.hpp"
#include "media_engine/error.hpp"

typedef struct _GESTimeline GESTimeline;

namespace media_engine::audio {

// The noise gate at a threshold in decibels. audiodynamic has no gate mode,
// so the gate is a hard-knee expander steep enough to silence every sample
// below the threshold (a linear amplitude written with six decimals; a
// threshold above 0 dB is full scale).
std::string noise_gate_description(double threshold_db);

// Normalisation's volume: the measured gain (dB, clamped to -60..40) as
// rgvolume's fallback for a source without ReplayGain tags, with the
// headroom to raise it and, past rgvolume's +20 dB, an amplifier for the
// rest; "rgvolume" alone (the source's own tags, if any) when nothing was
// measured.
std::string volume_description(std::optional<double> measured_gain_db);

// The effect descriptions asked for, in the order they are applied: the gate,
// then the volume and "rglimiter" (which keeps the raised sound's peaks under
// full scale) for normalisation.
std::vector<std::string> effect_descriptions(const edl::AudioDirectives& directives,
                                             std::optional<double> measured_gain_db);

// Adds the effects to every source clip of the timeline (black clips and
// transitions get none). Does nothing when nothing is asked for. On failure
// (a MediaError::Pipeline for "audio") effects already added stay in place.
MediaResult<void> apply_audio_directives(GESTimeline* timeline,
                                         const edl::AudioDirectives& directives,
                                         std::optional<double> measured_gain_db);

}  // namespace media_engine::audio
