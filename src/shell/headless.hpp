// The in-process shell backend: no display, no pages. It records windows,
// events, channel messages, notifications and the tray, and lets a driver (a
// test, or a signal) click the tray, choose menu items, close windows, open
// links and invoke commands. The loop runs on the thread that calls
// `App::run`; every driver call below is safe from any other thread and is
// carried into the loop (the futures complete once the loop has handled it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace quinsely::shell {

class HeadlessShell final : public Backend {
  public:
    struct WindowRecord {
        WindowConfig config;
        bool visible = true;
        bool focused = false;
    };
    struct EmittedEvent {
        std::string event;
        std::string payload_json;
    };
    struct ChannelMessage {
        std::string window_label;
        std::uint64_t channel_id;
        std::vector<std::uint8_t> bytes;
    };

    HeadlessShell();
    ~HeadlessShell() override;

    // --- Backend ---
    std::string_view name() const override { return "headless"; }
    void run_loop(LoopHost& host) override;
    void quit_loop() override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    Result<void> create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<bool> is_window_visible(std::string_view label) const override;
    Result<void> destroy_window(std::string_view label) override;
    void emit_to_pages(std::string_view event, std::string_view payload_json) override;
    Result<void> send_channel(std::string_view window_label, std::uint64_t channel_id,
                              std::span<const std::uint8_t> message) override;
    Result<void> create_tray(const TrayConfig& tray) override;
    Result<void> set_app_menu(const Menu& menu) override;
    Result<void> notify(const Notification& notification) override;
    Result<void> open_url(std::string_view url) override;

    // --- driver (any thread) ---
    // Waits until setup has run (true) or the loop ended first / timeout (false).
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until the loop has ended.
    bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::future<void> click_tray(TrayEvent event = {});
    std::future<void> choose_menu_item(std::string item_id);
    // The window's close button; the future tells whether the close went ahead.
    std::future<bool> request_close(std::string label);
    std::future<void> open_urls(std::vector<std::string> urls);
    // The application started again without links.
    std::future<void> reopen();
    // The shell's own quit request (none) or an exit with a code.
    std::future<void> request_exit(std::optional<int> code);
    // `origin` none: the origin of the calling window's URL, as a page there has.
    std::future<Reply> invoke(std::string command, std::string args_json = "{}",
                              std::optional<std::string> origin = std::nullopt,
                              std::string window_label = "main");
    // Runs `task` on the loop thread and waits for it to be done.
    std::future<void> run_in_loop(std::function<void()> task);
    // Pages sending an event to the application's listeners.
    std::future<void> page_emit(std::string event, std::string payload_json);
    // Ends the loop without any exit event (for tests that only need setup).
    void stop();
    // Every channel counts as open until the page closes it; later messages fail.
    void close_channel(std::string window_label, std::uint64_t channel_id);

    // --- records (any thread) ---
    std::optional<WindowRecord> window_record(std::string_view label) const;
    std::vector<EmittedEvent> emitted() const;
    std::vector<ChannelMessage> channel_messages() const;
    std::vector<Notification> notifications() const;
    std::vector<std::string> opened_urls() const;
    std::optional<TrayConfig> tray() const;
    std::optional<Menu> app_menu() const;

    // Makes the next calls of the named backend operation fail with `text`
    // ("create_window", "create_tray", "set_app_menu", "show_window",
    // "focus_window", "hide_window", "notify", "open_url").
    void fail_next(std::string operation, std::string text);

  private:
    template <class T>
    std::future<T> drive(std::function<T(LoopHost&)> action);
    std::optional<Error> take_failure(std::string_view operation);
    template <class Change>
    Result<void> change_window(std::string_view operation, std::string_view label, Change change);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool quit_ = false;
    bool ready_ = false;
    bool ended_ = false;
    std::condition_variable state_cv_;
    std::thread::id loop_thread_;
    LoopHost* host_ = nullptr;

    std::map<std::string, WindowRecord, std::less<>> windows_;
    std::vector<EmittedEvent> emitted_;
    std::vector<ChannelMessage> channel_messages_;
    std::vector<std::pair<std::string, std::uint64_t>> closed_channels_;
    std::vector<Notification> notifications_;
    std::vector<std::string> opened_urls_;
    std::optional<TrayConfig> tray_;
    std::optional<Menu> menu_;
    std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace quinsely::shell
