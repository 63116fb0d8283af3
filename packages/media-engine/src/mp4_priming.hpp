// The AAC encoder's delay, written into a finished MP4 file: its first
// samples decode to the encoder's priming, not to sound from the timeline,
// so the sound track's edit list starts that many samples into its media.
// Players that follow edit lists (ffmpeg, GStreamer, browsers) then start
// sound and picture together.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

namespace media_engine::detail {

// The delay, in samples, of the AAC encoder inside a render pipeline; none
// when it uses none known here.
std::optional<std::uint32_t> aac_encoder_delay(GstElement* pipeline);

// Makes the edit list of every sound track of the MP4 file at `path` skip
// its first `samples` samples (in the track's own timescale, which is its
// sample rate), shortening the edit as much. Edits the file in place (the
// boxes keep their sizes). False when the file has no sound track with a
// one-entry edit list starting at 0, or cannot be read or written.
bool skip_audio_priming(const std::string& path, std::uint32_t samples);

}  // namespace media_engine::detail
