// Export formats and their encoding profiles for rendering an edit timeline
// to a file (the rendering itself is `EditTimeline::render_segment`).
#pragma once

#include <string>

#include "media_engine/gobject_ptr.hpp"

typedef struct _GstEncodingContainerProfile GstEncodingContainerProfile;

namespace media_engine::render {

enum class ExportFormat {
    Mp4 = 0,       // ISO MP4: H.264 (high profile) video, AAC audio
    Matroska = 1,  // Matroska: VP9 video, Opus audio
    OggOpus = 2,   // Ogg: Opus audio only
};

// Whether the format carries a picture; an audio-only render drops the
// timeline's video track (a render that still has one never ends).
bool has_video(ExportFormat format);

// The container profile "edl-render" of the format, video stream first. A
// software-encoded MP4 favours speed unless `final_quality` asks for quality.
GObjectPtr<GstEncodingContainerProfile> encoding_profile(ExportFormat format, bool final_quality);

// True when a hardware H.264 encoder element exists (vtenc_h264, vaapih264enc
// or nvh264enc). Probed once per process, with one log record of the choice.
bool has_hw_h264_encoder();

// The software H.264 encoder's speed preset ("ultrafast" for drafts, "medium"
// for final quality), applied to x264enc through the profile.
std::string software_h264_speed_preset(bool final_quality);

}  // namespace media_engine::render
