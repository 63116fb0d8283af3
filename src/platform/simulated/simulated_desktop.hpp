// The simulated desktop backend, for tests and runs without a desktop: the
// current `DesktopModel`, changeable from any thread, optionally reloaded from
// a JSON file when that file changes, plus the system's side effects that
// tests look at (permission requests, opened URLs) and the signals running
// capture streams receive. Captures deliver a moving test picture and tones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/desktop_model.hpp"
#include "platform/screen_types.hpp"
#include "platform/serial_queue.hpp"
#include "runtime/clock.hpp"

namespace quinsely::platform {

// The desktop at one moment; never changes once handed out.
class DesktopSnapshot {
  public:
    const DesktopModel& model() const { return model_; }
    const Display* display(std::uint32_t id) const;
    const Window* window(std::uint32_t id) const;
    const App* app(std::int32_t pid) const;
    // Children of the process's application element (empty for unknown pids).
    const std::vector<AxNodePtr>& application_children(std::int32_t pid) const;
    // Elements of the process's "AXWindows" attribute.
    std::vector<AxNodePtr> application_windows(std::int32_t pid) const;
    // True when `node` is still part of the process's Accessibility tree.
    bool is_attached(const AxNode* node, std::int32_t pid) const;

  private:
    friend class SimulatedDesktop;
    DesktopModel model_;
    std::unordered_map<std::int32_t, std::vector<AxNodePtr>> application_children_;
    std::unordered_map<const AxNode*, std::int32_t> attached_;
    // The derived "AXWindow" element of each owned window, reused by the next
    // snapshot while the window's title and children stay the same.
    std::unordered_map<std::uint32_t, AxNodePtr> window_elements_;
};

enum class PermissionRequest { Microphone, ScreenRecording, AccessibilityPrompt };

// What the desktop tells running capture streams.
struct StreamSignal {
    enum class Kind { Error, Inactive };
    Kind kind;
    std::string text;
};

class SimulatedDesktop final : public Desktop {
  public:
    using Duration = runtime::Clock::Duration;
    static constexpr std::chrono::milliseconds kDefaultPollInterval{250};

    explicit SimulatedDesktop(DesktopModel model = DesktopModel::builtin_default());
    // Loads `file` now and again whenever it changes (modification time, size
    // or inode), looked at by readers at most once per `poll_interval`. A file
    // that is missing or bad is logged as an Error and the previous desktop
    // (at first the built-in default) stays. Write it to a temporary name and
    // rename it into place so no reader sees half a file.
    static std::shared_ptr<SimulatedDesktop> watching(
        std::filesystem::path file, std::shared_ptr<runtime::Clock> clock = runtime::real_clock(),
        Duration poll_interval = kDefaultPollInterval);
    ~SimulatedDesktop() override;
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    // ---- the desktop ----
    std::string_view backend_name() const override { return "simulated"; }
    Result<ShareableContent> shareable_content() override;
    bool window_exists(std::uint32_t window_id) override;
    Result<Image> screenshot(const ContentFilter& filter, std::uint32_t width,
                             std::uint32_t height) override;
    std::unique_ptr<StreamSource> stream_source(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) override;
    std::vector<RunningApplication> running_applications() override;
    bool activate(std::int32_t pid) override;
    std::expected<std::vector<std::string>, AxError> ax_attribute_names(
        const AxElement& element) override;
    std::expected<AxValue, AxError> ax_attribute(const AxElement& element,
                                                std::string_view name) override;
    // Runs the question's AppleScript through "osascript".
    Result<std::string> answer(const ScriptQuestion& question) override;
    MicrophoneAuthorization microphone_authorization() override;
    void request_microphone_access(std::function<void(bool granted)> completion) override;
    bool screen_recording_granted() override;
    void request_screen_recording() override;
    bool accessibility_trusted(bool prompt) override;
    Result<void> open_url(const std::string& url) override;

    // The current desktop (after looking at the watched file, when one is due).
    std::shared_ptr<const DesktopSnapshot> snapshot();
    DesktopModel model() { return snapshot()->model(); }

    // Changes, atomically with respect to every reader. A watched file that
    // changes later replaces the whole model again.
    void replace(DesktopModel model);
    void update(const std::function<void(DesktopModel&)>& change);
    // Adds the window, or replaces the one with its id.
    void add_window(Window window);
    // False when no window has that id.
    bool remove_window(std::uint32_t id);

    // ---- the system's side effects, for tests ----
    std::vector<PermissionRequest> permission_requests() const;
    // The microphone dialog is up: requested while undetermined, not answered.
    bool microphone_prompt_showing() const;
    // The user's answer to the dialog; waiting requests learn it. Setting the
    // authorisation through `update` or the file answers it too.
    void answer_microphone_prompt(bool granted);
    std::vector<std::string> opened_urls() const;
    // Every running capture stream stops with this error text / reports
    // that it became inactive.
    void fail_capture_streams(std::string text);
    void deactivate_capture_streams();

    // ---- hooks for the platform interfaces ----
    void record_permission_request(PermissionRequest request);
    // Answers at once on the desktop's callback thread when the authorisation
    // is determined, otherwise once it becomes so.
    void request_microphone(std::function<void(bool granted)> completion);
    void record_opened_url(std::string url);

    class StreamSubscription {
      public:
        StreamSubscription() = default;
        StreamSubscription(StreamSubscription&& other) noexcept;
        StreamSubscription& operator=(StreamSubscription&& other) noexcept;
        ~StreamSubscription();
        void reset();

      private:
        friend class SimulatedDesktop;
        StreamSubscription(SimulatedDesktop* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        SimulatedDesktop* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // `listener` runs under the desktop's lock: it must only hand the signal
    // on (and never call back into the desktop). The desktop must outlive the
    // subscription.
    StreamSubscription subscribe_streams(std::function<void(const StreamSignal&)> listener);

  private:
    struct FileIdentity {
        bool exists = false;
        std::int64_t mtime_ns = 0;
        std::uintmax_t size = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    struct Watch {
        std::filesystem::path file;
        std::shared_ptr<runtime::Clock> clock;
        Duration interval;
        runtime::Clock::Instant next_check;
        std::optional<FileIdentity> seen;
    };

    void install_locked(DesktopModel model);
    void poll_file_locked();
    void answer_waiting_locked();
    void signal_streams(const StreamSignal& signal);
    void unsubscribe(std::uint64_t id);

    mutable std::mutex mutex_;
    std::shared_ptr<const DesktopSnapshot> snapshot_;
    std::optional<Watch> watch_;
    std::vector<PermissionRequest> requests_;
    std::vector<std::function<void(bool)>> waiting_microphone_;
    std::vector<std::string> opened_urls_;
    std::unordered_map<std::uint64_t, std::function<void(const StreamSignal&)>> listeners_;
    std::uint64_t next_listener_ = 1;
    SerialQueue callbacks_{"platform-callbk"};
};

// The process's desktop (`system_desktop`) as the simulated one it is in
// tests. Throws std::logic_error when the process chose another backend.
std::shared_ptr<SimulatedDesktop> simulated_system_desktop();

}  // namespace quinsely::platform
