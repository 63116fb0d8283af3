/*
 * Keeps the simulated desktop as a series of immutable snapshots: each change (constructor,
 * replace, update, or a reload of the watched file) builds a new DesktopSnapshot under the mutex
 * in install_locked and swaps it in, so readers holding an older pointer keep a consistent view.
 * install_locked also derives each process's Accessibility children and the set of attached nodes,
 * reusing a window's element while its inputs stay equal so the element's address survives.
 * Reading the snapshot first polls the watched file, at most once per interval. Microphone
 * requests wait until the model's authorisation is determined, then complete on the callback
 * queue.
 */
#include "platform/simulated/simulated_desktop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "logging/log.hpp"
#include "platform/desktop_model_json.hpp"

namespace quinsely::platform {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::simulated_desktop";

const std::vector<AxNodePtr> kNoElements;

// Only title and accessibility children decide reuse; a moved or resized window keeps its element.
bool same_element_inputs(const Window& a, const Window& b) {
    return a.title == b.title && a.accessibility == b.accessibility;
}

// The child pointers are copied, so the window's own accessibility nodes become the element's
// children rather than copies of them.
AxNodePtr window_element(const Window& window) {
    auto node = std::make_shared<AxNode>();
    node->role = "AXWindow";
    node->title = window.title;
    node->children = window.accessibility;
    return node;
}

}  // namespace

// ---- snapshot ----

const Display* DesktopSnapshot::display(std::uint32_t id) const {
    // Linear search returning the first match or nullptr; the pointer stays valid while this
    // snapshot lives.
    for (const auto& display : model_.displays) {
        if (display.id == id) return &display;
    }
    return nullptr;
}

