#include "platform/linux/linux_desktop.hpp"

#include "platform/linux/accessibility.hpp"
#include "platform/linux/atspi_status.hpp"
#include "platform/linux/x_connection.hpp"

namespace quinsely::platform {

bool x_display_reachable() {
    return x11::display_reachable();
}

Result<std::shared_ptr<LinuxDesktop>> LinuxDesktop::open(std::optional<std::string> name) {
    auto x = x11::XConnection::open(std::move(name));
    if (!x) return std::unexpected(x.error());
    return std::shared_ptr<LinuxDesktop>(new LinuxDesktop(std::move(*x)));
}

LinuxDesktop::LinuxDesktop(std::unique_ptr<x11::XConnection> x)
    : x_(std::move(x)), accessibility_(std::make_unique<linux_desktop::LinuxAccessibility>()) {}

LinuxDesktop::~LinuxDesktop() = default;

const std::string& LinuxDesktop::display_name() const {
    return x_->name();
}

// ---- Accessibility and script answers: linux/accessibility.cpp ----

std::expected<std::vector<std::string>, AxError> LinuxDesktop::ax_attribute_names(
    const AxElement& element) {
    return accessibility_->attribute_names(element);
}

std::expected<AxValue, AxError> LinuxDesktop::ax_attribute(const AxElement& element,
                                                           std::string_view name) {
    return accessibility_->attribute(element, name);
}

Result<std::string> LinuxDesktop::answer(const ScriptQuestion& question) {
    return accessibility_->answer(question);
}

// ---- not built yet ----

Result<ShareableContent> LinuxDesktop::shareable_content() {
    return ShareableContent{};
}

bool LinuxDesktop::window_exists(std::uint32_t) {
    return false;
}

Result<Image> LinuxDesktop::screenshot(const ContentFilter&, std::uint32_t, std::uint32_t) {
    return fail(std::string(kContentUnavailable));
}

namespace {

class NoStreamSource final : public StreamSource {
  public:
    Result<void> accept_output(StreamOutputType) override { return {}; }
    Result<void> start(std::shared_ptr<StreamSink>) override {
        return fail(std::string(kContentUnavailable));
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<StreamSource> LinuxDesktop::stream_source(const ContentFilter&,
                                                          const StreamConfiguration&) {
    return std::make_unique<NoStreamSource>();
}

std::vector<RunningApplication> LinuxDesktop::running_applications() {
    // Until the X window owners are listed: the applications on the accessibility bus.
    return accessibility_->running_applications();
}

bool LinuxDesktop::activate(std::int32_t) {
    return false;
}

MicrophoneAuthorization LinuxDesktop::microphone_authorization() {
    return MicrophoneAuthorization::Denied;
}

void LinuxDesktop::request_microphone_access(std::function<void(bool)> completion) {
    completion(false);
}

bool LinuxDesktop::screen_recording_granted() {
    return true;
}

void LinuxDesktop::request_screen_recording() {}

bool LinuxDesktop::accessibility_trusted(bool prompt) {
    // The desktop's accessibility switch; asking turns it on (browsers
    // started before then join the accessibility bus only once restarted).
    if (atspi::accessibility_enabled().value_or(false)) return true;
    if (prompt) atspi::set_accessibility_enabled(true);
    return false;
}

Result<void> LinuxDesktop::open_url(const std::string&) {
    return fail("No URL opener on this desktop yet");
}

}  // namespace quinsely::platform
