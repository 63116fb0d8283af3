// The capture graph under load: synthetic 1920x1080 BGRA at 30 fps with
// system and microphone audio, pinned to two cores.
//
//   bench_capture_graph [seconds=60]
//
// 1. Real time: the capture thread fed at 30 fps for the given time; frames
//    shed (budget or backpressure) and CPU per second of video. Four times:
//    quiet (a page subscribed to the preview images); quiet with no page
//    subscribed; beside `stress-ng --cpu 4` on the same two cores; and with a
//    microphone that hands its sound over in bursts of 2 s, late.
// 2. Reference: gst-launch-1.0 running the same elements and settings on a
//    live test source of the same picture, in the same run, quiet and beside
//    stress-ng; the CPU ratio.
// 3. Throughput: the graph alone, frames pushed as fast as it accepts them;
//    the real-time factor.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/gstreamer/elements.hpp"
#include "capture/gstreamer/pipeline.hpp"
#include "capture/gstreamer/session.hpp"
#include "capture/gstreamer/source.hpp"
#include "capture/gstreamer/thread.hpp"
#include "cpu.hpp"
#include "logging/install.hpp"
#include "media_engine/init.hpp"

namespace {

using namespace quinsely;
using namespace quinsely::capture;
using namespace quinsely::capture::gstreamer;
using bench::cpu_seconds;
using bench::pin_to_two_cores;
using Clock = std::chrono::steady_clock;

// The source's picture size and rate; each BGRA picture is kWidth*kHeight*4 = 8,294,400 bytes,
// which is what the budget is asked to admit per frame. The gst-launch descriptions below spell
// 1920x1080 and 30/1 out as literals, so changing these constants does not change them.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;
// Audio block timestamps step by 20'000 us because of this value, and run_reference counts
// seconds*50 buffers of 960 samples; change them together.
constexpr std::uint32_t kBlockFrames = 960;  // 20 ms at 48 kHz
// The same moving picture on both sides: SMPTE bars scrolling sideways.
constexpr const char* kPicture = "pattern=smpte horizontal-speed=4";

// CPU time of the calling thread only, which separates the producer loop from the whole process's
// rusage; 2 s and 500,000,000 ns read as 2.5.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// BGRA pictures from videotestsrc, pulled one at a time.
class PictureSource {
  public:
    // A non-live videotestsrc that ends after `frames` buffers; sync=false lets the appsink hand
    // pictures over as fast as they are pulled, and max-buffers=4 bounds how far the source runs
    // ahead.
    explicit PictureSource(std::uint32_t frames) {
        const std::string description =
            "videotestsrc " + std::string(kPicture) + " num-buffers=" + std::to_string(frames) +
            " ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1"
            " ! appsink name=out sync=false max-buffers=4";
        pipeline_ = ElementPtr::adopt(gst_parse_launch(description.c_str(), nullptr));
        sink_ = ElementPtr::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "out"));
        // Streaming starts in the constructor; the destructor body sets NULL before the member
        // ElementPtrs are destroyed, so the pipeline is stopped before its references go.
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    ~PictureSource() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

    // Blocks until a picture arrives; once the num-buffers pictures are used up the pull yields
    // nothing and an empty vector comes back. The bytes are copied out so the sample can be
    // released when `sample` leaves scope.
    std::vector<std::uint8_t> next() {
        auto sample =
            MiniObjectPtr<GstSample>::adopt(gst_app_sink_pull_sample(GST_APP_SINK(sink_.get())));
        if (!sample) return {};
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        return bytes;
    }

  private:
    ElementPtr pipeline_;
    ElementPtr sink_;
};

// One 20 ms block of interleaved floats at amplitude 0.3, the same value on every channel. `first`
// is the absolute frame index of the block's start, so consecutive blocks continue the wave
// without a phase jump: block 3 starts at 3*960 = 2880.
std::vector<float> sine(std::uint32_t channels, std::uint64_t first, double hz) {
    std::vector<float> samples(std::size_t{kBlockFrames} * channels);
    for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
        const auto v = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * (first + i) / 48000.0));
        for (std::uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
    }
    return samples;
}

// The real-time conditions, run by main in this order.
enum class Condition { Quiet, NoPreview, Stress, IrregularMic };

const char* condition_name(Condition c) {
    switch (c) {
        case Condition::Quiet:
            return "quiet";
        case Condition::NoPreview:
            return "quiet, no page subscribed to the preview";
        case Condition::Stress:
            return "beside stress-ng --cpu 4";
        case Condition::IrregularMic:
            return "irregular microphone";
    }
    return "";
}

