// One preview of an edit decision list: still frames from a timeline kept for
// the session, short audio snippets rendered from a fresh timeline each.
//
// GES rule: create, use and drop a session on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media_engine/edl.hpp"
#include "media_engine/error.hpp"
#include "media_engine/source_identity.hpp"
#include "media_engine/timeline.hpp"
#include "media_engine/timeline_layout.hpp"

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

    // The picture at `position` (nanoseconds; positions from the end of the
    // timeline on are refused) at `width`; see
    // EditTimeline::preview_frame. A failed or superseded picture drops the
    // still-frame pipeline and its timeline, so the next request starts
    // afresh.
    MediaResult<timeline::RgbaPicture> seek_frame(std::uint64_t position, std::int32_t width,
                                                  const std::atomic<bool>* cancel = nullptr);

    // An Ogg/Opus file of the two seconds around `position` (see
    // `snippet_range`; positions past the timeline's end are refused),
    // rendered through a temporary file that is gone when this returns, from
    // a timeline of just the clips those two seconds touch.
    MediaResult<std::vector<std::uint8_t>> preview_audio(std::uint64_t position);

    // Stops and releases the still-frame pipeline, if there is one.
    void teardown() { edit_timeline_.stop_preview_pipeline(); }

    const std::string& source_path() const { return source_path_; }
    // The length of the whole edit, ns.
    std::uint64_t length() const { return timeline::plan_length(plan_); }
    const timeline::EditTimeline& edit_timeline() const { return edit_timeline_; }

    static constexpr std::size_t kStillClips = 200;
    // A snippet that makes no progress for this long fails.
    static constexpr std::chrono::seconds kSnippetStallTimeout{5};

  private:
    PreviewSession(timeline::EditTimeline timeline, edl::EditDecisionList list,
                   std::string source_path, std::optional<FileIdentity> identity,
                   timeline::ClipPlan plan, std::optional<timeline::Stretch> stills);

    // The timeline for still frames around `position`: a long edit is built
    // only about kStillClips clips at a time, and rebuilt when a seek leaves them.
    static MediaResult<timeline::EditTimeline> build_still_timeline(
        const edl::EditDecisionList& list, const std::string& source_path,
        const timeline::ClipPlan& plan, std::uint64_t position,
        std::optional<timeline::Stretch>& stretch);

    // Checks the source file as it is now: a missing file is an error naming
    // it; a file replaced, rewritten or put back since the timelines were
    // built has them rebuilt, so stills and snippets come from the same file.
    MediaResult<void> follow_source();
    // Refuses positions past the end of the edit (and the end itself unless
    // `end_included`), naming the edit's length.
    MediaResult<void> refuse_outside(std::uint64_t position, bool end_included) const;

    timeline::EditTimeline edit_timeline_;
    edl::EditDecisionList edl_;
    std::string source_path_;
    std::optional<std::string> local_file_;  // none for remote sources
    std::optional<FileIdentity> identity_;   // of local_file_ when the timelines were built
    timeline::ClipPlan plan_;                // where every clip of the edit goes
    std::optional<timeline::Stretch> still_stretch_;  // what edit_timeline_ holds; none: all
    bool stills_spoilt_ = false;  // a still failed or was superseded: rebuild before the next
};

}  // namespace media_engine::preview
