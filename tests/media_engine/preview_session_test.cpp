// Preview sessions: still frames from the session's timeline, audio snippets
// rendered from fresh ones through temporary files that do not stay behind.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "media_engine/init.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/media_probe.hpp"
#include "support/source_media.hpp"

namespace media_engine::preview {
namespace {

namespace fs = std::filesystem;
// Exercises PreviewSession, which pairs an edit timeline's still-frame preview with short audio
// snippets. It covers the helpers that pick a snippet's time range and temporary file name, the
// errors passed on from creating the timeline, and two-second Opus snippets read back through a
// probe. It also covers refusal of positions past the end, teardown of the still-frame pipeline,
// and sources rewritten on disk while a preview is open. Snippet files carry this process's id in
// their names, so leftover_snippets can check that none remain. ScopedEnv redirects TMPDIR to
// steer where snippets are written.
constexpr std::uint64_t kMs = 1'000'000;

// This process's snippet files in the temporary folder.
std::vector<fs::path> leftover_snippets() {
    // Only names that begin with this process's prefix count, so snippets written by other
    // processes are ignored.
    const std::string prefix = "quinsely-audio-preview-" + std::to_string(::getpid()) + "-";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    // Remembers any earlier value so the destructor can put it back; a variable that was unset
    // before is unset again.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Stored as a pointer, not a copy, so the name passed in must outlive the object; the callers
    // here pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SnippetRange, TwoSecondsAroundThePosition) {
    // Each case expects two seconds centred on the position, moved to start at 0 near the
    // beginning and to end at kLastSeekPosition near the far end. For 1500 ms that gives 500..2500
    // ms. For 400 ms the window would start below zero, so it becomes 0..2000 ms.
    const std::uint64_t last = kLastSeekPosition;
    const struct {
        std::uint64_t position;
        SnippetRange range;
    } cases[] = {
        {0, {0, 2000 * kMs}},
        {400 * kMs, {0, 2000 * kMs}},
        {999 * kMs, {0, 2000 * kMs}},
        {1000 * kMs, {0, 2000 * kMs}},
        {1500 * kMs, {500 * kMs, 2500 * kMs}},
        {10'000 * kMs, {9000 * kMs, 11'000 * kMs}},
        // At the far end the two seconds end on the last seekable position.
        {last, {last - 2000 * kMs, last}},
        {last - 500 * kMs, {last - 2000 * kMs, last}},
        {UINT64_MAX, {last - 2000 * kMs, last}},
    };
    for (const auto& c : cases) EXPECT_EQ(snippet_range(c.position), c.range) << c.position;
}

TEST(SnippetPath, NamesTheProcessAndTheTimeInTheTemporaryFolder) {
    const ScopedEnv tmp("TMPDIR", "/var/tmp");
    // The number passed in appears unchanged in the file name, and TMPDIR decides the folder.
    EXPECT_EQ(snippet_path(1'700'000'000'123),
              fs::path("/var/tmp") /
                  ("quinsely-audio-preview-" + std::to_string(::getpid()) + "-1700000000123.ogg"));
}

class PreviewSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(init()); }

    // Sessions default to keeping all three seconds of the three-second clip.
    PreviewSession session(double start = 0.0, double end = 3.0) {
        auto made = PreviewSession::create(quinsely::testing::keep_list({{start, end}}), source_);
        EXPECT_TRUE(made) << made.error().text();
        return std::move(*made);
    }

    std::string source_ = quinsely::testing::test_media({.seconds = 3.0}).string();
};

TEST_F(PreviewSessionTest, CreationErrorsAreTheTimelines) {
    // An empty list fails in the timeline, and its message is wrapped with the source path.
    auto empty = PreviewSession::create(edl::EditDecisionList{}, source_);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(),
              "Pipeline failed for " + source_ + ": EDL has no keep operations");
    auto missing =
        PreviewSession::create(quinsely::testing::keep_list({{0, 1}}), "no-such-clip.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Invalid path no-such-clip.mov: Cannot resolve path: No such file or directory (os "
              "error 2)");
}

