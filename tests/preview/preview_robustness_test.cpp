// The preview commands against edit lists that cannot be played, awkward file
// names, sources that come and go, and seeks that cannot finish: through the
// command table, as the page calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "preview/preview_fixture.hpp"
#include "support/media_fixture.hpp"
#include "support/process.hpp"
#include "support/source_media.hpp"

namespace quinsely::preview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string list_of(const std::vector<nlohmann::json>& ops, const nlohmann::json& extra = {}) {
    nlohmann::json list{{"version", 1}, {"resourceId", "r"}, {"ops", nlohmann::json(ops)}};
    for (const auto& [key, value] : extra.items()) list[key] = value;
    return list.dump();
}

nlohmann::json keep(double start, double end) {
    return {{"type", "keep"}, {"startSeconds", start}, {"endSeconds", end}};
}

class PreviewRobustness : public PreviewCommands {
  protected:
    std::string refused(const std::string& reason) const {
        return "Failed to start preview: Pipeline failed for " + source_ + ": " + reason;
    }
    // A copy of `from` at `name` in this test's scratch folder.
    static fs::path copy_as(const fs::path& from, const std::string& name) {
        const fs::path to = testing::scratch_path(name);
        fs::copy_file(from, to);
        return to;
    }
    std::future<Reply> invoke_later(const std::string& command, const nlohmann::json& args) {
        return agent_.shell->invoke(command, args.dump());
    }
};

TEST_F(PreviewRobustness, EditListsThatCannotBePlayedAreRefusedWithTheirRange) {
    const struct {
        const char* name;
        std::string list;
        std::string reason;
    } cases[] = {
        {"reversed", list_of({keep(0, 1), keep(5, 3)}), "Range [5, 3] ends before it starts"},
        {"zero length", list_of({keep(5, 5)}), "Range [5, 5] is empty"},
        {"shorter than a nanosecond", list_of({keep(1, 1.0000000001)}),
         "Range [1, 1.0000000001] is empty"},
        {"tiny times", list_of({keep(5e-324, 1e-10)}), "Range [0, 1e-10] is empty"},
        {"shorter than a millisecond", list_of({keep(1, 1.0009)}), "Range [1, 1.0009] is empty"},
        {"barely negative", list_of({keep(-1e-300, 1)}),
         "Range [-1e-300, 1] starts before the beginning of the source"},
        {"negative start", list_of({keep(-5, 3)}),
         "Range [-5, 3] starts before the beginning of the source"},
        {"huge", list_of({keep(0, 1e7)}),
         "Range [0, 10000000] ends past the end of the source, which is "},
        {"astronomic", list_of({keep(0, 1e308)}),
         "Range [0, 1e+308] ends past the end of the source, which is "},
        {"gate threshold",
         list_of({keep(0, 1)},
                 {{"audio", {{"noiseGate", true}, {"noiseGateThresholdDb", 1.8e19}}}}),
         "Noise gate threshold of 1.8e+19 dB is outside -200 to 200 dB"},
        {"crossfade longer than its clip",
         list_of({keep(0, 1), keep(2, 3)},
                 {{"transitions",
                   nlohmann::json::array(
                       {{{"afterKeepIndex", 0}, {"kind", "crossfade"}, {"durationMs", 1500}}})}}),
         "Crossfade of 1500 ms after range [0, 1] is longer than that range"},
        {"long fade to black",
         list_of({keep(0, 1), keep(2, 3)},
                 {{"transitions", nlohmann::json::array({{{"afterKeepIndex", 0},
                                                          {"kind", "fadeBlack"},
                                                          {"durationMs", 4294967295u}}})}}),
         "Fade to black of 4294967295 ms after range [0, 1] is longer than that range"},
    };
    run([&] {
        for (const auto& c : cases) {
            const Reply reply = start(c.list, source_);
            ASSERT_TRUE(reply.is_error()) << c.name;
            // The source's length is the demuxer's figure, about 3 s.
            if (c.reason.ends_with("which is ")) {
                EXPECT_TRUE(reply.error_text().starts_with(refused(c.reason) + "3"))
                    << c.name << ": " << reply.error_text();
            } else {
                EXPECT_EQ(reply.error_text(), refused(c.reason)) << c.name;
            }
            // Nothing was opened.
            expect_error(at("preview_seek", 0), "No active preview session");
        }
        // A time too large for double precision never reaches the engine.
        const Reply infinite = start(R"({"version":1,"resourceId":"r","ops":[)"
                                     R"({"type":"keep","startSeconds":0,"endSeconds":1e400}]})",
                                     source_);
        ASSERT_TRUE(infinite.is_error());
        EXPECT_TRUE(infinite.error_text().starts_with("Invalid EDL JSON: number out of range"))
            << infinite.error_text();
    });
}

