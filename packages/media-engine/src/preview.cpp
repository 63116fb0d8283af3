/*
 * Serves still frames and short sound snippets of an edit. PreviewSession keeps an EditTimeline
 * built over only the clips near a position (the still stretch). It rebuilds that timeline when a
 * seek leaves the stretch or the previous frame failed, and when the local source file's identity
 * changes. preview_audio builds a separate timeline over two seconds around the position and
 * renders it to an Ogg Opus file in the temporary folder. It returns that file's bytes, and the
 * file is removed before the call returns.
 */
#include "media_engine/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "media_engine/timeline_layout.hpp"
#include "runtime/clock.hpp"

namespace media_engine::preview {
namespace {

namespace fs = std::filesystem;

std::unexpected<MediaError> failure(const std::string& source_path, std::string reason) {
    return std::unexpected(MediaError::pipeline(source_path, std::move(reason)));
}

// Creates the snippet file for this process alone: the name is predictable
// and the temporary folder shared, so an existing file or link there is
// refused rather than written through.
MediaResult<void> create_exclusive(const fs::path& path, const std::string& source_path) {
    // O_EXCL refuses any existing name and O_NOFOLLOW a symbolic link, and 0600 keeps the file to
    // this user. Only the name is reserved here; the render writes into it later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failure(source_path,
                       "Preview audio: failed to create temp file: " + os_error_text(errno));
    }
    ::close(fd);
    return {};
}

// The whole file, or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::vector<std::uint8_t> bytes;
    // The 64 KiB chunk lives on the stack; the vector grows by one chunk per read.
    std::uint8_t chunk[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            // Interrupted reads are retried.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

// Removes the file when the scope ends and ignores any error. Copying is deleted so that the
// removal happens once.
class RemovedOnExit {
  public:
    explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemovedOnExit() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

  private:
    fs::path path_;
};

}  // namespace

SnippetRange snippet_range(std::uint64_t position) {
    constexpr std::uint64_t kLength = 2 * kSecondNs;
    // The range starts one second before the position, clamped at 0 and kept so that the two
    // seconds end at kLastSeekPosition at most. Position 5 s gives 4–6 s; position 0.5 s gives 0–2
    // s.
    std::uint64_t start = position < kSecondNs ? 0 : position - kSecondNs;
    start = std::min(start, kLastSeekPosition - kLength);
    return {start, start + kLength};
}

// The name combines the process id and the wall-clock milliseconds. A second call in the same
// process and millisecond gets the same name, which create_exclusive then refuses.
fs::path snippet_path(std::uint64_t unix_millis) {
    // TMPDIR as given (a missing folder then fails the snippet), else /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
    return folder / fmt::format("quinsely-audio-preview-{}-{}.ogg", ::getpid(), unix_millis);
}

// local_file_ is computed from source_path_, so it relies on source_path_ being set first, which
// the member declaration order decides.
PreviewSession::PreviewSession(timeline::EditTimeline timeline, edl::EditDecisionList list,
                               std::string source_path, std::optional<FileIdentity> identity,
                               timeline::ClipPlan plan, std::optional<timeline::Stretch> stills)
    : edit_timeline_(std::move(timeline)),
      edl_(std::move(list)),
      source_path_(std::move(source_path)),
      local_file_(local_file(source_path_, source_path_)),
      identity_(identity),
      plan_(std::move(plan)),
      still_stretch_(stills) {}

PreviewSession& PreviewSession::operator=(PreviewSession&& other) noexcept {
    if (this == &other) return *this;
    // The pipeline of the current timeline is torn down before the timeline is replaced.
    teardown();
    edit_timeline_ = std::move(other.edit_timeline_);
    edl_ = std::move(other.edl_);
    source_path_ = std::move(other.source_path_);
    local_file_ = std::move(other.local_file_);
    identity_ = other.identity_;
    plan_ = std::move(other.plan_);
    still_stretch_ = other.still_stretch_;
    stills_spoilt_ = other.stills_spoilt_;
    return *this;
}

MediaResult<PreviewSession> PreviewSession::create(const edl::EditDecisionList& list,
                                                   const std::string& source_path) {
    // Taken before the file is examined: a change meanwhile shows on the next call.
    std::optional<FileIdentity> identity;
    // Only a local file gets an identity; follow_source does nothing for other sources.
    if (const auto file = local_file(source_path, source_path)) {
        if (auto found = identity_of(*file)) identity = *found;
    }
    auto plan = timeline::plan_clips(edl::keep_ops(list.ops),
                                     list.transitions.value_or(std::vector<edl::Transition>{}));
    std::optional<timeline::Stretch> stills;
    // The first still stretch is the one around position 0.
    auto timeline = build_still_timeline(list, source_path, plan, 0, stills);
    if (!timeline) return std::unexpected(std::move(timeline.error()));
    return PreviewSession(std::move(*timeline), list, source_path, identity, std::move(plan),
                          stills);
}

