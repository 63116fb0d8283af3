/*
 * Implements the backend with a mutex-guarded task queue, which `run_loop` drains on the thread
 * that calls it, and with in-memory records of every window, event, message and request. Driver
 * methods wrap their action in a task through `drive` or `invoke`, `post` it, and hand back a
 * future that the loop thread completes. All shared fields sit behind `mutex_`. `wake_` wakes the
 * loop for new tasks or a quit, and `state_cv_` wakes `wait_ready` and `wait_stopped`. Failures
 * are injected per operation name with `fail_next` and consumed by `take_failure`.
 */
#include "shell/headless.hpp"

#include <algorithm>

namespace quinsely::shell {

// Until `run_loop` starts, the constructing thread counts as the main thread.
HeadlessShell::HeadlessShell() : loop_thread_(std::this_thread::get_id()) {}

HeadlessShell::~HeadlessShell() = default;

// Tasks posted before the loop starts stay queued and run first, but a `quit_loop` made before the
// start is forgotten when `quit_` is reset here.
void HeadlessShell::run_loop(LoopHost& host) {
    {
        std::lock_guard lock(mutex_);
        loop_thread_ = std::this_thread::get_id();
        host_ = &host;
        running_ = true;
        quit_ = false;
        ended_ = false;
    }
    // `loop_ready` runs without the lock because the host may call back into this shell, whose
    // methods take `mutex_`.
    host.loop_ready();
    {
        std::lock_guard lock(mutex_);
        // If the host asked to quit during setup, readiness is never reported, and `wait_ready`
        // returns false once the loop has ended.
        ready_ = !quit_;
    }
    state_cv_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Quit wins over pending tasks: anything still queued is never run.
            if (quit_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
    // Promises inside the dropped tasks are destroyed unset, so their futures throw
    // `std::future_error` with a broken promise instead of waiting forever.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        running_ = false;
        ended_ = true;
        host_ = nullptr;
    }
    dropped.clear();  // outside the lock: dropping a task may wake its waiter
    state_cv_.notify_all();
}

// Only sets the flag: a task already running finishes, then the loop stops before taking another.
void HeadlessShell::quit_loop() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Once the loop has ended, tasks are discarded silently; before it starts, they are kept.
        if (ended_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_all();
}

bool HeadlessShell::on_main_thread() const {
    std::lock_guard lock(mutex_);
    // Compares against the thread recorded by the constructor or by the latest `run_loop`.
    return std::this_thread::get_id() == loop_thread_;
}

// The first call that finds an injected failure consumes it, so each injection fails exactly one
// call of that operation.
std::optional<Error> HeadlessShell::take_failure(std::string_view operation) {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    auto error = Error::message(found->second);
    failures_.erase(found);
    return error;
}

void HeadlessShell::fail_next(std::string operation, std::string text) {
    std::lock_guard lock(mutex_);
    // A second injection for the same operation replaces the pending text; it does not queue
    // another failure.
    failures_[std::move(operation)] = std::move(text);
}

Result<void> HeadlessShell::create_window(const WindowConfig& config) {
    // The injected failure is checked before the label, so it wins even over a duplicate label.
    if (auto failure = take_failure("create_window")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label))
        return fail("a window labelled " + config.label + " already exists");
    windows_.emplace(config.label,
                     WindowRecord{config, config.visible, config.visible && config.focused});
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, _] : windows_) labels.push_back(label);
    return labels;
}

namespace {
Error missing_window(std::string_view label) {
    return Error::message("window not found: " + std::string(label));
}
}  // namespace

template <class Change>
Result<void> HeadlessShell::change_window(std::string_view operation, std::string_view label,
                                          Change change) {
    // The failure check comes before the lookup, so an injected failure is reported even for an
    // unknown label. `change` then runs while `mutex_` is held and must not call locked methods.
    if (auto failure = take_failure(operation)) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(missing_window(label));
    change(found->second);
    return {};
}

Result<void> HeadlessShell::show_window(std::string_view label) {
    return change_window("show_window", label, [](WindowRecord& window) { window.visible = true; });
}

Result<void> HeadlessShell::hide_window(std::string_view label) {
    return change_window("hide_window", label, [](WindowRecord& window) {
        window.visible = false;
        window.focused = false;
    });
}

Result<void> HeadlessShell::focus_window(std::string_view label) {
    // Focus is exclusive: every record is cleared before the target is set. The lambda may touch
    // `windows_` because `change_window` already holds the lock.
    return change_window("focus_window", label, [this](WindowRecord& window) {
        for (auto& [_, record] : windows_) record.focused = false;
        window.focused = true;
    });
}

// Unlike the methods that change a window, this one consults no injected failure.
Result<bool> HeadlessShell::is_window_visible(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(missing_window(label));
    return found->second.visible;
}

// The record is removed under the lock, but the host is told afterwards, outside it, so
// `window_destroyed` can call back into the shell without deadlocking on `mutex_`. Without a
// running loop the host is not told.
Result<void> HeadlessShell::destroy_window(std::string_view label) {
    LoopHost* host = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) return std::unexpected(missing_window(label));
        windows_.erase(found);
        host = host_;
    }
    if (host) host->window_destroyed(std::string(label));
    return {};
}

// Recorded whether or not any window exists.
void HeadlessShell::emit_to_pages(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    emitted_.push_back(EmittedEvent{std::string(event), std::string(payload_json)});
}

