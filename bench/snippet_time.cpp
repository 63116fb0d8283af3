// How long an audio snippet of the preview takes, by source container.
//
//   bench_snippet_time [runs=5]
//   bench_snippet_time runs SOURCE   (a long recording: seeks and snippets
//                                     beside ffmpeg doing the same work)
//
// Writes 20 s sources (1280x720 at 30 fps where there is a picture) in a
// temporary folder: MP4 (H.264 + AAC), Matroska (H.264 + Opus), Ogg (Theora +
// Vorbis) and Ogg sound only (Opus). For each, one preview session and
// `runs` snippets at positions spread over the source; prints the median and
// the slowest time of a snippet.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/media_probe.hpp"
#include "support/source_media.hpp"

namespace {

struct Source {
    const char* name;
    const char* extension;
    const char* muxer;
    const char* audio_encoder;
    const char* video_encoder;  // null: sound only
};

// Builds one launch description with the muxer first, named `mux` so both branches can link to it
// by that name. The audio branch runs 2000 buffers of 480 samples at 48000 Hz, which is 20 s. The
// video branch runs 600 frames at 30 fps, also 20 s. Both match the 20 s keep list in main.
std::string description(const Source& s) {
    std::string text = std::string(s.muxer) +
                       " name=mux audiotestsrc num-buffers=2000 samplesperbuffer=480 freq=500 "
                       "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! " +
                       s.audio_encoder + " ! queue ! mux.";
    // Only containers with a video encoder get a picture branch, so the Ogg sound source is audio
    // alone.
    if (s.video_encoder) {
        text +=
            " videotestsrc num-buffers=600 pattern=ball "
            "! video/x-raw,width=1280,height=720,framerate=30/1 ! " +
            std::string(s.video_encoder) + " ! queue ! mux.";
    }
    return text;
}

// Runs a program (no shell) to its end; true when it exits with status 0.
bool run(const std::vector<std::string>& command) {
    // The pointers point into the strings of `command`, so `argv` is valid only while `command`
    // lives. The trailing null ends the vector as g_spawn_sync requires.
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int status = -1;
    // G_SPAWN_SEARCH_PATH lets a bare "ffmpeg" be found on PATH. Output and error are not captured
    // here. A spawn that cannot start returns false before any wait status exists.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr)) {
        return false;
    }
    // This is true only for a normal exit with status 0; a non-zero exit or a death by signal
    // gives false.
    return g_spawn_check_wait_status(status, nullptr);
}

