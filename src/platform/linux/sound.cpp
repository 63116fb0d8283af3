/*
 * Connects to a PulseAudio-style sound server on a main loop thread of its own, asks it for the
 * default output's monitor and the default input, and follows changes to them. `connect` builds a
 * Connection holding the loop and context, starts the loop, and waits under its lock until the
 * context is ready. Each query is a Question kept in a map by id: the server-info callback chains
 * to the sink-info callback, and `answer_with` removes the question before running its answer.
 * `defaults` blocks until the answer signals the loop, while `follow` subscribes to events that
 * ask again and report only devices that differ. `sound_source_answers` separately probes one
 * device through a GStreamer `pulsesrc`.
 */
#include "platform/linux/sound.hpp"

#include <gst/gst.h>
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <map>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"

namespace quinsely::platform::linux_desktop {

namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::sound";

// Stops the loop's thread before freeing the loop, so the loop is never freed while that thread
// still runs.
struct LoopFree {
    void operator()(pa_threaded_mainloop* loop) const {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextUnref {
    void operator()(pa_context* context) const { pa_context_unref(context); }
};
struct OperationUnref {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

// Holds the main loop's lock, unless this is the main loop's own thread.
class LoopLock {
  public:
    // Callbacks already run on the loop's thread with the lock held, and libpulse does not allow
    // locking again from there, so the lock is skipped on that thread.
    explicit LoopLock(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// Null and empty names both become none, so callers test only for a missing optional.
std::optional<std::string> named(const char* name) {
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

}  // namespace

bool sound_source_answers(const char* device) {
    // gst_init may be called again when GStreamer is already initialised.
    gst_init(nullptr, nullptr);
    auto source =
        media_engine::GObjectPtr<GstElement>::adopt(gst_element_factory_make("pulsesrc", nullptr));
    // No `pulsesrc` element, for example when its plugin is absent, counts as no answer.
    if (!source) return false;
    g_object_set(source.get(), "device", device, nullptr);
    // READY opens the server connection; PAUSED opens the device.
    const auto changed = gst_element_set_state(source.get(), GST_STATE_PAUSED);
    bool answered = changed != GST_STATE_CHANGE_FAILURE;
    if (answered && changed == GST_STATE_CHANGE_ASYNC) {
        // Waits at most three seconds; a wait that times out reports ASYNC rather than FAILURE, so
        // it counts as answered.
        answered = gst_element_get_state(source.get(), nullptr, nullptr, 3 * GST_SECOND) !=
                   GST_STATE_CHANGE_FAILURE;
    }
    // Back to NULL in every case, releasing the device and the server connection.
    gst_element_set_state(source.get(), GST_STATE_NULL);
    return answered;
}

SoundDevices sound_devices(std::optional<std::string> output_monitor,
                           std::optional<std::string> default_input) {
    SoundDevices devices;
    devices.system_audio = std::move(output_monitor);
    // For example, a monitor "m" and an input "m" give system audio "m", no microphone and the
    // flag set; a missing input never matches, even when the monitor is missing too.
    if (default_input && default_input == devices.system_audio) {
        devices.microphone_is_system_audio = true;
    } else {
        devices.microphone = std::move(default_input);
    }
    return devices;
}

// Everything below runs under the main loop's lock: libpulse calls back on
// the loop's thread with it held.
struct SoundServer::Connection {
    using Answer = std::function<void(Result<SoundDevices>)>;

    // Declared before `context`, so members are destroyed in reverse order and the context is
    // unreferenced before the loop is freed.
    std::unique_ptr<pa_threaded_mainloop, LoopFree> loop;
    std::unique_ptr<pa_context, ContextUnref> context;
    std::function<void(const SoundDevices&)> changed;
    SoundDevices last;

    // One question to the server: its defaults, then the default output's
    // monitor. Kept here until answered: a connection that ends drops its
    // questions without a call.
    struct Question {
        // Callbacks get only the Question pointer, so it carries its way back to the connection.
        Connection* connection;
        std::uint64_t id;
        Answer answer;
        std::optional<std::string> default_input;
        std::optional<std::string> monitor;
    };
    // std::map keeps each element at one address until it is erased, so a Question's address can
    // be passed to libpulse as callback data.
    std::map<std::uint64_t, Question> questions;
    std::uint64_t next_question = 0;

    bool usable() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())); }

    void ask(Answer answer) {
        const auto id = next_question++;
        auto& question =
            questions.emplace(id, Question{this, id, std::move(answer), {}, {}}).first->second;
        // The operation handle is released at once; the request still runs, and its callback comes
        // later on the loop's thread.
        OperationPtr asked(pa_context_get_server_info(context.get(), &on_server_info, &question));
        // When the request cannot be sent, the answer runs at once on the caller's thread.
        if (!asked) answer_with(question, fail("The sound server does not answer"));
    }

    void answer_with(Question& question, Result<SoundDevices> devices) {
        // The answer is moved out first: erasing destroys the Question that `question` refers to.
        auto answer = std::move(question.answer);
        questions.erase(question.id);
        answer(std::move(devices));
    }

    static void on_server_info(pa_context* context, const pa_server_info* info, void* data) {
        auto& question = *static_cast<Question*>(data);
        Connection& connection = *question.connection;
        // libpulse passes no info when the request failed.
        if (!info) {
            connection.answer_with(question, fail("The sound server names no default devices"));
            return;
        }
        question.default_input = named(info->default_source_name);
        const auto output = named(info->default_sink_name);
        if (!output) {
            // Without a default output there is no monitor to ask for, so only the input is
            // reported.
            connection.answer_with(question, sound_devices(std::nullopt, question.default_input));
            return;
        }
        OperationPtr asked(
            pa_context_get_sink_info_by_name(context, output->c_str(), &on_sink_info, &question));
        if (!asked) connection.answer_with(question, fail("The sound server does not answer"));
    }

    // Called with the sink, then once more at the end of the list (or with
    // none when the server knows no such sink).
    static void on_sink_info(pa_context*, const pa_sink_info* info, int end, void* data) {
        // The monitor from the first call is kept for the final call, which reports it; an unknown
        // sink reaches that final call with the monitor still none.
        auto& question = *static_cast<Question*>(data);
        if (info && !end) {
            question.monitor = named(info->monitor_source_name);
            return;
        }
        question.connection->answer_with(question,
                                         sound_devices(question.monitor, question.default_input));
    }

    static void on_state(pa_context*, void* data) {
        auto* connection = static_cast<Connection*>(data);
        // Wakes whoever waits in `connect` or `defaults`; they look at the state again themselves.
        pa_threaded_mainloop_signal(connection->loop.get(), 0);
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                         void* data) {
        auto* connection = static_cast<Connection*>(data);
        // A new default is a change of the server; a sink or source coming
        // or going can change which one is the default.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // For example, a sink's volume change (facility sink, kind change) is ignored, while a
        // sink coming or going, or any server event, asks again.
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            return;
        }
        connection->ask([connection](Result<SoundDevices> devices) {
            // Failed answers and unchanged devices call nothing, so `changed` sees only real
            // differences.
            if (!devices || *devices == connection->last) return;
            connection->last = *devices;
            if (connection->changed) connection->changed(connection->last);
        });
    }

    static void on_moved(pa_context* context, int success, void*) {
        if (!success) {
            QLOG_WARN(kTarget, "The sound server did not move a recording: {}",
                      pa_strerror(pa_context_errno(context)));
        }
    }
};

SoundServer::SoundServer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

Result<std::unique_ptr<SoundServer>> SoundServer::connect() {
    auto connection = std::make_unique<Connection>();
    connection->loop.reset(pa_threaded_mainloop_new());
    if (!connection->loop) return fail("The sound server's main loop cannot be made");
    pa_threaded_mainloop* loop = connection->loop.get();
    connection->context.reset(
        pa_context_new(pa_threaded_mainloop_get_api(loop), "Quinsely Desktop"));
    if (!connection->context) return fail("The sound server's context cannot be made");
    pa_context* context = connection->context.get();
    pa_context_set_state_callback(context, &Connection::on_state, connection.get());
    // NOAUTOSPAWN: an absent server is reported as a failure rather than started.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(
            fmt::format("No sound server answers: {}", pa_strerror(pa_context_errno(context))));
    }
    // Locked before the thread starts, so a state change cannot signal between the state check and
    // the wait.
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_unlock(loop);
        return fail("The sound server's main loop cannot start");
    }
    // Made before waiting, so an early return destroys it and its destructor disconnects and stops
    // the loop; the lock is released first, since that destructor locks again.
    auto server = std::unique_ptr<SoundServer>(new SoundServer(std::move(connection)));
    while (true) {
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            auto why =
                fmt::format("No sound server answers: {}", pa_strerror(pa_context_errno(context)));
            pa_threaded_mainloop_unlock(loop);
            return fail(std::move(why));
        }
        // Releases the lock while waiting and takes it back before returning.
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return server;
}

