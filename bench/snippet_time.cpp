// How long an audio snippet of the preview takes, by source container.
//
//   bench_snippet_time [runs=5]
//
// Writes 20 s sources (1280x720 at 30 fps where there is a picture) in a
// temporary folder: MP4 (H.264 + AAC), Matroska (H.264 + Opus), Ogg (Theora +
// Vorbis) and Ogg sound only (Opus). For each, one preview session and
// `runs` snippets at positions spread over the source; prints the median and
// the slowest time of a snippet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/source_media.hpp"

namespace {

struct Source {
    const char* name;
    const char* extension;
    const char* muxer;
    const char* audio_encoder;
    const char* video_encoder;  // null: sound only
};

std::string description(const Source& s) {
    std::string text = std::string(s.muxer) +
                       " name=mux audiotestsrc num-buffers=2000 samplesperbuffer=480 freq=500 "
                       "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! " +
                       s.audio_encoder + " ! queue ! mux.";
    if (s.video_encoder) {
        text +=
            " videotestsrc num-buffers=600 pattern=ball "
            "! video/x-raw,width=1280,height=720,framerate=30/1 ! " +
            std::string(s.video_encoder) + " ! queue ! mux.";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (auto initialised = media_engine::init(); !initialised) {
        std::fprintf(stderr, "%s\n", initialised.error().text().c_str());
        return 1;
    }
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
        std::sort(times.begin(), times.end());
        std::printf("%-26s %12.0f %12.0f\n", s.name, times[times.size() / 2], times.back());
    }
    return 0;
}