TEST_F(PreviewSessionTest, AudioSnippetsAreTwoSecondsOfOpusAndLeaveNoFile) {
    auto preview = session();
    // A first frame builds the still-frame pipeline; its pointer is kept to show that snippets do
    // not replace it.
    ASSERT_TRUE(preview.seek_frame(0, 64));
    const auto* pipeline = preview.edit_timeline().preview_pipeline().get();

    const struct {
        std::uint64_t position;
        double seconds;  // what the timeline still holds of the two seconds
    } cases[] = {{400 * kMs, 2.0}, {1500 * kMs, 2.0}, {2500 * kMs, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        auto bytes = preview.preview_audio(c.position);
        ASSERT_TRUE(bytes) << bytes.error().text();
        // Checked after every call, so a temporary file left by any single snippet is caught.
        EXPECT_TRUE(leftover_snippets().empty());
        // The returned bytes are written to a scratch copy so the probe has a file to read.
        const auto copy = quinsely::testing::scratch_file("snippet.ogg", *bytes);
        const auto probe = quinsely::testing::probe_media(copy);
        ASSERT_EQ(probe.error, "");
        EXPECT_EQ(probe.container, "audio/ogg");
        EXPECT_EQ(probe.streams, std::vector<std::string>{"audio/x-opus"});
        EXPECT_NEAR(double(probe.duration_ns) / 1e9, c.seconds, 0.05);
    }
    // The session's own timeline and still-frame pipeline are left alone.
    EXPECT_EQ(preview.edit_timeline().preview_pipeline().get(), pipeline);
    EXPECT_TRUE(preview.seek_frame(1000 * kMs, 64));
}

TEST_F(PreviewSessionTest, ASnippetFileThatCannotBeCreatedIsAnError) {
    auto preview = session();
    // TMPDIR points beneath a directory that does not exist, so creating the snippet file fails
    // with "No such file or directory".
    const ScopedEnv tmp("TMPDIR", (quinsely::testing::scratch_path("gone") / "tmp").string());
    auto bytes = preview.preview_audio(0);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().text(),
              "Pipeline failed for " + source_ +
                  ": Preview audio: failed to create temp file: No such file or directory (os "
                  "error 2)");
}

TEST_F(PreviewSessionTest, PositionsPastTheEndAreRefused) {
    auto preview = session(0.0, 1.0);
    const std::string prefix = "Pipeline failed for " + source_ + ": Position ";
    const std::string suffix = " s is outside the timeline, which is 1 s long";
    auto frame = preview.seek_frame(UINT64_MAX, 64);
    ASSERT_FALSE(frame);
    // UINT64_MAX nanoseconds, turned into seconds as a double, prints with its rounding as
    // 18446744073.709553.
    EXPECT_EQ(frame.error().text(), prefix + "18446744073.709553" + suffix);
    auto sound = preview.preview_audio(1500 * kMs);
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error().text(), prefix + "1.5" + suffix);
    EXPECT_TRUE(preview.seek_frame(500 * kMs, 64));
    // Nothing is shown at the very end; a snippet there has the second before it.
    frame = preview.seek_frame(1000 * kMs, 64);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), prefix + "1" + suffix);
    EXPECT_TRUE(preview.preview_audio(1000 * kMs));
}

