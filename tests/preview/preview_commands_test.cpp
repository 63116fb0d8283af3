// The preview commands end to end: the page's calls through the command table
// on the headless shell, against a real source file and real GES timelines.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "media_engine/edl.hpp"
#include "media_engine/init.hpp"
#include "preview/commands.hpp"
#include "preview/preview_fixture.hpp"
#include "support/media_fixture.hpp"
#include "support/media_probe.hpp"

namespace quinsely::preview {
namespace {

using shell::Reply;
// The saturated result, expected for positions beyond about 18446744073.7 s.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each case feeds seconds to position_to_nanos, which rounds to the nearest nanosecond with ties
// to even. NaN, negatives, infinities and values of 2^64 s or more give 0. Finite values past 2^64
// - 1 ns but below 2^64 s saturate at kMax. For example, 1.0 / 1024 s is 976562.5 ns, and the tie
// goes to the even 976562.
TEST(PositionToNanos, ConversionTable) {
    const struct {
        double seconds;
        std::uint64_t nanos;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {-3.0, 0},
        {-1e-300, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {18446744073709551616.0, 0},  // 2^64 s
        {1e300, 0},
        {1.5, 1'500'000'000},
        {0.4, 400'000'000},
        {10.0, 10'000'000'000},
        {1.005, 1'005'000'000},  // rounded, not truncated
        {1e-10, 0},
        {6e-10, 1},
        // Exact halves go to the even neighbour.
        {1.0 / 1024, 976'562},    // 976562.5 ns
        {3.0 / 1024, 2'929'688},  // 2929687.5 ns
        {1.0 + 1.0 / 1024, 1'000'976'562},
        {0.9999999999, 1'000'000'000},
        {18446744073.0, 18'446'744'073'000'000'000ull},
        // Beyond 2^64 - 1 ns (about 18446744073.7 s) the value saturates.
        {18446744074.0, kMax},
        {1e19, kMax},
    };
    // The streamed seconds value names the failing input, since several cases share an expected
    // result.
    for (const auto& c : cases) EXPECT_EQ(position_to_nanos(c.seconds), c.nanos) << c.seconds;
}

// Seek and audio need a session. Stop does not: it answers null even with nothing open, so calling
// it twice in a row is harmless.
TEST_F(PreviewCommands, WithoutASession) {
    run([&] {
        expect_error(at("preview_seek", 1), "No active preview session");
        expect_error(at("preview_audio", 1), "No active preview session");
        expect_null(invoke("preview_stop", nlohmann::json::object()));
        expect_null(invoke("preview_stop", nlohmann::json::object()));
    });
}

// The kept range 0.5 to 2.5 s makes a 2 s timeline, and the audio snippet probed below lasts about
// 2 s.
TEST_F(PreviewCommands, StillFramesAndAudioOfAnOpenPreview) {
    run([&] {
        expect_null(start(list_keeping(0.5, 2.5), source_));

        const Picture first = frame_at(0);
        EXPECT_EQ(first.width, 1280);
        // 1280 wide with the source's 4:3 shape: 1280 * 240 / 320 = 960.
        EXPECT_EQ(first.height, 960);  // the 320x240 source's own aspect
        // Lossless: the same position gives the same pixels, a negative one is 0.
        EXPECT_EQ(frame_at(-3).rgba, first.rgba);
        // A later position must show a different picture, so the seek really moves.
        EXPECT_NE(frame_at(1.25).rgba, first.rgba);

        // A raw reply carries the encoded snippet; a JSON or error reply would fail the kind check
        // first.
        const Reply audio = at("preview_audio", 0.4);
        ASSERT_EQ(audio.kind(), Reply::Kind::Raw) << audio.error_text();
        ASSERT_GT(audio.bytes().size(), 4u);
        // "OggS" is the capture pattern that opens every Ogg page.
        EXPECT_EQ(std::string(audio.bytes().begin(), audio.bytes().begin() + 4), "OggS");
        // The snippet is written out only so the probe can read it as a file.
        const auto copy = testing::scratch_path("snippet.ogg");
        std::ofstream(copy, std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.bytes().data()),
                   static_cast<std::streamsize>(audio.bytes().size()));
        const auto probe = testing::probe_media(copy);
        EXPECT_EQ(probe.streams, std::vector<std::string>{"audio/x-opus"});
        EXPECT_NEAR(double(probe.duration_ns) / 1e9, 2.0, 0.05);
        // Audio extraction must leave no temporary file behind whose name carries this process's
        // id.
        for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(
                "quinsely-audio-preview-" + std::to_string(::getpid()) + "-"))
                << entry.path();
        }

        // After stop, the session is gone and commands again report that none is active.
        expect_null(invoke("preview_stop", nlohmann::json::object()));
        expect_error(at("preview_seek", 0), "No active preview session");
    });
}

// A failed start must leave the running session in place. Only a start that succeeds replaces it.
TEST_F(PreviewCommands, StartingAgainReplacesOnlyOnSuccess) {
    const std::string bad_json = R"({"version":1,"ops":[})";
    // The expected message is built from the reader's own error text, so it follows the reader's
    // wording.
    const auto reader_error = media_engine::edl::read_edit_decision_list(bad_json);
    ASSERT_FALSE(reader_error);
    run([&] {
        expect_null(start(list_keeping(0.0, 3.0), source_));
        const Picture first = frame_at(1.0);

        expect_error(start(bad_json, source_), "Invalid EDL JSON: " + reader_error.error().text());
        // A missing source fails before any pipeline is made, and the message carries the path
        // resolution error.
        expect_error(start(list_keeping(0.0, 1.0), "/no/such/clip.mov"),
                     "Failed to start preview: Invalid path /no/such/clip.mov: Cannot resolve "
                     "path: No such file or directory (os error 2)");
        expect_error(start(
                         nlohmann::json{
                             {"version", 1}, {"resourceId", "r"}, {"ops", nlohmann::json::array()}}
                             .dump(),
                         source_),
                     "Failed to start preview: Pipeline failed for " + source_ +
                         ": EDL has no keep operations");
        // The first preview still answers, unchanged.
        EXPECT_EQ(frame_at(1.0).rgba, first.rgba);

        // A valid list replaces it: its position 0 is source second 1.
        expect_null(start(list_keeping(1.0, 3.0), source_));
        // The new list keeps source second 1 onward, so its position 0 shows the same pixels as
        // the old position 1.0.
        EXPECT_EQ(frame_at(0.0).rgba, first.rgba);
    });
}

// Once the session lock is poisoned, every command that takes it, stop included, reports the
// poisoning instead of working.
TEST_F(PreviewCommands, PoisonedSessionLock) {
    run([&] {
        expect_null(start(list_keeping(0.0, 1.0), source_));
        // state_ is the app's own PreviewState, so poisoning it here affects the commands the
        // shell runs.
        state_->session.poison();
        const std::string poisoned = "poisoned lock: another task failed inside";
        expect_error(start(list_keeping(0.0, 1.0), source_), poisoned);
        expect_error(at("preview_seek", 0), poisoned);
        expect_error(at("preview_audio", 0), poisoned);
        expect_error(invoke("preview_stop", nlohmann::json::object()), poisoned);
        // The list is still read before the lock is taken.
        expect_error(
            start("[", source_),
            "Invalid EDL JSON: " + media_engine::edl::read_edit_decision_list("[").error().text());
    });
}

// The shell checks argument keys and types before any preview code runs. A missing key and a
// string where f64 is expected each fail. A missing sourcePath fails even when edlJson is present.
TEST_F(PreviewCommands, ArgumentsAreDecodedByTheShell) {
    run([&] {
        expect_error(
            invoke("preview_seek", nlohmann::json::object()),
            shell::invalid_args_error("preview_seek", "positionSeconds",
                                      "command preview_seek missing required key positionSeconds"));
        expect_error(invoke("preview_audio", {{"positionSeconds", "2"}}),
                     shell::invalid_args_error("preview_audio", "positionSeconds",
                                               "invalid type: string \"2\", expected f64"));
        expect_error(
            invoke("preview_start", {{"edlJson", "{}"}}),
            shell::invalid_args_error("preview_start", "sourcePath",
                                      "command preview_start missing required key sourcePath"));
    });
}

}  // namespace
}  // namespace quinsely::preview
