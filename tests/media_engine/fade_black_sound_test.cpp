// What a fade to black sounds like: the two ranges' own sound dipping to
// silence at the cut, with nothing of the black clip's own test tone.
#include <gtest/gtest.h>

#include <algorithm>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/source_media.hpp"

namespace media_engine::preview {
namespace {

using quinsely::testing::tone_track;
constexpr std::uint64_t kMs = 1'000'000;
constexpr double kSourceHz = 1000;     // the source's own sound: not the test clip's 440 Hz
constexpr double kBeepHz = 440;        // the editing services' test tone
constexpr std::size_t kWindow = 2400;  // 50 ms at 48 kHz

TEST(FadeBlackSound, TheBlackAddsSilenceNotATone) {
    ASSERT_TRUE(init());
    const auto source = quinsely::testing::test_media(
        {.seconds = 4.0, .audio_volume = 0.5, .audio_frequency = 1000});
    auto list = quinsely::testing::keep_list({{0.0, 1.5}, {2.5, 4.0}});
    // Ranges at 0-1.5 s and 1.5-3 s on the timeline, black from 1 s to 2 s.
    list.transitions = {{0, edl::TransitionKind::FadeBlack, 1000}};
    auto session = PreviewSession::create(list, source.string());
    ASSERT_TRUE(session) << session.error().text();

    // The two seconds from 0.5 s: the cut is one second in.
    auto bytes = session->preview_audio(1500 * kMs);
    ASSERT_TRUE(bytes) << bytes.error().text();
    const auto snippet = quinsely::testing::scratch_file("fade.ogg", *bytes);
    const auto sound = quinsely::testing::decode_audio(snippet);
    ASSERT_EQ(sound.error, "");
    ASSERT_GE(sound.samples.size(), std::size_t(sound.rate * 19 / 10));

    const auto beep = tone_track(sound.samples, sound.rate, kBeepHz, kWindow);
    const auto own = tone_track(sound.samples, sound.rate, kSourceHz, kWindow);
    // The noise floor beside the tone: clicks where the mix starts or ends
    // spread over every frequency, a tone stands out at its own.
    const auto below = tone_track(sound.samples, sound.rate, kBeepHz - 100, kWindow);
    const auto above = tone_track(sound.samples, sound.rate, kBeepHz + 100, kWindow);
    for (std::size_t i = 0; i < beep.size(); ++i) {
        const double floor = std::max(below[i], above[i]);
        EXPECT_LT(beep[i], 0.02 + 2 * floor)
            << "at " << double(i * kWindow / 2) / sound.rate << " s";
    }
    // The source sound is there, full before the fade and gone at the cut.
    EXPECT_GT(own.front(), 0.4);
    EXPECT_GT(own.back(), 0.4);
    const std::size_t cut = std::size_t(sound.rate) / (kWindow / 2) - 1;  // window centred on 1 s
    EXPECT_LT(own[cut], 0.1);
}

}  // namespace
}  // namespace media_engine::preview