MediaResult<timeline::EditTimeline> PreviewSession::build_still_timeline(
    const edl::EditDecisionList& list, const std::string& source_path,
    const timeline::ClipPlan& plan, std::uint64_t position,
    std::optional<timeline::Stretch>& stretch) {
    std::optional<timeline::Stretch> around;
    // Without a span from clips_around, create gets no stretch.
    if (const auto span = timeline::clips_around(plan, position, kStillClips)) {
        around = timeline::Stretch{span->first, span->second};
    }
    auto built = timeline::EditTimeline::create(list, source_path, std::nullopt, around);
    // The caller's stretch changes only on success, so a failed build keeps the old one.
    if (built) stretch = around;
    return built;
}

MediaResult<void> PreviewSession::follow_source() {
    if (!local_file_) return {};
    auto now = identity_of(*local_file_);
    if (!now) {
        return failure(source_path_, "Source file is missing: " + os_error_text(now.error()));
    }
    // On a changed identity, the same stretch is rebuilt from its start so that the new file
    // content shows.
    if (identity_ == *now) return {};
    auto rebuilt = build_still_timeline(edl_, source_path_, plan_,
                                        still_stretch_ ? still_stretch_->start : 0, still_stretch_);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    edit_timeline_ = std::move(*rebuilt);
    identity_ = *now;
    return {};
}

MediaResult<void> PreviewSession::refuse_outside(std::uint64_t position, bool end_included) const {
    const std::uint64_t length = this->length();
    // With end_included, a position equal to the length is also accepted.
    if (position < length || (end_included && position == length)) return {};
    return failure(source_path_,
                   fmt::format("Position {} s is outside the timeline, which is {} s long",
                               timeline::seconds_text(static_cast<double>(position) / 1e9),
                               timeline::seconds_text(static_cast<double>(length) / 1e9)));
}

MediaResult<timeline::RgbaPicture> PreviewSession::seek_frame(std::uint64_t position,
                                                              std::int32_t width,
                                                              const std::atomic<bool>* cancel) {
    if (auto followed = follow_source(); !followed) return std::unexpected(followed.error());
    // Nothing is shown at the very end: the last frame ends there.
    if (auto inside = refuse_outside(position, false); !inside) {
        return std::unexpected(inside.error());
    }
    // With no stretch, the timeline covers the whole edit and no position is outside it.
    const bool outside =
        still_stretch_ && (position < still_stretch_->start || position >= still_stretch_->stop);
    if (outside || stills_spoilt_) {
        teardown();
        auto moved = build_still_timeline(edl_, source_path_, plan_, position, still_stretch_);
        if (!moved) return std::unexpected(std::move(moved.error()));
        edit_timeline_ = std::move(*moved);
        stills_spoilt_ = false;
    }
    // Positions past kLastSeekPosition are asked for at kLastSeekPosition.
    auto picture =
        edit_timeline_.preview_frame(std::min(position, kLastSeekPosition), width, cancel);
    // A pipeline that failed (a source cut short, an error on its bus) or was
    // left mid-seek or half made (superseded) may refuse the next seek, and
    // its timeline's compositions may be left mid-update: the next request
    // starts afresh from a new timeline.
    if (!picture) {
        teardown();
        // This flag makes the next seek rebuild even at a position inside the stretch.
        stills_spoilt_ = true;
    }
    return picture;
}

MediaResult<std::vector<std::uint8_t>> PreviewSession::preview_audio(std::uint64_t position) {
    if (auto followed = follow_source(); !followed) return std::unexpected(followed.error());
    // A snippet at the end has the second before it.
    if (auto inside = refuse_outside(position, true); !inside) {
        return std::unexpected(inside.error());
    }
    const SnippetRange range = snippet_range(position);
    // Only the clips the two seconds touch: cheap however long the edit is.
    auto snippet_timeline = timeline::EditTimeline::create(
        edl_, source_path_, std::nullopt, timeline::Stretch{range.start, range.stop});
    if (!snippet_timeline) return std::unexpected(std::move(snippet_timeline.error()));

    // The file name uses the real wall clock, not an injected one.
    const fs::path path =
        snippet_path(quinsely::runtime::unix_millis(quinsely::runtime::real_clock()->wall_now()));
    if (auto created = create_exclusive(path, source_path_); !created) {
        return std::unexpected(std::move(created.error()));
    }
    // Whatever happens, the snippet file does not outlive this call.
    const RemovedOnExit removed(path);

    // The snippet timeline is moved into the render and used only once.
    auto rendered = std::move(*snippet_timeline)
                        .render_segment(path.string(), render::ExportFormat::OggOpus, range.start,
                                        range.stop, kSnippetStallTimeout);
    if (!rendered) return std::unexpected(std::move(rendered.error()));

    auto bytes = read_file(path);
    if (!bytes) {
        return failure(source_path_,
                       "Preview audio: failed to read temp file: " + os_error_text(bytes.error()));
    }
    // An empty file means the render wrote nothing, which is reported as no sound rather than
    // returned as empty bytes.
    if (bytes->empty()) {
        return failure(source_path_,
                       fmt::format("Preview audio: no sound rendered around {} s",
                                   timeline::seconds_text(static_cast<double>(position) / 1e9)));
    }
    return std::move(*bytes);
}

}  // namespace media_engine::preview
