/*
 * Keeps a live, locked copy of the Wayland compositor's outputs and foreign toplevel windows.
 * connect opens the display, listens on the registry and makes three roundtrips; only then does it
 * start the dispatch thread. Before that point, listener callbacks run on the connecting thread,
 * and after it they run on the dispatch thread. Each callback edits entries under the state's
 * mutex, and the public getters copy under the same mutex. Tearing down the state wakes the thread
 * through an eventfd, joins it, and then destroys proxies before disconnecting.
 */
#include "platform/wayland/compositor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "platform/wayland/protocols.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform::wayland {

namespace {
// Log target for this backend's warnings.
constexpr const char* kTarget = "quinsely_desktop::platform::wayland";

// Held by unique_ptr so its address, which is the listener data for both proxies, stays fixed
// while the vector grows. Its proxies are destroyed when the output's global is removed or the
// state is torn down.
struct OutputEntry {
    Output output;
    wl_output* proxy = nullptr;
    wl_proxy* xdg = nullptr;
    std::mutex* mutex = nullptr;  // the state's, which guards `output`
};

// Heap-held for the same reason. The state pointer lets the closed event find the list it must
// erase itself from.
struct ToplevelEntry {
    Toplevel toplevel;
    wl_proxy* proxy = nullptr;
    Compositor::State* state = nullptr;
};
}  // namespace

// Owned through a shared_ptr by Compositor. The dispatch thread holds only a raw pointer, which
// stays valid because the destructor joins the thread before anything is freed.
struct Compositor::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* xdg_manager = nullptr;
    wl_proxy* toplevel_manager = nullptr;
    int wake = -1;  // an eventfd that ends the dispatch thread
    std::thread dispatcher;

    mutable std::mutex mutex;  // guards the lists below
    std::vector<std::unique_ptr<OutputEntry>> outputs;
    std::vector<std::unique_ptr<ToplevelEntry>> toplevels;
    // Ids start at 1 and only increase, so a closed window's id is not handed to a later window.
    std::uint32_t next_toplevel_id = 1;

    ~State() {
        // Order matters here. The wake signal and the join come first, so no callback can run on a
        // freed state. Child proxies are destroyed before their managers, then the registry and
        // the display. The eventfd closes last. If connect failed early, wake is −1 and no thread
        // exists, so both steps are skipped.
        if (wake >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
        }
        if (dispatcher.joinable()) dispatcher.join();
        for (auto& entry : toplevels) wl_proxy_destroy(entry->proxy);
        for (auto& entry : outputs) {
            if (entry->xdg) wl_proxy_destroy(entry->xdg);
            wl_output_destroy(entry->proxy);
        }
        if (toplevel_manager) wl_proxy_destroy(toplevel_manager);
        if (xdg_manager) wl_proxy_destroy(xdg_manager);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
        if (wake >= 0) ::close(wake);
    }

    void watch_xdg_output(OutputEntry& entry);
    void dispatch_until_stopped();
};

namespace {

using State = Compositor::State;

// ---- wl_output and xdg-output ----
// Events arrive on the dispatch thread, which alone changes the lists;
// readers on other threads take the mutex.

// Changes the output of an event's entry under the state's mutex.
template <typename Change>
void change_output(void* data, Change change) {
    // data is the OutputEntry passed to add_listener; its mutex pointer is the state's mutex.
    auto* entry = static_cast<OutputEntry*>(data);
    std::lock_guard lock(*entry->mutex);
    // The flag tells each change whether xdg-output is attached, so that its logical layout wins
    // over wl_output's.
    change(entry->output, entry->xdg != nullptr);
}

void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                     std::int32_t, std::int32_t, const char* make, const char* model,
                     std::int32_t) {
    change_output(data, [&](Output& output, bool logical) {
        output.make = make ? make : "";
        output.model = model ? model : "";
        // Make and model always update, but the position from wl_output is used only while no
        // xdg-output is attached.
        if (logical) return;  // xdg-output's layout is the logical one
        output.frame.x = x;
        output.frame.y = y;
    });
}

void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                 std::int32_t height, std::int32_t) {
    // Only the current mode counts; other advertised modes are ignored.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    change_output(data, [&](Output& output, bool logical) {
        // Negative sizes clamp to 0 for the pixel size, while the frame takes the raw values.
        output.width = static_cast<std::uint32_t>(std::max(width, 0));
        output.height = static_cast<std::uint32_t>(std::max(height, 0));
        // With xdg-output, the mode fills the frame only until a logical size arrives. If
        // xdg-output has reported 1280×720, a 2560×1440 mode leaves the frame at 1280×720 but sets
        // width and height to 2560×1440.
        if (!logical || output.frame.width == 0) {
            output.frame.width = width;
            output.frame.height = height;
        }
    });
}

