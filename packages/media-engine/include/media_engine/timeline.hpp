// The playable form of an edit decision list: a GES timeline on which the
// kept ranges of one source file follow one another, joined by the list's
// transitions, with its audio treatment applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/edl.hpp"
#include "media_engine/error.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "media_engine/render.hpp"
#include "runtime/clock.hpp"

typedef struct _GESTimeline GESTimeline;
typedef struct _GESPipeline GESPipeline;

namespace media_engine::timeline {

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A stretch of timeline positions [start, stop), nanoseconds.
struct Stretch {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
};

// A decoded picture: packed RGBA, 4 bytes a pixel, rows top to bottom (the
// converter's buffer as it is: at least width x height x 4 bytes).
struct RgbaPicture {
    std::vector<std::uint8_t> bytes;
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
    // With `only`, just the clips that overlap that stretch are placed (at
    // their positions in the whole edit): the editing services' cost grows
    // faster than the number of clips, and a render of a short stretch needs
    // only its own.
    static MediaResult<EditTimeline> create(const edl::EditDecisionList& list,
                                            const std::string& source_path,
                                            std::optional<FrameSize> target = std::nullopt,
                                            std::optional<Stretch> only = std::nullopt);

    EditTimeline(EditTimeline&&) noexcept = default;
    // Stops this timeline's preview pipeline before taking over the other's.
    EditTimeline& operator=(EditTimeline&& other) noexcept;
    // Stops a preview pipeline still in the slot before releasing it.
    ~EditTimeline();

    // Takes the preview pipeline out of its slot, sets it to the null state
    // and releases it (nothing when the slot is empty).
    void stop_preview_pipeline();

    // The source path as given (not its URI); the subject of playback errors.
    const std::string& source_path() const { return source_path_; }
    GESTimeline* timeline() const { return timeline_.get(); }
    // Empty after construction; the still-frame preview keeps its pipeline here.
    GObjectPtr<GESPipeline>& preview_pipeline() { return preview_pipeline_; }
    const GObjectPtr<GESPipeline>& preview_pipeline() const { return preview_pipeline_; }

    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

    // The picture at `position` (nanoseconds on the timeline; seeks take at
    // most INT64_MAX) scaled to `width`, the height keeping the aspect.
    // The first call makes a still-frame pipeline, kept paused in the slot
    // for later calls. The whole request (making the pipeline, the seek,
    // the conversion) takes at most kFrameBudget; past it, the error says it
    // timed out and names the budget. Gives up with MediaError::Cancelled
    // once `cancel` turns true.
    MediaResult<RgbaPicture> preview_frame(std::uint64_t position, std::int32_t width,
                                           const std::atomic<bool>* cancel = nullptr);
    static constexpr std::chrono::seconds kFrameBudget{10};

    // A GES pipeline in render mode that writes the timeline to `output_path`
    // (absolute; "file://" + the path, which need not exist). For an
    // audio-only format the timeline's video track is removed first.
    MediaResult<GObjectPtr<GESPipeline>> build_render_pipeline(const std::string& output_path,
                                                               render::ExportFormat format,
                                                               bool final_quality);

    // Renders the stretch [start, stop] (nanoseconds; at most INT64_MAX) to
    // `output_path` at draft quality and returns that path. Consumes the
    // timeline. Gives up with MediaError::Stalled when playback makes no
    // progress for `stall_timeout`, measured on `clock`.
    MediaResult<std::string> render_segment(
        const std::string& output_path, render::ExportFormat format, std::uint64_t start,
        std::uint64_t stop, std::chrono::nanoseconds stall_timeout = kRenderStallTimeout,
        const quinsely::runtime::Clock& clock = *quinsely::runtime::real_clock()) &&;

    static constexpr std::chrono::seconds kRenderStallTimeout{60};

  private:
    EditTimeline(std::string source_path, GObjectPtr<GESTimeline> timeline);

    std::string source_path_;
    GObjectPtr<GESTimeline> timeline_;
    GObjectPtr<GESPipeline> preview_pipeline_;  // declared after the timeline: released first
    std::thread::id owner_;
};

}  // namespace media_engine::timeline