// `stress-ng --cpu 4` for as long as it lives, on this process's cores.
class Stress {
  public:
    // When wanted, forks; the child replaces itself with stress-ng or exits with 127 if exec
    // fails, in which case the run simply has no load. The child inherits the affinity set by
    // pin_to_two_cores, so it competes on the same two cores.
    explicit Stress(bool wanted) {
        if (!wanted) return;
        pid_ = fork();
        if (pid_ == 0) {
            execlp("stress-ng", "stress-ng", "--cpu", "4", "--quiet", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // pid_ stays -1 when not wanted or when fork fails, and the check skips both; otherwise the
    // child is terminated and reaped so it leaves no zombie.
    ~Stress() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Not copyable, so exactly one object terminates and reaps each child.
    Stress(const Stress&) = delete;
    Stress& operator=(const Stress&) = delete;

  private:
    pid_t pid_ = -1;
};

// The microphone's blocks held back and handed over together every 2 s, as a
// PulseAudio source with a long buffer does.
constexpr std::uint64_t kMicBurstUs = 2'000'000;

// The measurements of one real-time run; pushed and dropped are parsed from the capture thread's
// log, shed is counted by the producer loop.
struct RealTimeResult {
    double cpu = 0;           // the whole process
    double producer_cpu = 0;  // copying pictures into frames and sending them

    // Seconds from just before the thread is spawned until both the capture and upload threads
    // have joined.
    double wall = 0;
    unsigned pushed = 0, dropped = 0, shed = 0;
    bool ok = false;
};

// This thread plays the capture handler, feeding frames through the channel to the capture thread;
// the result stays ok == false if the thread cannot be spawned.
RealTimeResult run_capture_thread(std::uint32_t seconds, log::LogCapture& logs,
                                  Condition condition) {
    RealTimeResult result;
    // Alive for the whole function, joins included, so the load covers the entire run and the
    // child is reaped on every return path.
    const Stress stress(condition == Condition::Stress);
    std::vector<CaptureFrame> held_mic;
    // The first burst of held microphone blocks is released at 2 s of picture time.
    std::uint64_t mic_due_us = kMicBurstUs;
    const std::uint32_t frames = seconds * kFps;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto [video_tx, video_rx] = runtime::channel<TrackChunk>();
    auto [audio_tx, audio_rx] = runtime::channel<TrackChunk>();
    // Incremented by the preview callback and read here after the threads have joined.
    std::atomic<std::size_t> previews{0};
    // The third callable answers whether a page is subscribed to the preview; only NoPreview
    // answers false.
    CaptureApp app{[](std::string_view, std::string) {}, [&](Bytes) { ++previews; },
                   [condition] { return condition != Condition::NoPreview; }};

    // Taken before the spawn so the graph's start-up counts in both CPU and wall time.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto began = Clock::now();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), std::move(app),
                                                 std::move(video_tx), std::move(audio_tx));
    // The early return still runs Stress's destructor, so any stress-ng child is stopped.
    if (!thread) return result;
    // The upload side keeps up: segments are taken as they come.
    std::thread uploads([&video_rx = video_rx, &audio_rx = audio_rx] {
        // The video channel is drained to its end first, so audio chunks wait in their channel
        // until the video side closes.
        while (video_rx.recv()) {
        }
        while (audio_rx.recv()) {
        }
    });
    // Supplies exactly `frames` pictures, one per loop iteration.
    PictureSource pictures(frames);
    VideoBudget budget;
    // Measured on this thread from here on, so the picture source's set-up is not charged to the
    // producer.
    const double producer_before = thread_cpu_seconds();
    std::uint64_t blocks = 0;
    // 1e9/30 = 33,333,333 ns. Each wake-up is an absolute deadline from `began`, so a late frame
    // does not push the later ones back; when behind, sleep_until returns at once.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(began + i * period);
        // Integer microseconds: frame 31 gives 31*1,000,000/30 = 1,033,333.
        const std::uint64_t pts_us = std::uint64_t{i} * 1'000'000 / kFps;
        // Sends every 20 ms block starting at or before this frame's time. Frame 0 sends block 0;
        // frame 1 (33,333 us) sends block 1 (20,000); frame 2 (66,666 us) sends blocks 2 and 3; so
        // frames carry one or two blocks, five per three frames.
        for (; blocks * 20'000 <= pts_us; ++blocks) {
            // System audio is stereo 440 Hz and the microphone mono 220 Hz; the last argument is
            // false for the system block and true for the microphone block.
            frames_tx.send(CaptureFrame::Audio{sine(2, blocks * kBlockFrames, 440), blocks * 20'000,
                                               48000, 2, false});
            CaptureFrame mic = CaptureFrame::Audio{sine(1, blocks * kBlockFrames, 220),
                                                   blocks * 20'000, 48000, 1, true};
            if (condition == Condition::IrregularMic) {
                held_mic.push_back(std::move(mic));
            } else {
                frames_tx.send(std::move(mic));
            }
        }
        // Every 2 s of picture time the held blocks go out together with their original
        // timestamps, up to 2 s late; at 2,000,000 us that is blocks 0 to 100. In the other
        // conditions held_mic is empty and only the deadline moves.
        if (pts_us >= mic_due_us) {
            for (auto& mic : held_mic) frames_tx.send(std::move(mic));
            held_mic.clear();
            mic_due_us += kMicBurstUs;
        }
        // The copy out of the appsink happens here, so its cost counts as producer CPU.
        auto picture = pictures.next();
        // The guard travels inside the frame. When the budget refuses, the picture is skipped and
        // its timestamp never reaches the graph, leaving a gap.
        auto guard = budget.try_admit(picture.size());
        if (!guard) {
            ++result.shed;  // what the capture handler would do with a full budget
            continue;
        }
        frames_tx.send(
            CaptureFrame::Video{std::move(picture), std::move(*guard), pts_us, kWidth, kHeight});
    }
    // Closing the sender is what lets the capture thread see the end of its input and finish, so
    // join returns.
    frames_tx.close();
    // Read before the join, so the wait for the capture thread is not charged to the producer.
    result.producer_cpu = thread_cpu_seconds() - producer_before;
    auto outcome = thread->join();
    uploads.join();
    result.wall = std::chrono::duration<double>(Clock::now() - began).count();
    result.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    // ok only when join yields a value and that value is true.
    result.ok = outcome && *outcome;
    // Every record is tried, and each one that matches the pump's end message overwrites both
    // counts, so the last match wins; with no match they stay 0.
    for (const auto& record : logs.records()) {
        std::sscanf(record.message.c_str(), "[GStreamer] Frame pump ended: %u pushed, %u dropped",
                    &result.pushed, &result.dropped);
    }
    std::printf("  previews delivered: %zu\n", previews.load());
    return result;
}

// The same graph as a gst-launch-1.0 description: returns its CPU seconds.
double run_reference(std::uint32_t seconds, const EncodeSettings& s, Condition condition) {
    // The same load as the capture-thread run, started before gst-launch and reaped only when this
    // function returns.
    const Stress stress(condition == Condition::Stress);
    const std::string frames = std::to_string(seconds * kFps);
    // One 20 ms buffer of 960 samples per block: 60 s gives 3000 buffers.
    const std::string blocks = std::to_string(seconds * 50);
    // vtenc_h264 is used when installed, otherwise x264enc; both get a key-frame interval of
    // 2*fps, 60 frames (2 s) at 30 fps.
    const bool vt = gst_element_factory_find("vtenc_h264") != nullptr;
    const std::string encoder =
        vt ? "vtenc_h264 name=encoder bitrate=" + std::to_string(s.bitrate_kbps) +
                 " realtime=true allow-frame-reordering=false max-keyframe-interval=" +
                 std::to_string(2 * s.fps)
           : "x264enc name=encoder bitrate=" + std::to_string(s.bitrate_kbps) +
                 " tune=zerolatency bframes=0 key-int-max=" + std::to_string(2 * s.fps) +
                 " speed-preset=superfast";
    // Both choices describe 2 s fragments, isofmp4mux's fragment-duration in nanoseconds and
    // mp4mux's in milliseconds.
    const std::string muxer =
        gst_element_factory_find("isofmp4mux")
            ? "isofmp4mux name=muxer fragment-duration=2000000000 latency=500000000"
            : "mp4mux name=muxer fragment-duration=2000 latency=500000000";
    // The picture is scaled to the encode settings and teed into the encoder and muxer and into a
    // leaky 640x360 15 fps WebP preview; the two test tones are mixed, Opus-encoded and teed into
    // the MP4 muxer and an Ogg mux. Every output is a fakesink with sync=false, so only the live
    // sources set the pace.
    const std::string description =
        "videotestsrc is-live=true " + std::string(kPicture) + " num-buffers=" + frames +
        " ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1"
        " ! videoconvert ! videoscale ! video/x-raw,format=I420,width=" +
        std::to_string(s.width) + ",height=" + std::to_string(s.height) +
        ",framerate=30/1 ! tee name=raw_tee"
        " raw_tee. ! queue ! " +
        encoder + " ! queue ! h264parse config-interval=-1 ! " + muxer +
        " ! queue ! fakesink sync=false async=false"
        " raw_tee. ! queue max-size-buffers=3 leaky=downstream ! videorate drop-only=true"
        " ! videoscale ! videoconvert ! video/x-raw,width=640,height=360,framerate=15/1"
        " ! webpenc speed=0 quality=80 ! fakesink sync=false async=false"
        " audiotestsrc is-live=true samplesperbuffer=960 num-buffers=" +
        blocks +
        " ! audio/x-raw,format=F32LE,layout=interleaved,channels=2,rate=48000"
        " ! audiomixer name=audiomixer latency=100000000"
        " ! audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2"
        " ! audioconvert ! opusenc bitrate=96000 audio-type=voice ! tee name=opus_tee"
        " opus_tee. ! queue ! muxer."
        " opus_tee. ! queue ! oggmux max-delay=1000000000 max-page-delay=1000000000"
        " ! fakesink sync=false async=false"
        " audiotestsrc is-live=true samplesperbuffer=960 freq=220 num-buffers=" +
        blocks +
        " ! audio/x-raw,format=F32LE,layout=interleaved,channels=1,rate=48000"
        " ! audioresample ! audioconvert ! audiomixer.";
    // RUSAGE_CHILDREN counts reaped descendants only; std::system has waited for gst-launch when
    // it returns, while stress-ng is reaped after the second reading, so its CPU is left out.
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const std::string command = "gst-launch-1.0 -q " + description + " > /dev/null 2>&1";
    // Output is discarded; a non-zero status is printed but the CPU figure is still returned.
    const int status = std::system(command.c_str());
    if (status != 0) std::printf("  gst-launch-1.0 failed (status %d)\n", status);
    return cpu_seconds(RUSAGE_CHILDREN) - before;
}

// The graph alone, fed as fast as it takes frames; returns media s / wall s.
double run_throughput(std::uint32_t frames, double& cpu_per_media_second) {
    auto video = VideoSource::create(kWidth, kHeight, kFps);
    auto sys = audio_appsrc("sys_audio_source", 2, 5242880);
    auto mic = audio_appsrc("mic_audio_source", 1, 2097152);
    if (!video || !sys || !mic) return 0;
    // The flag is true for the system pusher and false for the microphone pusher.
    auto sys_audio = std::make_shared<AudioPusher>(std::move(*sys), true);
    auto mic_audio = std::make_shared<AudioPusher>(std::move(*mic), false);
    // One no-op callback receives all three byte outputs, so the encoded results are discarded.
    auto nothing = make_byte_callback([](std::span<const std::uint8_t>, bool) {});
    auto graph = CapturePipeline::with_source(encode_settings_for(kWidth, kHeight),
                                              (*video)->element(), sys_audio->element(),
                                              mic_audio->element(), nothing, nothing, nothing);
    if (!graph || !graph->start()) return 0;

    // A pool of pictures, so that generating them is not what is measured.
    std::vector<std::vector<std::uint8_t>> pool;
    {
        // Thirty pictures, reused in turn by i % 30.
        PictureSource pictures(kFps);
        for (std::uint32_t i = 0; i < kFps; ++i) pool.push_back(pictures.next());
    }
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto began = Clock::now();
    std::uint64_t blocks = 0;
    // No sleep: the only pacing is the backpressure wait, so the loop runs as fast as the graph
    // accepts frames.
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t pts_us = std::uint64_t{i} * 1'000'000 / kFps;
        for (; blocks * 20'000 <= pts_us; ++blocks) {
            (void)sys_audio->push_samples(sine(2, blocks * kBlockFrames, 440), 48000, 2,
                                          blocks * 20'000);
            (void)mic_audio->push_samples(sine(1, blocks * kBlockFrames, 220), 48000, 1,
                                          blocks * 20'000);
        }
        // Wait while the source holds more than the pump would accept.
        for (;;) {
            // Polls the source's queue every 200 us and pushes only once it holds fewer than
            // kVideoBackpressureFrames buffers, so no frame is lost to backpressure.
            guint64 queued = 0;
            g_object_get((*video)->element(), "current-level-buffers", &queued, nullptr);
            if (queued < kVideoBackpressureFrames) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        (void)(*video)->push_frame(pool[i % pool.size()], kWidth, kHeight, pts_us);
    }
    (void)(*video)->end_of_stream();
    (void)sys_audio->end_of_stream();
    (void)mic_audio->end_of_stream();
    (void)graph->wait();
    // Measured after end of stream on all three sources and the graph's wait, so draining counts.
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    // 600 frames are 20 s of media; done in 10 s of wall time, that is a factor of 2.0.
    const double media = static_cast<double>(frames) / kFps;
    cpu_per_media_second = (cpu_seconds(RUSAGE_SELF) - cpu_before) / media;
    return media / wall;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 60 seconds of video per real-time run.
    const std::uint32_t seconds = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 60;
    if (!media_engine::init()) {
        std::fprintf(stderr, "GStreamer did not initialise\n");
        return 1;
    }
    // Info level so the frame pump's end-of-run message is captured for run_capture_thread to
    // parse.
    auto logs = log::install_capture(log::Level::Info);
    // Pinned before anything forks, so stress-ng and gst-launch inherit the same two cores.
    const int cores = pin_to_two_cores();
    // Derived from the source size; the same settings go to the reference.
    const EncodeSettings settings = encode_settings_for(kWidth, kHeight);
    std::printf("capture graph: %ux%u BGRA @ %u fps -> %ux%u H.264 %u kbit/s, %u s, %d cores\n",
                kWidth, kHeight, kFps, settings.width, settings.height, settings.bitrate_kbps,
                seconds, cores);

    for (Condition condition :
         {Condition::Quiet, Condition::NoPreview, Condition::Stress, Condition::IrregularMic}) {
        std::printf("[1] capture thread, real time, %s\n", condition_name(condition));
        const RealTimeResult ours = run_capture_thread(seconds, logs, condition);
        std::printf("  outcome: %s, wall %.1f s\n", ours.ok ? "ok" : "FAILED", ours.wall);
        // seconds*30 frames were offered: 60 s gives 1800, and 1782 pushed reads as 99.0% kept.
        const unsigned offered = seconds * kFps;
        std::printf(
            "  frames pushed %u, dropped (backpressure) %u, shed (budget) %u: %.1f%% kept\n",
            ours.pushed, ours.dropped, ours.shed, 100.0 * ours.pushed / offered);
        // The synthetic producer (copying each picture into a frame, as the
        // capture handler does) has no counterpart in the reference.
        const double graph_cpu = ours.cpu - ours.producer_cpu;
        std::printf("  CPU %.1f s in all, of which the synthetic producer %.1f s\n", ours.cpu,
                    ours.producer_cpu);
        // The second figure divides by the frames actually pushed and scales to 30 of them, so
        // shed frames do not make the graph look cheaper: 12 s over 1500 frames gives 0.24.
        std::printf("  capture graph CPU %.3f s per second of video, %.3f per frame kept x30\n",
                    graph_cpu / seconds, ours.pushed ? graph_cpu / ours.pushed * kFps : 0.0);
        // gst-launch has no bursty live source, and always encodes its preview.
        if (condition == Condition::IrregularMic || condition == Condition::NoPreview) continue;
        std::printf("[2] gst-launch-1.0 reference, same elements and settings, %s\n",
                    condition_name(condition));
        // Only Quiet and Stress reach this point.
        const double reference = run_reference(seconds, settings, condition);
        std::printf("  CPU %.1f s = %.3f s per second of video\n", reference, reference / seconds);
        // Compares the graph's share alone, producer CPU removed, against gst-launch's total.
        std::printf("  ratio ours / reference: %.2f  [goal: <= 1.15]\n", graph_cpu / reference);
    }

    std::printf("[3] graph alone, frames pushed as fast as accepted\n");
    double cpu_per_second = 0;
    // At most 20 s of media, 600 frames, however long the real-time runs were.
    const double factor =
        run_throughput(std::min<std::uint32_t>(seconds, 20) * kFps, cpu_per_second);
    std::printf("  real-time factor %.2fx, CPU %.3f s per second of video\n", factor,
                cpu_per_second);
    // Logging is removed before exit, after the last run that reads its records.
    log::uninstall_logging();
    return 0;
}