// Opening a FIFO or a device would block the preview's thread: such sources
// are refused before anything reads them, and the worker goes on answering.
TEST_F(PreviewRobustness, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
    const fs::path fifo = testing::scratch_path("recording.mkv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = testing::scratch_path("folder.mkv");
    fs::create_directory(folder);
    const struct {
        fs::path path;
        const char* kind;
    } cases[] = {{fifo, "a FIFO"}, {folder, "a folder"}, {"/dev/zero", "a device"}};
    run([&] {
        for (const auto& c : cases) {
            const auto asked = Clock::now();
            expect_error(start(list_of({keep(0, 1)}), c.path.string()),
                         "Failed to start preview: Pipeline failed for " + c.path.string() +
                             ": Source is " + c.kind + ", not a regular file");
            EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << c.path;
        }
        expect_null(start(list_of({keep(0, 1)}), source_));
        EXPECT_EQ(frame_at(0.5).width, 1280);
    });
}

TEST_F(PreviewRobustness, PositionsOutsideTheTimelineAreRefused) {
    run([&] {
        expect_null(start(list_of({keep(0.5, 2.5)}), source_));
        const std::string past_end = "Pipeline failed for " + source_ +
                                     ": Position 25 s is outside the timeline, which is 2 s long";
        expect_error(at("preview_audio", 25), "Failed to extract preview audio: " + past_end);
        expect_error(at("preview_seek", 25), "Failed to seek preview: " + past_end);
        const Reply huge = at("preview_seek", 1e19);
        ASSERT_TRUE(huge.is_error());
        EXPECT_EQ(huge.error_text(),
                  "Failed to seek preview: Position 1e+19 s is not a time on the "
                  "timeline");
        // The session still answers inside.
        EXPECT_EQ(frame_at(1.9).width, 1280);
        EXPECT_EQ(at("preview_audio", 2).kind(), Reply::Kind::Raw);
    });
}

TEST_F(PreviewRobustness, ARangePastTheSourcesLengthNamesThatLength) {
    // A plain MP4 of a known length.
    const fs::path plain =
        testing::test_media({.seconds = 3.0, .container = testing::TestMediaSpec::Container::Mp4});
    run([&] {
        expect_error(start(list_of({keep(0, 1), keep(2, 5)}), plain.string()),
                     "Failed to start preview: Pipeline failed for " + plain.string() +
                         ": Range [2, 5] ends past the end of the source, which is 3 s long");
    });
}

// A fragmented MP4 states no length, or a short one (the demuxer guesses from
// its first fragments; a file cut short reads as a second long): what its
// fragments hold is previewed, and ranges are not refused on the guess.
TEST_F(PreviewRobustness, AFragmentedMp4IsPreviewedAsFarAsItsFragmentsGo) {
    const fs::path whole = testing::scratch_path("fragmented.mp4");
    const auto made = testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=8",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-movflags",
         "frag_keyframe+empty_moov", whole.string()},
        {}, std::chrono::seconds(120));
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // Cut at 60 %: about 4.8 s of fragments.
    const fs::path cut = testing::scratch_path("cut-fragmented.mp4");
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) * 6 / 10);
    run([&] {
        std::vector<Picture> seen;
        for (const fs::path& file : {whole, cut}) {
            SCOPED_TRACE(file.filename().string());
            expect_null(start(list_of({keep(0, 1), keep(3, 4.5)}), file.string()));
            // Source second 4.2, well past what the demuxer guesses for the cut file.
            seen.push_back(frame_at(2.2));
            EXPECT_EQ(seen.back().width, 1280);
            EXPECT_NE(seen.back().rgba, frame_at(0.5).rgba);
        }
        // The same bytes up to the cut: the same picture.
        EXPECT_EQ(seen[0].rgba, seen[1].rgba);
        expect_null(start(list_of({keep(7, 7.9)}), whole.string()));
        EXPECT_EQ(frame_at(0.5).width, 1280);
    });
}

// Each name holds a picture of its own; a name read as URI syntax would show
// another file or none.
TEST_F(PreviewRobustness, FileNamesPreviewTheirOwnFile) {
    const struct {
        const char* name;
        const char* pattern;
    } files[] = {
        {"rec #1.mkv", "red"},
        {"50%.mkv", "green"},
        {"50%25.mkv", "blue"},
        {"my clip.mkv", "white"},
        {"Aufnahme ü 会議.mkv", "checkers-8"},
        {"what?.mkv", "zone-plate"},
    };
    std::vector<std::pair<fs::path, fs::path>> named_and_plain;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const fs::path made =
            testing::test_media({.seconds = 1.0, .video_pattern = files[i].pattern});
        named_and_plain.emplace_back(copy_as(made, files[i].name),
                                     copy_as(made, "plain-" + std::to_string(i) + ".mkv"));
    }
    run([&] {
        std::vector<std::vector<std::uint8_t>> seen;
        for (const auto& [named, plain] : named_and_plain) {
            expect_null(start(list_of({keep(0, 1)}), plain.string()));
            const Picture expected = frame_at(0.5);
            expect_null(start(list_of({keep(0, 1)}), named.string()));
            const Picture got = frame_at(0.5);
            ASSERT_FALSE(got.rgba.empty()) << named;
            EXPECT_EQ(got.rgba, expected.rgba) << named;
            seen.push_back(got.rgba);
        }
        // The files differ, so a name that resolved to another file shows here.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
    });
}

