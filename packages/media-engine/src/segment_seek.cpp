#include "segment_seek.hpp"

namespace media_engine::detail {

// What the holds on the tracks' outputs share with the seeking thread.
struct SegmentGate {
    struct Track {
        bool streaming = false;  // the composition is set up: its segment or data reached the hold
        bool flushing = false;   // the seek's flush has begun
        bool open = false;       // the seek's flush is over: data passes
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Track> tracks;
    guint32 seek_seqnum = GST_SEQNUM_INVALID;
    bool released = false;
    std::uint64_t activity = 0;  // events and data seen at the holds: the tracks' progress
};

namespace {

struct ProbeContext {
    std::shared_ptr<SegmentGate> gate;
    std::size_t index;
};

constexpr std::chrono::milliseconds kPoll{20};

// Waits until `ready` holds for every track; false once nothing has reached
// the holds for `stall_timeout` on `clock`.
template <class Ready>
bool wait_all(SegmentGate& gate, quinsely::runtime::Clock::Duration stall_timeout,
              const quinsely::runtime::Clock& clock, Ready ready) {
    const auto all_ready = [&] {
        for (const auto& track : gate.tracks) {
            if (!ready(track)) return false;
        }
        return true;
    };
    std::unique_lock lock(gate.mutex);
    std::uint64_t seen = gate.activity;
    auto last_progress = clock.now();
    while (!all_ready()) {
        if (gate.activity != seen) {
            seen = gate.activity;
            last_progress = clock.now();
        } else if (clock.now() - last_progress > stall_timeout) {
            return false;
        }
        gate.changed.wait_for(lock, kPoll);
    }
    return true;
}

GstPadProbeReturn hold_until_seeked(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& context = *static_cast<ProbeContext*>(data);
    auto& gate = *context.gate;
    std::unique_lock lock(gate.mutex);
    auto& track = gate.tracks[context.index];
    ++gate.activity;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        const bool ours = gate.seek_seqnum != GST_SEQNUM_INVALID &&
                          gst_event_get_seqnum(event) == gate.seek_seqnum;
        if (ours && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) track.flushing = true;
        if (ours && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) track.open = true;
        // Some sources (Ogg among them) announce their segment and then send
        // nothing until asked for a position: that too shows the composition
        // can take the seek.
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT || GST_EVENT_TYPE(event) == GST_EVENT_GAP) {
            track.streaming = true;
        }
        gate.changed.notify_all();
        return GST_PAD_PROBE_PASS;
    }
    if (track.open) return GST_PAD_PROBE_PASS;
    // Data from before the seek: held until the seek's flush, then dropped.
    track.streaming = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return track.open || track.flushing || gate.released; });
    return GST_PAD_PROBE_DROP;
}

}  // namespace

SegmentSeek::SegmentSeek(GESTimeline* timeline) : gate_(std::make_shared<SegmentGate>()) {
    for (const auto& track : adopt_object_list<GESTrack>(ges_timeline_get_tracks(timeline))) {
        auto pad =
            GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(GST_ELEMENT(track.get()), "src"));
        if (!pad) continue;
        gate_->tracks.emplace_back();
        auto* context = new ProbeContext{gate_, gate_->tracks.size() - 1};
        const auto mask = static_cast<GstPadProbeType>(
            GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
        const unsigned long id =
            gst_pad_add_probe(pad.get(), mask, hold_until_seeked, context,
                              [](gpointer data) { delete static_cast<ProbeContext*>(data); });
        holds_.push_back({std::move(pad), id});
    }
}

SegmentSeek::~SegmentSeek() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->released = true;
    }
    gate_->changed.notify_all();
    for (auto& hold : holds_) gst_pad_remove_probe(hold.pad.get(), hold.probe);
}

SegmentSeek::Outcome SegmentSeek::seek(std::uint64_t start, std::uint64_t stop,
                                       quinsely::runtime::Clock::Duration stall_timeout,
                                       const quinsely::runtime::Clock& clock) {
    // The compositions take a seek once they stream; held back, they wait.
    if (!wait_all(*gate_, stall_timeout, clock,
                  [](const SegmentGate::Track& track) { return track.streaming; })) {
        return Outcome::Stalled;
    }

    auto seek = MiniObjectPtr<GstEvent>::adopt(gst_event_new_seek(
        1.0, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
        static_cast<gint64>(start), GST_SEEK_TYPE_SET, static_cast<gint64>(stop)));
    {
        std::lock_guard lock(gate_->mutex);
        gate_->seek_seqnum = gst_event_get_seqnum(seek.get());
    }
    for (auto& hold : holds_) {
        if (!gst_pad_send_event(hold.pad.get(), gst_event_ref(seek.get()))) {
            return Outcome::Refused;
        }
    }
    if (!wait_all(*gate_, stall_timeout, clock,
                  [](const SegmentGate::Track& track) { return track.open; })) {
        return Outcome::Stalled;
    }
    return Outcome::Done;
}

}  // namespace media_engine::detail
