// One preview of an edit decision list: still frames from a timeline kept for
// the session, short audio snippets rendered from a fresh timeline each.
//
// GES rule: create, use and drop a session on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media_engine/edl.hpp"
#include "media_engine/error.hpp"
#include "media_engine/timeline.hpp"

namespace media_engine::preview {

// The last position a seek can name: GStreamer seeks take signed 64-bit
// positions (about 292 years), far short of GST_CLOCK_TIME_NONE.
inline constexpr std::uint64_t kLastSeekPosition = INT64_MAX;
inline constexpr std::uint64_t kSecondNs = 1'000'000'000;

// The stretch of the timeline an audio snippet covers: two seconds, one on
// each side of the position (from 0 near the start, and ending at the last
// seekable position at the far end).
struct SnippetRange {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    bool operator==(const SnippetRange&) const = default;
};
SnippetRange snippet_range(std::uint64_t position);

// "quinsely-audio-preview-{pid}-{unix ms}.ogg" in the temporary folder (TMPDIR,
// else /tmp).
std::filesystem::path snippet_path(std::uint64_t unix_millis);

class PreviewSession {
  public:
    // Builds the session's timeline (no reframing); its error unchanged.
    static MediaResult<PreviewSession> create(const edl::EditDecisionList& list,
                                              const std::string& source_path);

    PreviewSession(PreviewSession&&) noexcept = default;
    PreviewSession& operator=(PreviewSession&& other) noexcept;
    ~PreviewSession() { teardown(); }

    // The picture at `position` (nanoseconds; positions past the last
    // seekable one are read as that one) at `width`; see
    // EditTimeline::preview_frame.
    MediaResult<timeline::RgbaPicture> seek_frame(std::uint64_t position, std::int32_t width);

    // An Ogg/Opus file of the two seconds around `position` (see
    // `snippet_range`), rendered from a fresh timeline through a temporary
    // file that is gone when this returns.
    MediaResult<std::vector<std::uint8_t>> preview_audio(std::uint64_t position) const;

    // Stops and releases the still-frame pipeline, if there is one.
    void teardown() { edit_timeline_.stop_preview_pipeline(); }

    const std::string& source_path() const { return source_path_; }
    const timeline::EditTimeline& edit_timeline() const { return edit_timeline_; }

  private:
    PreviewSession(timeline::EditTimeline timeline, edl::EditDecisionList list,
                   std::string source_path);

    timeline::EditTimeline edit_timeline_;
    edl::EditDecisionList edl_;
    std::string source_path_;
};

}  // namespace media_engine::preview
