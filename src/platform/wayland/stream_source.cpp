/*
 * Captures a display or window through the desktop portal and feeds it into the generic Linux
 * capture pipeline. start opens a ScreencastSession, retrying once when a monitor stream does not
 * match the wanted output. It then wraps the caller's sink in PortalSink, registers the session's
 * close watch, and hands a pipewiresrc description to linux_desktop::make_stream_source, which
 * runs it. Window captures take their size from the portal's stream. stop tears down the inner
 * source before the session.
 */
#include "platform/wayland/stream_source.hpp"

#include <fmt/format.h>

#include <cmath>

#include "logging/log.hpp"
#include "platform/linux/stream_source.hpp"
#include "platform/screen_content.hpp"
#include "platform/wayland/screencast_portal.hpp"

namespace quinsely::platform::wayland {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::wayland::capture";

// Hands everything on to the capture's sink; whatever ends the portal's
// stream reaches it in the words users know.
class PortalSink final : public StreamSink {
  public:
    explicit PortalSink(std::shared_ptr<StreamSink> inner) : inner_(std::move(inner)) {}

    bool has_output(StreamOutputType type) const override { return inner_->has_output(type); }
    void deliver(StreamOutputType type, SampleBuffer buffer) override {
        inner_->deliver(type, std::move(buffer));
    }
    void end_with_error(Error error) override {
        QLOG_INFO(kTarget, "The shared screen's stream ended: {}", error.text());
        inner_->end_with_error(Error::message(std::string(kSharingStopped)));
    }
    void report_inactive() override { inner_->report_inactive(); }
    void report_warning(std::string text) override { inner_->report_warning(std::move(text)); }
    std::stop_token ending() const override { return inner_->ending(); }

  private:
    std::shared_ptr<StreamSink> inner_;
};

// The output's name, or its pixel size such as "1920x1080" when it has none.
std::string output_label(const Output& output) {
    return output.name.empty() ? fmt::format("{}x{}", output.width, output.height) : output.name;
}

class PortalStreamSource final : public StreamSource {
  public:
    PortalStreamSource(ContentFilter filter, StreamConfiguration config,
                       std::function<bool()> present, PortalTarget target)
        : filter_(filter),
          config_(config),
          present_(std::move(present)),
          target_(std::move(target)) {}
    ~PortalStreamSource() override { stop(); }

    Result<void> accept_output(StreamOutputType) override { return {}; }

    // The sink's ending token serves as the portal's cancel, so ending the capture also stops a
    // picker that is still waiting.
    Result<void> start(std::shared_ptr<StreamSink> sink) override {
        if (!present_()) return fail(std::string(kContentUnavailable));
        auto session = open_session(sink->ending());
        if (!session) return std::unexpected(session.error());
        session_ = std::move(*session);

        auto portal_sink = std::make_shared<PortalSink>(std::move(sink));
        // The callback holds its own shared_ptr to portal_sink, which keeps that sink alive after
        // it is moved into the inner source.
        session_->watch_closed([portal_sink] {
            portal_sink->end_with_error(Error::message("the screen-sharing session was closed"));
        });
        // A target without an output is a window.
        const bool window = !target_.output;
        if (window) take_stream_size();
        auto source = pipewire_source(session_->pipewire_fd(), session_->node(), config_.width,
                                      config_.height, window);
        // The portal follows its window itself and ends the stream when it goes.
        auto picture_filter = ContentFilter::display(filter_.id);
        linux_desktop::PrepareGraph follow_window;
        if (window) {
            // Only window captures get a crop step, driven by the videocrop element that
            // pipewire_source names.
            follow_window = [part = target_.window_part](GstBin* graph) {
                follow_window_part(graph, kPortalSource, kWindowCrop, part);
            };
        }
        inner_ = linux_desktop::make_stream_source(
            picture_filter, config_,
            linux_desktop::LocatePictures(
                [source](const StreamConfiguration&) -> Result<std::string> { return source; }),
            [] { return true; }, std::move(follow_window));
        auto started = inner_->start(std::move(portal_sink));
        // A failed start drops the inner source and closes the session.
        if (!started) stop();
        return started;
    }

    // The inner source stops before the session closes the PipeWire descriptor its pipeline reads
    // from.
    void stop() override {
        if (inner_) inner_->stop();
        inner_.reset();
        session_.reset();
    }

    std::optional<util::Size> picture_size() const override { return picture_size_; }