Result<void> HeadlessShell::send_channel(std::string_view window_label, std::uint64_t channel_id,
                                         std::span<const std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    if (windows_.find(window_label) == windows_.end())
        return std::unexpected(missing_window(window_label));
    auto key = std::make_pair(std::string(window_label), channel_id);
    // A closed pair of label and id fails every later message to it. A missing window is reported
    // before this closed check.
    if (std::ranges::find(closed_channels_, key) != closed_channels_.end()) {
        return fail("channel " + std::to_string(channel_id) + " is closed");
    }
    channel_messages_.push_back(
        ChannelMessage{std::string(window_label), channel_id, {message.begin(), message.end()}});
    return {};
}

void HeadlessShell::close_channel(std::string window_label, std::uint64_t channel_id) {
    std::lock_guard lock(mutex_);
    // Closing the same channel twice only adds a duplicate entry, which changes nothing.
    closed_channels_.emplace_back(std::move(window_label), channel_id);
}

Result<void> HeadlessShell::create_tray(const TrayConfig& tray) {
    if (auto failure = take_failure("create_tray")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    // A later tray replaces the earlier one.
    tray_ = tray;
    return {};
}

Result<void> HeadlessShell::set_app_menu(const Menu& menu) {
    if (auto failure = take_failure("set_app_menu")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    menu_ = menu;
    return {};
}

Result<void> HeadlessShell::notify(const Notification& notification) {
    if (auto failure = take_failure("notify")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
    return {};
}

Result<void> HeadlessShell::open_url(std::string_view url) {
    if (auto failure = take_failure("open_url")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    opened_urls_.emplace_back(url);
    return {};
}

// --- driver ---

bool HeadlessShell::wait_ready(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns `ready_` even after a timeout, so false means either that the loop ended without
    // setup succeeding or that the wait ran out.
    state_cv_.wait_for(lock, timeout, [&] { return ready_ || ended_; });
    return ready_;
}

bool HeadlessShell::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return state_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

template <class T>
std::future<T> HeadlessShell::drive(std::function<T(LoopHost&)> action) {
    // The promise is shared so the copied task can set it. An exception from `action` is stored in
    // the future and does not escape the loop.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([this, promise, action = std::move(action)] {
        try {
            if constexpr (std::is_void_v<T>) {
                action(*host_);
                promise->set_value();
            } else {
                promise->set_value(action(*host_));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

std::future<void> HeadlessShell::click_tray(TrayEvent event) {
    return drive<void>([event](LoopHost& host) { host.tray_event(event); });
}

std::future<void> HeadlessShell::choose_menu_item(std::string item_id) {
    return drive<void>([item_id](LoopHost& host) { host.menu_event(item_id); });
}

std::future<bool> HeadlessShell::request_close(std::string label) {
    return drive<bool>([this, label](LoopHost& host) {
        // Returns false without asking the host if the window is gone. Otherwise the host's answer
        // decides, and a yes destroys the window, which also reports `window_destroyed` to the
        // host.
        if (!has_window(label) || !host.window_close_requested(label)) return false;
        (void)destroy_window(label);
        return true;
    });
}

std::future<void> HeadlessShell::open_urls(std::vector<std::string> urls) {
    return drive<void>([urls](LoopHost& host) { host.open_urls(urls); });
}

std::future<void> HeadlessShell::reopen() {
    return drive<void>([](LoopHost& host) { host.reopen_requested(); });
}

std::future<void> HeadlessShell::request_exit(std::optional<int> code) {
    return drive<void>([code](LoopHost& host) { host.exit_requested(code); });
}

std::future<Reply> HeadlessShell::invoke(std::string command, std::string args_json,
                                         std::optional<std::string> origin,
                                         std::string window_label) {
    auto reply = std::make_shared<std::promise<Reply>>();
    auto future = reply->get_future();
    // The arguments are captured by value, so the caller's strings may go away before the loop
    // runs the task.
    post([this, reply, command, args_json, origin, window_label] {
        std::string from = origin.value_or("");
        // Without an explicit origin, the origin is taken from the target window's URL; for an
        // unknown window it stays empty. The lock is released before the host is called.
        if (!origin) {
            std::lock_guard lock(mutex_);
            if (auto found = windows_.find(window_label); found != windows_.end()) {
                from = origin_of_url(found->second.config.url);
            }
        }
        // The future completes when the responder answers, which may be after this task has
        // returned.
        Responder responder(command,
                            [reply](Reply answer) { reply->set_value(std::move(answer)); });
        host_->invoke(command, args_json, from, window_label, std::move(responder));
    });
    return future;
}

std::future<void> HeadlessShell::run_in_loop(std::function<void()> task) {
    return drive<void>([task](LoopHost&) { task(); });
}

std::future<void> HeadlessShell::page_emit(std::string event, std::string payload_json) {
    return drive<void>(
        [event, payload_json](LoopHost& host) { host.page_event(event, payload_json); });
}

void HeadlessShell::stop() {
    // Posting the quit as a task lets every task queued before it run first, whereas a direct
    // `quit_loop` would drop them.
    post([this] { quit_loop(); });
}

// --- records ---

std::optional<HeadlessShell::WindowRecord> HeadlessShell::window_record(
    std::string_view label) const {
    // Each record accessor returns a copy taken under the lock, so callers get a snapshot that
    // later loop work does not change.
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<HeadlessShell::ChannelMessage> HeadlessShell::channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
}

std::vector<Notification> HeadlessShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::optional<TrayConfig> HeadlessShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::optional<Menu> HeadlessShell::app_menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

}  // namespace quinsely::shell
