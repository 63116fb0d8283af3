#include "support/media_fixture.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <mutex>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/init.hpp"
#include "support/shared_file.hpp"

namespace quinsely::testing {
namespace {

namespace fs = std::filesystem;
using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

// Bump when the way files are made changes, so stale cached files are not reused.
constexpr int kGeneratorVersion = 1;

std::string cache_key(const TestMediaSpec& s) {
    // The default pattern is left out, so keys made before it could vary still hold.
    const std::string pattern = s.video_pattern == "smpte" ? "" : s.video_pattern + "-";
    return fmt::format("{}v{}-{}x{}-{}fps-{}s-{}{}-{}hz-{}.{}", pattern, kGeneratorVersion, s.width,
                       s.height, s.fps, s.seconds, s.with_video ? "v" : "", s.with_audio ? "a" : "",
                       s.audio_frequency, s.audio_volume,
                       s.container == TestMediaSpec::Container::Mp4 ? "mp4" : "mkv");
}

std::string pipeline_description(const TestMediaSpec& s, const fs::path& output) {
    const bool mp4 = s.container == TestMediaSpec::Container::Mp4;
    std::string description = fmt::format("{} name=mux ! filesink location=\"{}\"",
                                          mp4 ? "mp4mux" : "matroskamux", output.string());
    if (s.with_video) {
        const auto frames = static_cast<long>(s.seconds * s.fps + 0.5);
        description += fmt::format(
            " videotestsrc num-buffers={} pattern={} ! "
            "video/x-raw,format=I420,width={},height={},framerate={}/1"
            " ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max={} ! h264parse ! queue "
            "! mux.",
            frames, s.video_pattern, s.width, s.height, s.fps, s.fps);
    }
    if (s.with_audio) {
        // 10 ms buffers, so the length matches the video to the buffer.
        const auto buffers = static_cast<long>(s.seconds * 100 + 0.5);
        description += fmt::format(
            " audiotestsrc num-buffers={} samplesperbuffer=480 wave=sine freq={} volume={}"
            " ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc ! queue ! mux.",
            buffers, s.audio_frequency, s.audio_volume);
    }
    return description;
}

// Runs the pipeline to its end; the error text when it fails.
std::string run_to_end(const std::string& description) {
    GError* raw_error = nullptr;
    auto pipeline =
        GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw_error));
    const media_engine::GErrorPtr error(raw_error);
    if (!pipeline || error)
        return "cannot build pipeline: " + media_engine::error_message(error.get());
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return "pipeline refused to play";
    }
    auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    auto message = MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    std::string failure;
    if (!message) {
        failure = "timed out";
    } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        GError* raw = nullptr;
        gst_message_parse_error(message.get(), &raw, nullptr);
        const media_engine::GErrorPtr message_error(raw);
        failure = media_engine::error_message(message_error.get());
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return failure;
}

fs::path cache_folder() {
    fs::path folder = fs::temp_directory_path() / fmt::format("quinsely-test-media-{}", ::getuid());
    fs::create_directories(folder);
    return folder;
}

// A folder of this process's own, removed when the process ends.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "quinsely-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

fs::path scratch_path(const std::string& file_name) {
    static ScratchFolder folder;
    static std::mutex lock;
    static int counter = 0;
    std::lock_guard guard(lock);
    return folder.path() / fmt::format("{}-{}", ++counter, file_name);
}

fs::path test_media(const TestMediaSpec& spec) {
    const fs::path target = cache_folder() / cache_key(spec);
    if (fs::exists(target)) return target;
    const auto initialised = media_engine::init();
    if (!initialised) {
        ADD_FAILURE() << initialised.error().text();
        return target;
    }
    // Written under a name of this process's own; the first finished file is
    // kept. Replacing it would pull the file from under other test processes
    // that already opened it (the editing services cache a source per URI).
    const fs::path partial = private_partial_path(target);
    const std::string failure = run_to_end(pipeline_description(spec, partial));
    if (!failure.empty()) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        ADD_FAILURE() << "cannot make test media " << target << ": " << failure;
        return target;
    }
    if (const auto placed = publish_first(partial, target); !placed.empty())
        ADD_FAILURE() << placed;
    return target;
}

}  // namespace quinsely::testing