// Ignored events still need a function in their slot, because libwayland calls an event's entry by
// index.
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, std::int32_t) {}
void output_name(void* data, wl_output*, const char* name) {
    change_output(data, [&](Output& output, bool) { output.name = name ? name : ""; });
}
void output_description(void*, wl_output*, const char*) {}

// Entries follow wl_output's event order up to version 4, the highest version bound.
const wl_output_listener output_listener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_name, output_description};

struct XdgOutputListener {
    // The slot order must match xdg_output_events in protocols.cpp, because events are delivered
    // by index.
    void (*logical_position)(void*, wl_proxy*, std::int32_t, std::int32_t);
    void (*logical_size)(void*, wl_proxy*, std::int32_t, std::int32_t);
    void (*done)(void*, wl_proxy*);
    void (*name)(void*, wl_proxy*, const char*);
    void (*description)(void*, wl_proxy*, const char*);
};

const XdgOutputListener xdg_output_listener = {
    [](void* data, wl_proxy*, std::int32_t x, std::int32_t y) {
        // xdg-output's position and size always overwrite the frame, whatever wl_output set.
        change_output(data, [&](Output& output, bool) {
            output.frame.x = x;
            output.frame.y = y;
        });
    },
    [](void* data, wl_proxy*, std::int32_t width, std::int32_t height) {
        change_output(data, [&](Output& output, bool) {
            output.frame.width = width;
            output.frame.height = height;
        });
    },
    [](void*, wl_proxy*) {},
    [](void* data, wl_proxy*, const char* name) {
        change_output(data, [&](Output& output, bool) { output.name = name ? name : ""; });
    },
    [](void*, wl_proxy*, const char*) {},
};

// ---- foreign toplevels ----

struct ToplevelListener {
    // The slot order must match toplevel_handle_events in protocols.cpp.
    void (*title)(void*, wl_proxy*, const char*);
    void (*app_id)(void*, wl_proxy*, const char*);
    void (*output_enter)(void*, wl_proxy*, wl_proxy*);
    void (*output_leave)(void*, wl_proxy*, wl_proxy*);
    void (*state)(void*, wl_proxy*, wl_array*);
    void (*done)(void*, wl_proxy*);
    void (*closed)(void*, wl_proxy*);
    void (*parent)(void*, wl_proxy*, wl_proxy*);
};

template <typename Change>
void change_toplevel(void* data, Change change) {
    auto* entry = static_cast<ToplevelEntry*>(data);
    // The state's mutex guards each toplevel's fields as well as the lists.
    std::lock_guard lock(entry->state->mutex);
    change(entry->toplevel);
}

const ToplevelListener toplevel_listener = {
    [](void* data, wl_proxy*, const char* title) {
        change_toplevel(data, [&](Toplevel& toplevel) { toplevel.title = title ? title : ""; });
    },
    [](void* data, wl_proxy*, const char* app_id) {
        change_toplevel(data, [&](Toplevel& toplevel) { toplevel.app_id = app_id ? app_id : ""; });
    },
    [](void*, wl_proxy*, wl_proxy*) {},
    [](void*, wl_proxy*, wl_proxy*) {},
    [](void* data, wl_proxy*, wl_array* states) {
        // The array holds uint32 state values. Both flags are worked out before locking and
        // replace the old ones, so a state missing from the array clears its flag.
        bool activated = false;
        bool minimized = false;
        const auto* values = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            activated = activated || values[i] == kToplevelStateActivated;
            minimized = minimized || values[i] == kToplevelStateMinimized;
        }
        change_toplevel(data, [&](Toplevel& toplevel) {
            toplevel.activated = activated;
            toplevel.minimized = minimized;
        });
    },
    [](void*, wl_proxy*) {},
    [](void* data, wl_proxy* proxy) {
        auto* entry = static_cast<ToplevelEntry*>(data);
        // The destroy request is marshalled with the destroy flag, which also frees the proxy.
        // Erasing the entry then frees the ToplevelEntry, so data must not be touched after the
        // erase.
        wl_proxy_marshal_flags(proxy, kToplevelHandleDestroy, nullptr, wl_proxy_get_version(proxy),
                               WL_MARSHAL_FLAG_DESTROY);
        State& state = *entry->state;
        std::lock_guard lock(state.mutex);
        std::erase_if(state.toplevels, [&](const auto& e) { return e.get() == entry; });
    },
    [](void*, wl_proxy*, wl_proxy*) {},
};

