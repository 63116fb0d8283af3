// The backend-neutral core behind `AppHandle`: managed states, listeners,
// extensions, command dispatch, and the setup/exit/restart rules.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/extension.hpp"

namespace quinsely::shell::detail {

// Shared through `enable_shared_from_this`: `app()` hands out an `AppHandle` built from
// `shared_from_this()`, so an `AppCore` must already be owned by a `std::shared_ptr` before
// `app()` is called.
class AppCore final : public LoopHost, public std::enable_shared_from_this<AppCore> {
  public:
    AppCore(std::shared_ptr<Backend> backend, Config config);

    Backend& backend() { return *backend_; }
    const Config& config() const { return config_; }
    const Paths& paths() const { return paths_; }
    runtime::Runtime& runtime() { return runtime_; }

    bool manage(std::type_index type, std::shared_ptr<void> state);
    std::shared_ptr<void> find_state(std::type_index type) const;

    Result<void> add_extension(std::shared_ptr<Extension> extension);
    std::vector<Extension*> extensions() const;

    void set_handlers(WindowEventHandler window, SetupHandler setup, CommandHandler command);

    Result<void> emit(std::string_view event, std::string_view payload_json);
    AppHandle::ListenerId listen(std::string event,
                                 std::function<void(const std::string&)> listener);
    void unlisten(AppHandle::ListenerId id);

    void post_exit(std::optional<int> code);
    void post_restart();
    void run_on_main(std::function<void()> task);

    // Runs `body` on the main thread and waits for its result; fails when the
    // loop has ended (or ends before running it).
    template <class T>
    Result<T> on_main(std::function<Result<T>()> body) {
        // On the main thread the body runs inline, because posting it and waiting on the future
        // would block the very loop that has to run it.
        if (backend_->on_main_thread()) return body();
        // A loop known to have ended would drop the posted task, so the call fails at once instead
        // of posting.
        if (ended_.load()) return std::unexpected(exited_error());
        // The promise lives in a `shared_ptr` because `std::function` needs a copyable callable
        // and `std::promise` is move-only. If the loop ends after the check and the task is
        // destroyed unrun, the last owner releases the promise unset, and `future.get` throws the
        // `future_error` caught below.
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        backend_->post([promise, body = std::move(body)] { promise->set_value(body()); });
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected(exited_error());
        }
    }

    Result<void> close_window(const std::string& label);
    Result<void> create_tray(TrayConfig tray);

    RunOutcome run(RunEventHandler on_run_event);

    // --- LoopHost ---
    AppHandle app() override { return AppHandle(shared_from_this()); }
    void loop_ready() override;
    bool window_close_requested(const std::string& label) override;
    void window_destroyed(const std::string& label) override;
    void window_focus_changed(const std::string& label, bool focused) override;
    void exit_requested(std::optional<int> code) override;
    void tray_event(const TrayEvent& event) override;
    void menu_event(const std::string& item_id) override;
    void open_urls(const std::vector<std::string>& urls) override;
    void reopen_requested() override;
    void invoke(const std::string& command, std::string_view args_json, const std::string& origin,
                const std::string& window_label, Responder responder) override;
    void page_event(const std::string& event, const std::string& payload_json) override;

  private:
    static Error exited_error();
    void finish(int code, bool restart);
    void notify_listeners(std::string_view event, const std::string& payload_json);
    void dispatch_command(Invocation& invocation);

    std::shared_ptr<Backend> backend_;
    Config config_;
    Paths paths_;
    runtime::Runtime runtime_;

    // Mutable so that the const lookups `find_state` and `extensions` can lock it.
    mutable std::mutex states_mutex_;
    // Looked up by a linear search over the pairs, so the registration order is kept.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;  // registration order

    mutable std::mutex extensions_mutex_;
    std::vector<std::shared_ptr<Extension>> extensions_;

    std::mutex listeners_mutex_;
    // Keyed by listener id; each entry holds the event name and its callback.
    std::map<AppHandle::ListenerId, std::pair<std::string, std::function<void(const std::string&)>>>
        listeners_;
    AppHandle::ListenerId next_listener_ = 1;

    // Main thread only.
    WindowEventHandler on_window_event_;
    SetupHandler setup_;
    CommandHandler on_command_;
    RunEventHandler on_run_event_;
    MenuEventHandler on_menu_event_;
    TrayEventHandler on_tray_event_;
    bool finishing_ = false;
    RunOutcome outcome_;

    // Atomic because `on_main` reads it from any thread.
    std::atomic<bool> ended_{false};
};

}  // namespace quinsely::shell::detail
