// Audio snippets from source recordings in the containers people bring:
// each snippet is the two seconds asked for, to the sample, whatever the
// container.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/media_probe.hpp"
#include "support/source_media.hpp"

namespace media_engine::preview {
namespace {

namespace fs = std::filesystem;
using quinsely::testing::decode_audio;
using quinsely::testing::tone_track;
constexpr std::uint64_t kMs = 1'000'000;

// The source's sound: 600 Hz for its first second, then 1200 Hz, so where
// the pitch changes shows which stretch of the source a snippet holds.
constexpr double kLowHz = 600;
constexpr double kHighHz = 1200;
constexpr const char* kTwoTones =
    "concat name=tones ! audioconvert ! {encoder} ! mux. "
    "audiotestsrc num-buffers=100 samplesperbuffer=480 freq=600 volume=0.4 "
    "! audio/x-raw,rate=48000,channels=2 ! tones. "
    "audiotestsrc num-buffers=150 samplesperbuffer=480 freq=1200 volume=0.4 "
    "! audio/x-raw,rate=48000,channels=2 ! tones.";
constexpr const char* kPicture =
    "videotestsrc num-buffers=38 ! video/x-raw,width=160,height=120,framerate=15/1 ! {encoder} "
    "! mux.";

struct SourceCase {
    std::string extension;
    std::string muxer;
    std::string audio_encoder;
    std::string video_encoder;  // "" for sound only
};

void PrintTo(const SourceCase& c, std::ostream* out) {
    *out << c.extension;
}

std::string source_description(const SourceCase& c) {
    std::string description =
        c.muxer + " name=mux " +
        fmt::format(fmt::runtime(kTwoTones), fmt::arg("encoder", c.audio_encoder));
    if (!c.video_encoder.empty()) {
        description +=
            " " + fmt::format(fmt::runtime(kPicture), fmt::arg("encoder", c.video_encoder));
    }
    return description;
}

// Seconds into the sound at which the high tone first outweighs the low one
// (20 ms steps), or a negative value when it never does.
double pitch_change(const std::vector<float>& samples, int rate) {
    constexpr std::size_t kWindow = 960;
    const auto low = tone_track(samples, rate, kLowHz, kWindow);
    const auto high = tone_track(samples, rate, kHighHz, kWindow);
    for (std::size_t i = 0; i < low.size(); ++i) {
        if (high[i] > low[i]) return double(i * kWindow / 2 + kWindow / 2) / rate;
    }
    return -1.0;
}

class SnippetSources : public ::testing::TestWithParam<SourceCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(init()); }
};

TEST_P(SnippetSources, ASnippetIsTheTwoSecondsAroundThePosition) {
    const SourceCase& c = GetParam();
    const fs::path source = quinsely::testing::scratch_path("source." + c.extension);
    ASSERT_EQ(quinsely::testing::write_media(source, source_description(c)), "");
    const auto original = decode_audio(source);
    ASSERT_EQ(original.error, "");
    const double change = pitch_change(original.samples, original.rate);
    ASSERT_NEAR(change, 1.0, 0.05);

    auto session = PreviewSession::create(quinsely::testing::keep_list({{0.0, 2.5}}), source);
    ASSERT_TRUE(session) << session.error().text();
    // Two seconds from 0.5 s: the low tone for the first half second.
    auto bytes = session->preview_audio(1500 * kMs);
    ASSERT_TRUE(bytes) << bytes.error().text();
    const fs::path snippet = quinsely::testing::scratch_file("snippet.ogg", *bytes);

    const auto probe = quinsely::testing::probe_media(snippet);
    ASSERT_EQ(probe.error, "");
    EXPECT_EQ(probe.container, "audio/ogg");
    EXPECT_EQ(probe.streams, std::vector<std::string>{"audio/x-opus"});
    EXPECT_NEAR(double(probe.duration_ns) / 1e9, 2.0, 0.05);
    const auto sound = decode_audio(snippet);
    ASSERT_EQ(sound.error, "");
    EXPECT_NEAR(pitch_change(sound.samples, sound.rate), change - 0.5, 0.03);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, SnippetSources,
    ::testing::Values(
        SourceCase{"mkv", "matroskamux", "opusenc", "x264enc speed-preset=ultrafast ! h264parse"},
        SourceCase{"mp4", "mp4mux", "avenc_aac", "x264enc speed-preset=ultrafast ! h264parse"},
        SourceCase{"webm", "webmmux", "vorbisenc", "vp8enc deadline=1"},
        SourceCase{"mka", "matroskamux", "vorbisenc", ""},
        SourceCase{"ogg", "oggmux", "vorbisenc", "theoraenc"},
        SourceCase{"oga", "oggmux", "opusenc", ""}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.extension; });

}  // namespace
}  // namespace media_engine::preview