struct ToplevelManagerListener {
    void (*toplevel)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
};

const ToplevelManagerListener toplevel_manager_listener = {
    [](void* data, wl_proxy*, wl_proxy* handle) {
        auto& state = *static_cast<State*>(data);
        // The listener is attached before the entry is published, and the id is assigned under the
        // lock together with the push.
        auto entry = std::make_unique<ToplevelEntry>();
        entry->proxy = handle;
        entry->state = &state;
        wl_proxy_add_listener(
            handle,
            reinterpret_cast<void (**)(void)>(const_cast<ToplevelListener*>(&toplevel_listener)),
            entry.get());
        std::lock_guard lock(state.mutex);
        entry->toplevel.id = state.next_toplevel_id++;
        state.toplevels.push_back(std::move(entry));
    },
    [](void* data, wl_proxy* manager) {
        auto& state = *static_cast<State*>(data);
        // Clearing the pointer under the lock makes lists_windows report false from then on.
        // Windows already listed stay listed.
        std::lock_guard lock(state.mutex);
        if (state.toplevel_manager == manager) state.toplevel_manager = nullptr;
        wl_proxy_destroy(manager);
    },
};

// ---- the registry ----

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto& state = *static_cast<State*>(data);
    const std::string_view kind = interface;
    // Each wl_output global gets an entry, its own wl_output proxy and, when the manager is known,
    // an xdg-output.
    if (kind == wl_output_interface.name) {
        auto entry = std::make_unique<OutputEntry>();
        entry->output.id = name;
        entry->mutex = &state.mutex;
        entry->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(entry->proxy, &output_listener, entry.get());
        // If the xdg-output manager is not bound yet, this does nothing; the manager branch below
        // catches this output later.
        state.watch_xdg_output(*entry);
        std::lock_guard lock(state.mutex);
        state.outputs.push_back(std::move(entry));
    } else if (kind == xdg_output_manager_interface.name) {
        state.xdg_manager = static_cast<wl_proxy*>(
            wl_registry_bind(registry, name, &xdg_output_manager_interface, std::min(version, 3u)));
        // Outputs announced before the manager get their xdg-output here.
        for (auto& entry : state.outputs) state.watch_xdg_output(*entry);
    } else if (kind == toplevel_manager_interface.name) {
        auto* manager = static_cast<wl_proxy*>(
            wl_registry_bind(registry, name, &toplevel_manager_interface, std::min(version, 3u)));
        {
            // Taken under the lock because lists_windows reads this pointer from other threads.
            std::lock_guard lock(state.mutex);
            state.toplevel_manager = manager;
        }
        wl_proxy_add_listener(manager,
                              reinterpret_cast<void (**)(void)>(
                                  const_cast<ToplevelManagerListener*>(&toplevel_manager_listener)),
                              &state);
    }
}

void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
    // Only output globals are handled; the removal of any other global is ignored.
    auto& state = *static_cast<State*>(data);
    std::unique_ptr<OutputEntry> gone;
    {
        std::lock_guard lock(state.mutex);
        auto it = std::find_if(state.outputs.begin(), state.outputs.end(),
                               [&](const auto& e) { return e->output.id == name; });
        if (it == state.outputs.end()) return;
        // The entry is moved out under the lock, and its proxies are destroyed after the lock is
        // released.
        gone = std::move(*it);
        state.outputs.erase(it);
    }
    if (gone->xdg) wl_proxy_destroy(gone->xdg);
    wl_output_destroy(gone->proxy);
}

const wl_registry_listener registry_listener = {registry_global, registry_global_remove};

}  // namespace

void Compositor::State::watch_xdg_output(OutputEntry& entry) {
    // Both registry branches call this, and the check keeps any output from getting a second
    // xdg-output.
    if (!xdg_manager || entry.xdg) return;
    // The nullptr fills the new-id slot and entry.proxy is the wl_output argument; the call
    // returns the new xdg-output proxy.
    entry.xdg =
        wl_proxy_marshal_flags(xdg_manager, kXdgOutputManagerGetOutput, &xdg_output_interface,
                               wl_proxy_get_version(xdg_manager), 0, nullptr, entry.proxy);
    wl_proxy_add_listener(
        entry.xdg,
        reinterpret_cast<void (**)(void)>(const_cast<XdgOutputListener*>(&xdg_output_listener)),
        &entry);
}