TEST_F(PreviewSessionTest, TeardownStopsTheStillFramePipeline) {
    GObjectPtr<GESPipeline> kept;
    {
        auto preview = session();
        ASSERT_TRUE(preview.seek_frame(0, 64));
        kept = preview.edit_timeline().preview_pipeline();
        // Replacing a session tears the old one down first.
        preview = session(0.0, 1.0);
        GstState state = GST_STATE_VOID_PENDING;
        gst_element_get_state(GST_ELEMENT(kept.get()), &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_NULL);
        ASSERT_TRUE(preview.seek_frame(0, 64));
        // kept now follows the replacement session, whose pipeline must be stopped when the scope
        // ends.
        kept = preview.edit_timeline().preview_pipeline();
    }
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(GST_ELEMENT(kept.get()), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
}

// A picture of one flat colour, `frames` frames at 15 fps, as a Matroska file.
std::string write_flat_picture(const fs::path& path, const std::string& colour, int frames) {
    // The callers expect an empty string on success. Audio buffers of 480 samples at 48 kHz last
    // 10 ms, so frames * 100 / 15 buffers match the picture's length: 15 frames give 100 buffers,
    // one second, and 45 frames give 300 buffers, three seconds.
    return quinsely::testing::write_media(
        path, fmt::format("matroskamux name=mux videotestsrc pattern={} num-buffers={} "
                          "! video/x-raw,width=160,height=120,framerate=15/1 "
                          "! x264enc speed-preset=ultrafast ! h264parse ! mux. "
                          "audiotestsrc num-buffers={} samplesperbuffer=480 "
                          "! audio/x-raw,rate=48000,channels=2 ! opusenc ! mux.",
                          colour, frames, frames * 100 / 15));
}

// The RGBA pixel in the middle of the picture.
std::array<int, 3> middle_colour(const timeline::RgbaPicture& picture) {
    // Row height / 2, column width / 2, four bytes per pixel: a 64x48 picture gives (24 * 64 + 32)
    // * 4 = 6272. The alpha byte is not read.
    const std::size_t at =
        (std::size_t(picture.height / 2) * picture.width + picture.width / 2) * 4;
    return {picture.bytes[at], picture.bytes[at + 1], picture.bytes[at + 2]};
}

bool near_colour(std::array<int, 3> got, std::array<int, 3> wanted) {
    for (std::size_t i = 0; i < 3; ++i) {
        // Each channel may differ from the wanted value by up to 24; a single channel outside that
        // fails the whole match.
        if (std::abs(got[i] - wanted[i]) > 24) return false;
    }
    return true;
}

struct RewriteCase {
    std::string name;
    bool in_place;  // the same file overwritten, or another file renamed over it
};

// Gives GoogleTest a readable name for each parameter in its failure messages.
void PrintTo(const RewriteCase& c, std::ostream* out) {
    *out << c.name;
}

class RewrittenSource : public ::testing::TestWithParam<RewriteCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(init()); }
};

TEST_P(RewrittenSource, ANewPreviewPlaysTheFileAsItIsNow) {
    const fs::path source = quinsely::testing::scratch_path("recording.mkv");
    // The first recording is one second of red.
    ASSERT_EQ(write_flat_picture(source, "red", 15), "");
    auto first = PreviewSession::create(quinsely::testing::keep_list({{0.0, 1.0}}), source);
    ASSERT_TRUE(first) << first.error().text();
    auto red = first->seek_frame(500 * kMs, 64);
    ASSERT_TRUE(red) << red.error().text();
    EXPECT_TRUE(near_colour(middle_colour(*red), {255, 0, 0}));

    // Downloaded again: another recording, longer, under the same name.
    if (GetParam().in_place) {
        ASSERT_EQ(write_flat_picture(source, "blue", 45), "");
    } else {
        const fs::path other = quinsely::testing::scratch_path("download.mkv");
        ASSERT_EQ(write_flat_picture(other, "blue", 45), "");
        // The rename puts a different file under the old name, while the in-place case writes over
        // the same file.
        fs::rename(other, source);
    }
    // Started while the old preview is still open, as a new preview is.
    auto second = PreviewSession::create(quinsely::testing::keep_list({{0.0, 3.0}}), source);
    ASSERT_TRUE(second) << second.error().text();
    // 2.5 s exists only in the three-second rewrite, so this also shows that the new length is
    // used, not the old one second.
    for (const std::uint64_t position : {500 * kMs, 2500 * kMs}) {
        auto blue = second->seek_frame(position, 64);
        ASSERT_TRUE(blue) << blue.error().text();
        EXPECT_TRUE(near_colour(middle_colour(*blue), {0, 0, 255})) << position;
    }
    // A snippet at 2 s covers 1..3 s, which only the rewritten file holds.
    auto snippet = second->preview_audio(2000 * kMs);
    EXPECT_TRUE(snippet) << snippet.error().text();
    // The open preview follows the file too.
    auto followed = first->seek_frame(500 * kMs, 64);
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_TRUE(near_colour(middle_colour(*followed), {0, 0, 255}));
}

INSTANTIATE_TEST_SUITE_P(Sources, RewrittenSource,
                         ::testing::Values(RewriteCase{"OverwrittenInPlace", true},
                                           RewriteCase{"ReplacedByRename", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace media_engine::preview
