// The playable form of an edit decision list: a GES timeline on which the
// kept ranges of one source file follow one another, joined by the list's
// transitions, with its audio treatment applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "media_engine/edl.hpp"
#include "media_engine/error.hpp"
#include "media_engine/gobject_ptr.hpp"

typedef struct _GESTimeline GESTimeline;
typedef struct _GESPipeline GESPipeline;

namespace media_engine::timeline {

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Owns the GES timeline (its tracks, its one layer and every clip) and the
// slot for the still-frame preview pipeline.
//
// Thread rule: GES allows a timeline to be modified only on the thread that
// created it, so create, play and drop an EditTimeline on one thread
// (`on_owner_thread` tells whether the caller is on it).
class EditTimeline {
  public:
    // Builds the timeline (all or nothing). The editing services examine the
    // source file, which blocks the calling thread. A `target` frame size
    // also reframes the picture: restriction caps on the video track and a
    // centre crop of every source clip. GStreamer must be initialised (`init`).
    static MediaResult<EditTimeline> create(const edl::EditDecisionList& list,
                                            const std::string& source_path,
                                            std::optional<FrameSize> target = std::nullopt);

    EditTimeline(EditTimeline&&) noexcept = default;
    EditTimeline& operator=(EditTimeline&&) noexcept = default;
    // Stops a preview pipeline still in the slot before releasing it.
    ~EditTimeline();

    // The source path as given (not its URI); the subject of playback errors.
    const std::string& source_path() const { return source_path_; }
    GESTimeline* timeline() const { return timeline_.get(); }
    // Empty after construction; the still-frame preview keeps its pipeline here.
    GObjectPtr<GESPipeline>& preview_pipeline() { return preview_pipeline_; }
    const GObjectPtr<GESPipeline>& preview_pipeline() const { return preview_pipeline_; }

    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

  private:
    EditTimeline(std::string source_path, GObjectPtr<GESTimeline> timeline);

    std::string source_path_;
    GObjectPtr<GESTimeline> timeline_;
    GObjectPtr<GESPipeline> preview_pipeline_;  // declared after the timeline: released first
    std::thread::id owner_;
};

}  // namespace media_engine::timeline