  private:
    // Only the stream tells a window's size: the capture takes it instead of
    // the configured stand-in.
    void take_stream_size() {
        const auto size =
            window_capture_size(session_->width(), session_->height(), config_.max_width);
        if (!size) {
            QLOG_WARN(kTarget,
                      "The portal tells no size of the window's stream: capturing at {}x{}",
                      config_.width, config_.height);
            return;
        }
        config_.width = size->width;
        config_.height = size->height;
        picture_size_ = size;
    }

    // A session whose stream shows the target. A stream of another output
    // than the one asked for (a kept choice of another display, or another
    // one picked) drops that choice and asks once more.
    Result<std::unique_ptr<ScreencastSession>> open_session(std::stop_token cancel) {
        ScreencastRequest request;
        request.source_type = target_.output ? kSourceMonitor : kSourceWindow;
        request.show_cursor = config_.shows_cursor;
        request.token_file = target_.token_file;
        request.parent_window = target_.parent_window;
        for (int attempt = 0;; ++attempt) {
            auto session = ScreencastSession::start(request, cancel);
            if (!session || !target_.output) return session;
            const auto& s = **session;
            if (stream_shows(*target_.output, s.width(), s.height(), s.position(),
                             s.source_type())) {
                return session;
            }
            QLOG_WARN(kTarget,
                      "The portal shared a {}x{} stream for output {} ({}x{} at {},{}): asking "
                      "again",
                      s.width(), s.height(), output_label(*target_.output), target_.output->width,
                      target_.output->height, target_.output->frame.x, target_.output->frame.y);
            if (target_.token_file) {
                std::error_code ignored;
                std::filesystem::remove(*target_.token_file, ignored);
            }
            if (attempt == 1) {
                return fail(fmt::format(
                    "The screen-sharing dialog shared another display than {}: choose {} there "
                    "and start the capture again",
                    output_label(*target_.output), output_label(*target_.output)));
            }
        }
    }

    ContentFilter filter_;
    StreamConfiguration config_;
    std::function<bool()> present_;
    PortalTarget target_;
    std::unique_ptr<ScreencastSession> session_;
    std::unique_ptr<StreamSource> inner_;
    std::optional<util::Size> picture_size_;
};

}  // namespace

// A zero size cannot be judged, so it passes. Otherwise the stream must match either the output's
// pixels or its rounded layout size. For example, an output of 2560x1440 pixels with a 1280x720
// frame accepts a 1280x720 stream. Position is compared only when it is reported and the stream is
// labelled a monitor; a missing source_type skips the check.
bool stream_shows(const Output& output, std::uint32_t width, std::uint32_t height,
                  std::optional<std::pair<std::int32_t, std::int32_t>> position,
                  std::optional<std::uint32_t> source_type) {
    if (width == 0 || height == 0) return true;
    const bool pixels = width == output.width && height == output.height;
    const bool layout =
        std::lround(output.frame.width) == width && std::lround(output.frame.height) == height;
    if (!pixels && !layout) return false;
    // Only a stream labelled a monitor's is held to its place: xdg-desktop-
    // portal-wlr 0.7 labels monitors as windows and places every one at 0,0.
    if (!position || source_type != kSourceMonitor) return true;
    return position->first == std::lround(output.frame.x) &&
           position->second == std::lround(output.frame.y);
}

// With fd 42, node 57, 1280x720 and no window, this gives "pipewiresrc ... fd=42 path=57 ... !
// videoconvert ! videoscale add-borders=true !
// video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1". For a window, the named videocrop
// goes before videoconvert.
std::string pipewire_source(int fd, std::uint32_t node, std::uint32_t width, std::uint32_t height,
                            bool window) {
    return fmt::format(
        "pipewiresrc name={} fd={} path={} do-timestamp=true always-copy=true ! {}videoconvert ! "
        "videoscale add-borders=true ! video/x-raw,width={},height={},pixel-aspect-ratio=1/1",
        kPortalSource, fd, node, window ? fmt::format("videocrop name={} ! ", kWindowCrop) : "",
        width, height);
}

// An unknown size yields nullopt. The size is fitted to max_width by util::fit_to_width and
// rejected when the resulting height exceeds ScreenContent::kMaxPictureSide.
std::optional<util::Size> window_capture_size(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t max_width) {
    if (width == 0 || height == 0) return std::nullopt;
    const auto size = util::fit_to_width(width, height, max_width);
    if (size.height > ScreenContent::kMaxPictureSide) return std::nullopt;
    return size;
}

std::unique_ptr<StreamSource> make_portal_stream_source(ContentFilter filter,
                                                        StreamConfiguration config,
                                                        std::function<bool()> present,
                                                        PortalTarget target) {
    return std::make_unique<PortalStreamSource>(filter, config, std::move(present),
                                                std::move(target));
}

}  // namespace quinsely::platform::wayland