const Window* DesktopSnapshot::window(std::uint32_t id) const {
    for (const auto& window : model_.windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

const App* DesktopSnapshot::app(std::int32_t pid) const {
    for (const auto& app : model_.apps) {
        if (app.pid == pid) return &app;
    }
    return nullptr;
}

const std::vector<AxNodePtr>& DesktopSnapshot::application_children(std::int32_t pid) const {
    auto it = application_children_.find(pid);
    // Unknown pids get the shared empty vector, so the returned reference is valid in either case.
    return it == application_children_.end() ? kNoElements : it->second;
}

std::vector<AxNodePtr> DesktopSnapshot::application_windows(std::int32_t pid) const {
    std::vector<AxNodePtr> windows;
    // Only direct children are examined; windows nested deeper are not returned.
    for (const auto& child : application_children(pid)) {
        if (child->role == "AXWindow") windows.push_back(child);
    }
    return windows;
}

bool DesktopSnapshot::is_attached(const AxNode* node, std::int32_t pid) const {
    // Attachment is keyed by address, so only the very object reached from that pid's children
    // counts; an equal copy does not.
    auto it = attached_.find(node);
    return it != attached_.end() && it->second == pid;
}

// ---- desktop ----

SimulatedDesktop::SimulatedDesktop(DesktopModel model) {
    install_locked(std::move(model));
}

std::shared_ptr<SimulatedDesktop> SimulatedDesktop::watching(std::filesystem::path file,
                                                             std::shared_ptr<runtime::Clock> clock,
                                                             Duration poll_interval) {
    auto desktop = std::make_shared<SimulatedDesktop>();
    std::lock_guard lock(desktop->mutex_);
    // next_check is set to now and seen starts empty, so the poll below always reads the file at
    // once, and a missing file also counts as a change and is logged.
    desktop->watch_ = Watch{std::move(file), std::move(clock), poll_interval, {}, std::nullopt};
    desktop->watch_->next_check = desktop->watch_->clock->now();
    desktop->poll_file_locked();
    return desktop;
}

SimulatedDesktop::~SimulatedDesktop() {
    // The destructor body runs before any member is destroyed, so the callback queue is closed
    // while the rest of the desktop is still intact.
    callbacks_.close();
}

std::shared_ptr<const DesktopSnapshot> SimulatedDesktop::snapshot() {
    std::lock_guard lock(mutex_);
    // Any reader may reload the file and install a new snapshot here.
    poll_file_locked();
    return snapshot_;
}

void SimulatedDesktop::replace(DesktopModel model) {
    std::lock_guard lock(mutex_);
    install_locked(std::move(model));
}

void SimulatedDesktop::update(const std::function<void(DesktopModel&)>& change) {
    std::lock_guard lock(mutex_);
    // Edits a copy of the current model and installs it; `change` runs under the non-recursive
    // mutex, so calling back into the desktop from it would deadlock.
    DesktopModel model = snapshot_->model();
    change(model);
    install_locked(std::move(model));
}

void SimulatedDesktop::add_window(Window window) {
    update([&](DesktopModel& model) {
        auto it = std::find_if(model.windows.begin(), model.windows.end(),
                               [&](const Window& w) { return w.id == window.id; });
        // Replacing in place keeps the window's position in the model's order.
        if (it == model.windows.end()) {
            model.windows.push_back(std::move(window));
        } else {
            *it = std::move(window);
        }
    });
}

bool SimulatedDesktop::remove_window(std::uint32_t id) {
    bool removed = false;
    update([&](DesktopModel& model) {
        // A missing id returns false but still installs a fresh snapshot of the unchanged model.
        removed = std::erase_if(model.windows, [&](const Window& w) { return w.id == id; }) > 0;
    });
    return removed;
}

void SimulatedDesktop::install_locked(DesktopModel model) {
    auto next = std::make_shared<DesktopSnapshot>();
    next->model_ = std::move(model);
    // Null only on the first install, from the constructor.
    const DesktopSnapshot* previous = snapshot_.get();

    for (const auto& window : next->model_.windows) {
        // Windows without an owner pid get no element and belong to no process.
        if (!window.owner_pid) continue;
        AxNodePtr element;
        if (previous) {
            const Window* before = previous->window(window.id);
            auto kept = previous->window_elements_.find(window.id);
            // Reuse needs the window to have existed under the same id with an element and equal
            // inputs; the same object keeps is_attached true for elements callers still hold.
            if (before && kept != previous->window_elements_.end() &&
                same_element_inputs(*before, window)) {
                element = kept->second;
            }
        }
        if (!element) element = window_element(window);
        next->window_elements_.emplace(window.id, element);
        next->application_children_[*window.owner_pid].push_back(element);
    }
    for (const auto& app : next->model_.apps) {
        // An app's own accessibility list replaces, not extends, the window elements gathered for
        // its pid above.
        if (app.accessibility) next->application_children_[app.pid] = *app.accessibility;
    }
    for (const auto& [pid, children] : next->application_children_) {
        std::vector<const AxNode*> pending;
        for (const auto& child : children) pending.push_back(child.get());
        while (!pending.empty()) {
            const AxNode* node = pending.back();
            pending.pop_back();
            // Depth-first walk with an explicit stack; a failed emplace means the node was already
            // seen, so shared or cyclic nodes are visited once, and a node reachable from two pids
            // stays with whichever pid the map yields first.
            if (!next->attached_.emplace(node, pid).second) continue;
            for (const auto& child : node->children) pending.push_back(child.get());
        }
    }
    snapshot_ = std::move(next);
    // Every install may settle waiting microphone requests.
    answer_waiting_locked();
}

void SimulatedDesktop::poll_file_locked() {
    if (!watch_) return;
    const auto now = watch_->clock->now();
    // With a 250 ms interval, a check at 0 ms sets the next to 250 ms; reads at 100 ms skip, a
    // read at 300 ms checks and sets 550 ms.
    if (now < watch_->next_check) return;
    watch_->next_check = now + watch_->interval;

    FileIdentity identity;
    struct stat info {};
    // A failed stat leaves the default identity with exists false; replacing the file by rename
    // changes the inode even when time and size match.
    if (::stat(watch_->file.c_str(), &info) == 0) {
        identity = FileIdentity{
            true, std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::uintmax_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino)};
    }
    if (watch_->seen == identity) return;
    // Recorded before loading, so a bad file is logged once and not retried until its identity
    // changes again.
    watch_->seen = identity;

    auto loaded = load_desktop_model(watch_->file);
    if (!loaded) {
        QLOG_ERROR(kTarget, "Simulated desktop {} not loaded, keeping the previous one: {}",
                   watch_->file.string(), loaded.error().text());
        return;
    }
    install_locked(std::move(*loaded));
}

void SimulatedDesktop::answer_waiting_locked() {
    const auto status = snapshot_->model().permissions.microphone;
    // Undetermined keeps requests waiting; any other status completes them all, with true only for
    // Authorized.
    if (status == MicrophoneAuthorization::NotDetermined || waiting_microphone_.empty()) return;
    const bool granted = status == MicrophoneAuthorization::Authorized;
    for (auto& completion : waiting_microphone_) {
        // Posted rather than called, so completions run on the callback queue outside the mutex.
        callbacks_.post([completion = std::move(completion), granted] { completion(granted); });
    }
    waiting_microphone_.clear();
}

std::vector<PermissionRequest> SimulatedDesktop::permission_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool SimulatedDesktop::microphone_prompt_showing() const {
    std::lock_guard lock(mutex_);
    return !waiting_microphone_.empty();
}

void SimulatedDesktop::answer_microphone_prompt(bool granted) {
    update([&](DesktopModel& model) {
        model.permissions.microphone =
            granted ? MicrophoneAuthorization::Authorized : MicrophoneAuthorization::Denied;
    });
}

std::vector<std::string> SimulatedDesktop::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

void SimulatedDesktop::record_permission_request(PermissionRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

void SimulatedDesktop::request_microphone(std::function<void(bool)> completion) {
    std::lock_guard lock(mutex_);
    // Polling first lets a file that already settled the authorisation answer this request.
    poll_file_locked();
    requests_.push_back(PermissionRequest::Microphone);
    waiting_microphone_.push_back(std::move(completion));
    // An already determined authorisation empties the list at once, so the prompt shows only while
    // undetermined.
    answer_waiting_locked();
}

void SimulatedDesktop::record_opened_url(std::string url) {
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(std::move(url));
}

// ---- capture stream signals ----

void SimulatedDesktop::fail_capture_streams(std::string text) {
    signal_streams(StreamSignal{StreamSignal::Kind::Error, std::move(text)});
}

void SimulatedDesktop::deactivate_capture_streams() {
    signal_streams(StreamSignal{StreamSignal::Kind::Inactive, {}});
}

void SimulatedDesktop::signal_streams(const StreamSignal& signal) {
    std::lock_guard lock(mutex_);
    // Listeners run under the mutex in the map's unspecified order.
    for (const auto& [_, listener] : listeners_) listener(signal);
}

SimulatedDesktop::StreamSubscription SimulatedDesktop::subscribe_streams(
    std::function<void(const StreamSignal&)> listener) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so a stale subscription never removes a newer listener.
    const auto id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return StreamSubscription(this, id);
}

void SimulatedDesktop::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

SimulatedDesktop::StreamSubscription::StreamSubscription(StreamSubscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

SimulatedDesktop::StreamSubscription& SimulatedDesktop::StreamSubscription::operator=(
    StreamSubscription&& other) noexcept {
    if (this != &other) {
        // Drops this subscription's own listener before taking over the other's.
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

SimulatedDesktop::StreamSubscription::~StreamSubscription() {
    reset();
}

void SimulatedDesktop::StreamSubscription::reset() {
    // Clearing the owner first makes a second reset, or the destructor after one, do nothing.
    if (owner_) std::exchange(owner_, nullptr)->unsubscribe(id_);
}

// ---- the process's desktop ----

std::shared_ptr<SimulatedDesktop> simulated_system_desktop() {
    // A null system desktop also casts to null and throws.
    auto desktop = std::dynamic_pointer_cast<SimulatedDesktop>(system_desktop());
    if (!desktop) throw std::logic_error("The process's desktop is not the simulated one");
    return desktop;
}

}  // namespace quinsely::platform