TEST_F(PreviewRobustness, ASourceRemovedThenPutBackPreviewsAgain) {
    const fs::path source =
        copy_as(testing::test_media({.seconds = 3.0, .video_pattern = "ball"}), "source.mkv");
    const fs::path aside = testing::scratch_path("aside.mkv");
    run([&] {
        expect_null(start(list_of({keep(0, 3)}), source.string()));
        const Picture before = frame_at(1);
        fs::rename(source, aside);
        const auto asked = Clock::now();
        expect_error(at("preview_seek", 1),
                     "Failed to seek preview: Pipeline failed for " + source.string() +
                         ": Source file is missing: No such file or directory (os error 2)");
        expect_error(at("preview_audio", 1),
                     "Failed to extract preview audio: Pipeline failed for " + source.string() +
                         ": Source file is missing: No such file or directory (os error 2)");
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
        fs::rename(aside, source);
        EXPECT_EQ(frame_at(1).rgba, before.rgba);
        EXPECT_EQ(at("preview_audio", 1).kind(), Reply::Kind::Raw);
    });
}

TEST_F(PreviewRobustness, StillsAndSnippetsAgreeAfterAReplacement) {
    const fs::path low =
        testing::test_media({.seconds = 3.0, .audio_frequency = 440, .video_pattern = "red"});
    const fs::path high =
        testing::test_media({.seconds = 3.0, .audio_frequency = 1760, .video_pattern = "blue"});
    const fs::path source = copy_as(low, "replaced.mkv");
    const auto tone_of = [](const Reply& reply, double frequency) {
        const auto decoded =
            testing::decode_audio(testing::scratch_file("snippet.ogg", reply.bytes()));
        EXPECT_EQ(decoded.error, "");
        return testing::tone_amplitude(decoded.samples, decoded.rate, frequency);
    };
    run([&] {
        expect_null(start(list_of({keep(0, 3)}), source.string()));
        const Picture red = frame_at(1);
        const Reply low_sound = at("preview_audio", 1);
        ASSERT_EQ(low_sound.kind(), Reply::Kind::Raw) << low_sound.error_text();
        EXPECT_GT(tone_of(low_sound, 440), 0.1);

        // Replaced by another file (the way a download lands: a new file renamed over it).
        const fs::path incoming = copy_as(high, "incoming.mkv");
        fs::rename(incoming, source);
        const Picture blue = frame_at(1);
        EXPECT_NE(blue.rgba, red.rgba);
        EXPECT_GT(blue.rgba[2], 200);  // the blue channel of the first pixel
        const Reply high_sound = at("preview_audio", 1);
        ASSERT_EQ(high_sound.kind(), Reply::Kind::Raw) << high_sound.error_text();
        EXPECT_GT(tone_of(high_sound, 1760), 0.1);
        EXPECT_LT(tone_of(high_sound, 440), 0.02);
    });
}

// A source cut short: its header promises 10 s, its bytes end about half way,
// so a seek into the missing half finds no picture.
TEST_F(PreviewRobustness, ASeekStuckOnATruncatedFileHoldsNoOtherCommand) {
    const fs::path whole = testing::test_media(
        {.width = 640, .height = 480, .seconds = 10.0, .video_pattern = "ball"});
    const fs::path cut = testing::scratch_path("cut.mkv");
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) / 2);
    run([&] {
        expect_null(start(list_of({keep(0, 10)}), cut.string()));
        auto stuck = invoke_later("preview_seek", {{"positionSeconds", 9.0}});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const auto asked = Clock::now();
        const Reply active = invoke("active_capture", nlohmann::json::object());
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(100));
        EXPECT_EQ(active.json_text(), "null");

        // A newer seek supersedes it: the stuck one answers at once, not
        // after its own bound, and the newer one shows its picture.
        const bool still_waiting =
            stuck.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        const auto superseded_at = Clock::now();
        auto newer = invoke_later("preview_seek", {{"positionSeconds", 1.0}});
        if (still_waiting) {
            ASSERT_EQ(stuck.wait_for(std::chrono::seconds(1)), std::future_status::ready);
            EXPECT_LT(Clock::now() - superseded_at, std::chrono::seconds(1));
        }
        ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Reply answer = stuck.get();
        if (answer.is_error()) {
            EXPECT_TRUE(answer.error_text().starts_with("Failed to seek preview: "))
                << answer.error_text();
        }
        ASSERT_EQ(newer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Reply picture = newer.get();
        EXPECT_EQ(picture.kind(), Reply::Kind::Raw) << picture.error_text();
        // The session still answers where the file has pictures.
        EXPECT_EQ(frame_at(1).width, 1280);
    });
}

}  // namespace
}  // namespace quinsely::preview