SoundServer::~SoundServer() {
    pa_threaded_mainloop* loop = connection_->loop.get();
    {
        LoopLock lock(loop);
        // Callbacks are cleared under the lock, so none of them runs once the lock is released.
        pa_context_set_subscribe_callback(connection_->context.get(), nullptr, nullptr);
        pa_context_set_state_callback(connection_->context.get(), nullptr, nullptr);
        pa_context_disconnect(connection_->context.get());
    }
    // The loop's thread ends before the context goes.
    pa_threaded_mainloop_stop(loop);
    // The loop itself is freed with the Connection, after the context.
    connection_->context.reset();
}

Result<SoundDevices> SoundServer::defaults() {
    pa_threaded_mainloop* loop = connection_->loop.get();
    // Shared so the answer outlives this call if a question is answered after a failed wait has
    // returned.
    auto answer = std::make_shared<std::optional<Result<SoundDevices>>>();
    LoopLock lock(loop);
    connection_->ask([answer, loop](Result<SoundDevices> devices) {
        *answer = std::move(devices);
        pa_threaded_mainloop_signal(loop, 0);
    });
    // A connection that fails drops its questions unanswered.
    while (!*answer && connection_->usable()) pa_threaded_mainloop_wait(loop);
    if (!*answer) return fail("The sound server went away");
    return std::move(**answer);
}

void SoundServer::follow(SoundDevices current, std::function<void(const SoundDevices&)> changed) {
    LoopLock lock(connection_->loop.get());
    // Set first so the first event reports only a difference from `current`.
    connection_->last = std::move(current);
    connection_->changed = std::move(changed);
    pa_context* context = connection_->context.get();
    pa_context_set_subscribe_callback(context, &Connection::on_event, connection_.get());
    // No completion callback: only a request that cannot be sent is reported.
    OperationPtr subscribed(pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr));
    if (!subscribed) {
        QLOG_WARN(kTarget, "The sound server does not tell its changes: {}",
                  pa_strerror(pa_context_errno(context)));
    }
}

void SoundServer::move_recording(std::uint32_t source_output, const std::string& source) {
    LoopLock lock(connection_->loop.get());
    // Does not wait; `on_moved` logs a move that the server refuses.
    OperationPtr moved(pa_context_move_source_output_by_name(
        connection_->context.get(), source_output, source.c_str(), &Connection::on_moved, nullptr));
    if (!moved) {
        QLOG_WARN(kTarget, "The sound server did not move a recording: {}",
                  pa_strerror(pa_context_errno(connection_->context.get())));
    }
}

}  // namespace quinsely::platform::linux_desktop
