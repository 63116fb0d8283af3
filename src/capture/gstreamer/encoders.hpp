// The H.264 encoder "encoder" and the fragmented-MP4 muxer "muxer" of the
// capture graph. This is the one place that picks stand-ins for the macOS
// elements: where "vtenc_h264" is missing, "x264enc" is set up to the same
// intent (bit rate, real time, no reordering, key frame every 2 x fps); where
// "isofmp4mux" is missing, a fragmented "mp4mux" with a probe on its output
// that marks the buffers beginning an "ftyp", "moov" or "moof" box as headers.
#pragma once

#include "capture/gstreamer/elements.hpp"
#include "capture/gstreamer/pipeline.hpp"

namespace quinsely::capture::gstreamer {

Result<ElementPtr> create_video_encoder(const EncodeSettings& settings);

// Fragment duration from the settings, 500 ms aggregation latency.
Result<ElementPtr> create_muxer(const EncodeSettings& settings);

// The request-pad template of the muxer for a video or an audio input.
const char* muxer_sink_template(GstElement* muxer, bool video);

}  // namespace quinsely::capture::gstreamer