// Takes the vector by value, so sorting leaves the caller's samples alone. With an even count it
// picks the upper middle: four samples give index 2. Callers always hand it at least one sample
// because runs is at least 1.
double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class Work>
double millis(Work&& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// Still frames (1280 wide) and two-second Opus snippets at `runs` positions
// spread over a whole source, by the preview session and by ffmpeg; still
// frames both warm (one session for all) and cold (a new session each).
int compare_with_ffmpeg(int runs, const std::string& source) {
    const auto probe = quinsely::testing::probe_media(source);
    if (!probe.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", source.c_str(), probe.error.c_str());
        return 1;
    }
    // The probe reports nanoseconds; this converts the duration to seconds for the position
    // arithmetic below.
    const double length = probe.duration_ns / 1e9;
    auto session = media_engine::preview::PreviewSession::create(
        quinsely::testing::keep_list({{0.0, length - 0.5}}), source);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().text().c_str());
        return 1;
    }
    const auto scratch = quinsely::testing::scratch_path("ffmpeg");
    std::filesystem::create_directories(scratch);
    std::vector<double> seeks, cold_seeks, snippets, ffmpeg_seeks, ffmpeg_snippets;
    for (int i = 0; i < runs; ++i) {
        // Positions start 5 s in and stay clear of the last 5 s. For example, a 600 s source with
        // 5 runs gives 5, 123, 241, 359 and 477 s.
        const double at = 5.0 + (length - 10.0) * i / runs;
        const auto position = static_cast<std::uint64_t>(at * 1e9);
        std::string failure;
        // Keeps only the first error text, so a later success cannot hide an earlier failure.
        const auto note = [&](const auto& outcome) {
            if (!outcome && failure.empty()) failure = outcome.error().text();
        };
        // This warm seek reuses the one session opened above, across all positions.
        seeks.push_back(millis([&] { note(session->seek_frame(position, 1280)); }));
        // Cold: a session of its own, as the first seek after opening a preview.
        cold_seeks.push_back(millis([&] {
            auto fresh = media_engine::preview::PreviewSession::create(
                quinsely::testing::keep_list({{0.0, length - 0.5}}), source);
            if (!fresh) {
                if (failure.empty()) failure = fresh.error().text();
                return;
            }
            note(fresh->seek_frame(position, 1280));
        }));
        // The snippet is taken on the warm session right after its seek, at the same position.
        snippets.push_back(millis([&] { note(session->preview_audio(position)); }));
        if (!failure.empty()) {
            std::fprintf(stderr, "preview failed at %.1f s: %s\n", at, failure.c_str());
            return 1;
        }
        bool ok = true;
        const std::string folder = scratch.string();
        // `-ss` comes before `-i`, so ffmpeg seeks in the input. It then writes one frame scaled
        // to 1280 wide, with `-2` keeping the height even.
        const std::vector<std::string> frame = {"ffmpeg",
                                                "-loglevel",
                                                "error",
                                                "-y",
                                                "-ss",
                                                fmt::format("{}", at),
                                                "-i",
                                                source,
                                                "-frames:v",
                                                "1",
                                                "-vf",
                                                "scale=1280:-2",
                                                "-c:v",
                                                "libwebp",
                                                "-lossless",
                                                "1",
                                                folder + "/f.webp"};
        // This takes two seconds of sound starting a second before the position, clamped at 0.
        // Video is dropped with `-vn` and the sound is encoded as Opus.
        const std::vector<std::string> sound = {"ffmpeg",  "-loglevel",
                                                "error",   "-y",
                                                "-ss",     fmt::format("{}", std::max(0.0, at - 1)),
                                                "-t",      "2",
                                                "-i",      source,
                                                "-vn",     "-c:a",
                                                "libopus", folder + "/s.ogg"};
        ffmpeg_seeks.push_back(millis([&] { ok = run(frame); }));
        // When the frame command failed, the sound command is skipped. Its near-zero time is never
        // printed, because the run returns right after.
        ffmpeg_snippets.push_back(millis([&] { ok = ok && run(sound); }));
        if (!ok) {
            std::fprintf(stderr, "ffmpeg failed at %.1f s\n", at);
            return 1;
        }
    }
    std::printf("%-10s %14s %14s %8s\n", "median", "preview ms", "ffmpeg ms", "ratio");
    // The ratio is ffmpeg's time divided by the preview's; for example, 300 ms against 100 ms
    // prints 3.00.
    const auto row = [](const char* name, double ours, double theirs) {
        std::printf("%-10s %14.0f %14.0f %8.2f\n", name, ours, theirs, theirs / ours);
    };
    row("seek", median(seeks), median(ffmpeg_seeks));
    // Cold seeks are set against the same ffmpeg seeks, since each ffmpeg run is itself a fresh
    // process opening the file.
    row("cold seek", median(cold_seeks), median(ffmpeg_seeks));
    row("snippet", median(snippets), median(ffmpeg_snippets));
    std::printf("(ratio: ffmpeg's time over the preview's; above 1 the preview is faster)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Clamping to at least 1 keeps `median` and the `times[...]` lookups from working on an empty
    // vector.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (auto initialised = media_engine::init(); !initialised) {
        std::fprintf(stderr, "%s\n", initialised.error().text().c_str());
        return 1;
    }
    // Any third argument switches to the comparison; `runs` still comes from the second argument.
    if (argc > 2) return compare_with_ffmpeg(runs, argv[2]);
    const Source sources[] = {
        {"MP4 (H.264 + AAC)", "mp4", "mp4mux", "avenc_aac",
         "x264enc speed-preset=ultrafast key-int-max=60 ! h264parse"},
        {"Matroska (H.264 + Opus)", "mkv", "matroskamux", "opusenc",
         "x264enc speed-preset=ultrafast key-int-max=60 ! h264parse"},
        {"Ogg (Theora + Vorbis)", "ogg", "oggmux", "vorbisenc", "theoraenc"},
        {"Ogg sound (Opus)", "oga", "oggmux", "opusenc", nullptr},
    };
    std::printf("%-26s %12s %12s\n", "source", "median ms", "slowest ms");
    for (const Source& s : sources) {
        const auto path = quinsely::testing::scratch_path(std::string("source.") + s.extension);
        // `write_media` returns an empty string on success and a message otherwise.
        if (auto failure = quinsely::testing::write_media(path, description(s)); !failure.empty()) {
            std::fprintf(stderr, "%s: %s\n", s.name, failure.c_str());
            return 1;
        }
        auto session = media_engine::preview::PreviewSession::create(
            quinsely::testing::keep_list({{0.0, 20.0}}), path.string());
        if (!session) {
            std::fprintf(stderr, "%s: %s\n", s.name, session.error().text().c_str());
            return 1;
        }
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            // Integer arithmetic spreads positions from 2 s to below 17 s. With 5 runs they are 2,
            // 5, 8, 11 and 14 s; with 4 runs they are 2, 5, 9 and 13 s.
            const std::uint64_t position = (2 + 15ull * i / runs) * 1'000'000'000ull;
            const auto started = std::chrono::steady_clock::now();
            auto bytes = session->preview_audio(position);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            if (!bytes) {
                std::fprintf(stderr, "%s: %s\n", s.name, bytes.error().text().c_str());
                return 1;
            }
            times.push_back(took.count());
        }
        // After sorting, index size/2 is the median and the last entry is the slowest snippet.
        std::sort(times.begin(), times.end());
        std::printf("%-26s %12.0f %12.0f\n", s.name, times[times.size() / 2], times.back());
    }
    return 0;
}
