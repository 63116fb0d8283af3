#include "platform/wayland/stream_source.hpp"

#include <fmt/format.h>

#include "platform/linux/stream_source.hpp"
#include "platform/wayland/screencast_portal.hpp"

namespace quinsely::platform::wayland {
namespace {

class PortalStreamSource final : public StreamSource {
  public:
    PortalStreamSource(ContentFilter filter, StreamConfiguration config,
                       std::function<bool()> present,
                       std::optional<std::filesystem::path> token_file)
        : filter_(filter),
          config_(config),
          present_(std::move(present)),
          token_file_(std::move(token_file)) {}
    ~PortalStreamSource() override { stop(); }

    Result<void> accept_output(StreamOutputType) override { return {}; }

    Result<void> start(std::shared_ptr<StreamSink> sink) override {
        if (!present_()) return fail(std::string(kContentUnavailable));
        ScreencastRequest request;
        request.source_type =
            filter_.kind == ContentFilter::Kind::Window ? kSourceWindow : kSourceMonitor;
        request.show_cursor = config_.shows_cursor;
        request.token_file = token_file_;
        auto session = ScreencastSession::start(request, sink->ending());
        if (!session) return std::unexpected(session.error());
        session_ = std::move(*session);

        auto source = pipewire_source(session_->pipewire_fd(), session_->node());
        // The portal follows its window itself and ends the stream when it goes.
        auto picture_filter = ContentFilter::display(filter_.id);
        inner_ = linux_desktop::make_stream_source(
            picture_filter, config_,
            linux_desktop::LocatePictures(
                [source](const StreamConfiguration& c) -> Result<std::string> {
                    return fmt::format("{} ! video/x-raw,framerate={}/1", source,
                                       linux_desktop::frames_per_second(c.minimum_frame_interval));
                }),
            [] { return true; });
        auto started = inner_->start(std::move(sink));
        if (!started) stop();
        return started;
    }

    void stop() override {
        if (inner_) inner_->stop();
        inner_.reset();
        session_.reset();
    }

  private:
    ContentFilter filter_;
    StreamConfiguration config_;
    std::function<bool()> present_;
    std::optional<std::filesystem::path> token_file_;
    std::unique_ptr<ScreencastSession> session_;
    std::unique_ptr<StreamSource> inner_;
};

}  // namespace

std::string pipewire_source(int fd, std::uint32_t node) {
    return fmt::format(
        "pipewiresrc fd={} path={} do-timestamp=true keepalive-time=100 always-copy=true ! "
        "videoconvert ! videorate",
        fd, node);
}

std::unique_ptr<StreamSource> make_portal_stream_source(
    ContentFilter filter, StreamConfiguration config, std::function<bool()> present,
    std::optional<std::filesystem::path> token_file) {
    return std::make_unique<PortalStreamSource>(filter, config, std::move(present),
                                                std::move(token_file));
}

}  // namespace quinsely::platform::wayland
