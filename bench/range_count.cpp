// How the preview scales with the number of kept ranges.
//
//   bench_range_count [counts...]   (default: 100 1000 5000)
//
// For each count, a preview of that many short ranges spread over a
// 10-minute source (320x240 at 15 fps): the time to start the session, to
// take a still frame and an audio snippet in the middle of the edit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point started) {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {100, 1000, 5000};
    if (auto initialised = media_engine::init(); !initialised) {
        std::fprintf(stderr, "%s\n", initialised.error().text().c_str());
        return 1;
    }
    const auto source = quinsely::testing::test_media({.seconds = 600.0}).string();
    std::printf("%8s %10s %10s %12s\n", "ranges", "start ms", "still ms", "snippet ms");
    for (const int count : counts) {
        std::vector<std::pair<double, double>> ranges;
        const double step = 590.0 / count;
        for (int i = 0; i < count; ++i) ranges.emplace_back(i * step, i * step + step / 2);
        const auto list = quinsely::testing::keep_list(ranges);

        auto started = Clock::now();
        auto session = media_engine::preview::PreviewSession::create(list, source);
        const double start_ms = millis_since(started);
        if (!session) {
            std::fprintf(stderr, "%d ranges: %s\n", count, session.error().text().c_str());
            return 1;
        }
        const std::uint64_t middle = session->length() / 2;
        started = Clock::now();
        auto picture = session->seek_frame(middle, 1280);
        const double still_ms = millis_since(started);
        started = Clock::now();
        auto bytes = session->preview_audio(middle);
        const double snippet_ms = millis_since(started);
        if (!picture || !bytes) {
            std::fprintf(stderr, "%d ranges: %s\n", count,
                         (!picture ? picture.error() : bytes.error()).text().c_str());
            return 1;
        }
        std::printf("%8d %10.0f %10.0f %12.0f\n", count, start_ms, still_ms, snippet_ms);
    }
    return 0;
}