void Compositor::State::dispatch_until_stopped() {
    runtime::detail::name_current_thread("wayland-events");
    const int fd = wl_display_get_fd(display);
    // prepare_read fails while events are still queued, so those are dispatched first. Queued
    // requests are then flushed, and poll waits with no timeout on both the display and the wake
    // eventfd.
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // An interrupted poll leaves no revents set, so it falls through, cancels the read and
        // loops. Any other poll failure ends the thread.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return;
        }
        // The wake fd is checked before the display fd, so a teardown stops the loop even while
        // events are waiting.
        if (fds[1].revents) {
            wl_display_cancel_read(display);
            return;
        }
        if (fds[0].revents & POLLIN) {
            wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
        // A dispatch error or a hangup ends the thread with a warning. Outputs and toplevels keep
        // their last values, and nothing updates them again.
        if (wl_display_dispatch_pending(display) < 0 || (fds[0].revents & (POLLHUP | POLLERR))) {
            QLOG_WARN(kTarget, "The Wayland compositor's connection ended");
            return;
        }
    }
}

Result<std::unique_ptr<Compositor>> Compositor::connect(std::optional<std::string> name) {
    auto state = std::make_shared<State>();
    // A null name makes libwayland use $WAYLAND_DISPLAY, which is why the error names that
    // variable.
    state->display = wl_display_connect(name ? name->c_str() : nullptr);
    if (!state->display) {
        return fail(
            fmt::format("No Wayland compositor answers at {}", name.value_or("$WAYLAND_DISPLAY")));
    }
    state->registry = wl_display_get_registry(state->display);
    wl_registry_add_listener(state->registry, &registry_listener, state.get());
    // Globals, then their first events, then xdg-output's and toplevels' own.
    for (int round = 0; round < 3; ++round) {
        // The first roundtrip brings the globals. The second brings wl_output events and the
        // announced toplevels. The third brings the xdg-output and toplevel-handle events
        // requested in between. A failure here destroys the state with no thread started.
        if (wl_display_roundtrip(state->display) < 0) {
            return fail("The Wayland compositor closed the connection");
        }
    }
    // The thread starts only after the first state has been read, so before this point every
    // callback ran on the connecting thread.
    state->wake = ::eventfd(0, EFD_CLOEXEC);
    // The raw pointer stays valid because State's destructor joins this thread.
    state->dispatcher = std::thread([raw = state.get()] { raw->dispatch_until_stopped(); });
    return std::unique_ptr<Compositor>(new Compositor(std::move(state)));
}

std::string display_name(const Output& output) {
    std::string monitor;
    for (const auto* part : {&output.make, &output.model}) {
        // Compositors say "Unknown" for what the monitor does not tell.
        if (part->empty() || *part == "Unknown" || *part == monitor) continue;
        // The model is skipped when it equals the make already collected. Make "Maker", model
        // "M27" and name "DP-1" give "Maker M27 (DP-1)". Make "X" with model "X" gives "X". Both
        // "Unknown" with name "eDP-1" give "eDP-1". If every part is empty, the result is empty.
        monitor += monitor.empty() ? *part : " " + *part;
    }
    if (monitor.empty()) return output.name;
    if (output.name.empty()) return monitor;
    return monitor + " (" + output.name + ")";
}

Compositor::Compositor(std::shared_ptr<State> state) : state_(std::move(state)) {}
Compositor::~Compositor() = default;

std::vector<Output> Compositor::outputs() const {
    // Returns a copy taken under the mutex; later events do not change what the caller holds.
    std::lock_guard lock(state_->mutex);
    std::vector<Output> result;
    for (const auto& entry : state_->outputs) result.push_back(entry->output);
    return result;
}

bool Compositor::lists_windows() const {
    std::lock_guard lock(state_->mutex);
    return state_->toplevel_manager != nullptr;
}

std::vector<Toplevel> Compositor::toplevels() const {
    // New toplevels are pushed at the back and erase_if keeps the rest in order, so the result
    // follows the order of announcement.
    std::lock_guard lock(state_->mutex);
    std::vector<Toplevel> result;
    for (const auto& entry : state_->toplevels) result.push_back(entry->toplevel);
    return result;
}

}  // namespace quinsely::platform::wayland
