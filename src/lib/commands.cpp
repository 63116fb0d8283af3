/*
 * Maps each command name the page may send to the function that answers it and to the thread it
 * runs on. `handle_command` scans `kTable` for the name. Main arms run at once, async arms run in
 * a spawned runtime task, and preview arms are queued on the preview worker through
 * `post_preview`. Every arm returns `Result<Reply>`, and `to_reply` turns a failure into an error
 * reply, so argument errors and errors of the called module reach the page the same way.
 * `command_table` exposes names and threads in table order through `kInfos`.
 */
#include "lib/commands.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/screen/targets.hpp"
#include "capture/state.hpp"
#include "error/lock.hpp"
#include "lib/command_args.hpp"
#include "logging/log.hpp"
#include "permissions/permissions.hpp"
#include "preview/commands.hpp"
#include "runtime/task.hpp"
#include "tray/tray.hpp"

namespace quinsely {
namespace {

constexpr const char* kTarget = "quinsely_desktop";

using shell::Invocation;
using shell::Reply;

// Every arm decodes its arguments in table order and stops at the first bad
// one; `Result<Reply>` failures become error replies.
using Arm = Result<Reply> (*)(const Invocation&);

// This is the single place where a failed result becomes an error the page sees. The message is
// the error's text as `Error::text` renders it.
Reply to_reply(Result<Reply> outcome) {
    if (!outcome) return Reply::error(outcome.error().text());
    return std::move(*outcome);
}

// Used for module calls that succeed with nothing to return; the page receives null.
Result<Reply> from_void(Result<void> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return Reply::null();
}

// --- implemented here ---

Result<Reply> set_auth_token(const Invocation& call) {
    auto token = CommandArgs(call).string("token");
    if (!token) return std::unexpected(token.error());
    // An empty token would only surface later, as the service refusing the upload.
    if (token->empty()) return fail(std::string(kEmptyAuthToken));
    QLOG_INFO(kTarget, "Auth token set for API calls");
    auto& state = call.app().state<AppState>();
    // The slot is taken through `lock_or_error`, so a poisoned lock gives an error reply and the
    // stored token stays as it was.
    auto slot = lock_or_error(state.token);
    if (!slot) return std::unexpected(slot.error());
    **slot = std::move(*token);
    return Reply::null();
}

Result<Reply> detected_meeting(const Invocation& call) {
    auto& state = call.app().state<AppState>();
    auto slot = state.detected_capture.lock();
    // Unlike in `set_auth_token`, a poisoned lock here is not an error. The page gets null, the
    // same as when no meeting has been detected.
    if (slot.poisoned() || !slot->has_value()) return Reply::null();
    return Reply::json(detector::to_page_json(**slot));
}

Result<Reply> focus_window(const Invocation& call) {
    return from_void(tray::show_and_focus_main_window(call.app()));
}

Result<Reply> active_capture(const Invocation& call) {
    auto live = call.app().state<capture::CaptureState>().live_resource_id();
    // The live resource id goes out as a JSON value; with no capture running the page gets null.
    return live ? Reply::json(nlohmann::json(*live)) : Reply::null();
}

// --- carried out by other modules ---

Result<Reply> subscribe_preview(const Invocation& call) {
    auto channel = CommandArgs(call).channel("channel");
    if (!channel) return std::unexpected(channel.error());
    // Once the channel argument decodes, the reply is always null.
    capture::subscribe_preview(call.app(), std::move(*channel));
    return Reply::null();
}

Result<Reply> unsubscribe_preview(const Invocation& call) {
    capture::unsubscribe_preview(call.app());
    return Reply::null();
}

Result<Reply> start_capture(const Invocation& call) {
    CommandArgs args(call);
    // `targetId` is decoded before `resourceId`, so when both are bad the error names `targetId`.
    auto target_id = args.string("targetId");
    if (!target_id) return std::unexpected(target_id.error());
    auto resource_id = args.string("resourceId");
    if (!resource_id) return std::unexpected(resource_id.error());
    return from_void(capture::start_capture(call.app(), *target_id, *resource_id));
}

Result<Reply> stop_capture(const Invocation& call) {
    // `reason` may be absent or null; the capture module then gets an empty optional.
    auto reason = CommandArgs(call).optional_string("reason");
    if (!reason) return std::unexpected(reason.error());
    return from_void(capture::stop_capture(call.app(), std::move(*reason)));
}

Result<Reply> permissions(const Invocation&) {
    // This command reads no arguments, so any that are sent are ignored.
    return Reply::json(permissions::to_page_json(permissions::status()));
}

Result<Reply> fix_permission(const Invocation& call) {
    auto permission = CommandArgs(call).permission("permission");
    if (!permission) return std::unexpected(permission.error());
    return from_void(permissions::fix(*permission));
}

Result<Reply> capture_readiness(const Invocation& call) {
    auto mode = CommandArgs(call).capture_mode("mode");
    if (!mode) return std::unexpected(mode.error());
    return Reply::json(permissions::to_page_json(permissions::readiness(*mode)));
}

Result<Reply> get_capture_targets(const Invocation& call) {
    auto thumbnails = CommandArgs(call).boolean("thumbnails");
    if (!thumbnails) return std::unexpected(thumbnails.error());
    // This runs inside the async task and hands the application's runtime to the target lookup.
    auto targets = capture::screen::get_capture_targets(*thumbnails, call.app().runtime());
    if (!targets) return std::unexpected(targets.error());
    return Reply::json(capture::to_page_json(*targets));
}

// --- preview: on the preview worker, which owns the session's timelines ---

using PreviewArm = Result<Reply> (*)(const Invocation&, const std::atomic<bool>& superseded);

// Byte results go back as a raw reply, not as JSON.
Result<Reply> from_bytes(Result<std::vector<std::uint8_t>> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return Reply::raw(std::move(*outcome));
}

preview::PreviewState& preview_state(const Invocation& call) {
    return call.app().state<preview::PreviewState>();
}

// Only `preview_seek` reads the superseded flag; the other preview arms take it just to fit the
// `PreviewArm` signature.
Result<Reply> preview_start(const Invocation& call, const std::atomic<bool>&) {
    CommandArgs args(call);
    auto edl_json = args.string("edlJson");
    if (!edl_json) return std::unexpected(edl_json.error());
    auto source_path = args.string("sourcePath");
    if (!source_path) return std::unexpected(source_path.error());
    return from_void(preview::preview_start(preview_state(call), *edl_json, *source_path));
}
Result<Reply> preview_stop(const Invocation& call, const std::atomic<bool>&) {
    return from_void(preview::preview_stop(preview_state(call)));
}
Result<Reply> preview_seek(const Invocation& call, const std::atomic<bool>& superseded) {
    auto position = CommandArgs(call).number("positionSeconds");
    if (!position) return std::unexpected(position.error());
    // The flag's address is passed down, so the seek can see that a newer seek has replaced it.
    return from_bytes(preview::preview_seek(preview_state(call), *position, &superseded));
}
Result<Reply> preview_audio(const Invocation& call, const std::atomic<bool>&) {
    auto position = CommandArgs(call).number("positionSeconds");
    if (!position) return std::unexpected(position.error());
    return from_bytes(preview::preview_audio(preview_state(call), *position));
}

// Queues the call on the preview worker; the worker answers the page.
void post_preview(const Invocation& invocation, PreviewArm arm) {
    // The worker lives in `PreviewState`, so all preview commands of the application share one
    // queue and run in arrival order.
    auto& worker = preview_state(invocation).worker;
    // The invocation is copied into the job because the job runs after `handle_command` has
    // returned.
    auto job = [call = invocation, arm](const std::atomic<bool>& superseded) {
        // An exception thrown by the arm still answers the page, with a message that names the
        // command.
        try {
            call.respond(to_reply(arm(call, superseded)));
        } catch (const std::exception& failure) {
            call.respond(
                Reply::error("command " + call.command() + " panicked: " + failure.what()));
        }
    };
    // Seeks are recognised by their function pointer. `post_seek` also takes an answer for a seek
    // whose job does not run: the superseded-seek error, so that call is still answered.
    if (arm == &preview_seek) {
        worker.post_seek(std::move(job), [call = invocation] {
            call.respond(Reply::error(preview::superseded_seek_error().text()));
        });
    } else {
        worker.post(std::move(job));
    }
}

struct Entry {
    CommandInfo info;
    // This is null for the preview commands, which use `preview_arm` instead. `handle_command`
    // picks the field by `info.thread`, so the filled field must match the thread.
    Arm arm = nullptr;
    PreviewArm preview_arm = nullptr;  // for CommandThread::Preview
};

// This order is the order `command_table` reports. Names must be unique, because `handle_command`
// stops at the first match.
constexpr Entry kTable[] = {
    {{"permissions", CommandThread::Main}, permissions},
    {{"fix_permission", CommandThread::Main}, fix_permission},
    {{"capture_readiness", CommandThread::Main}, capture_readiness},
    {{"focus_window", CommandThread::Main}, focus_window},
    {{"set_auth_token", CommandThread::Main}, set_auth_token},
    {{"detected_meeting", CommandThread::Main}, detected_meeting},
    {{"active_capture", CommandThread::Main}, active_capture},
    {{"subscribe_preview", CommandThread::Main}, subscribe_preview},
    {{"unsubscribe_preview", CommandThread::Main}, unsubscribe_preview},
    {{"start_capture", CommandThread::Async}, start_capture},
    {{"stop_capture", CommandThread::Async}, stop_capture},
    {{"get_capture_targets", CommandThread::Async}, get_capture_targets},
    {{"preview_start", CommandThread::Preview}, nullptr, preview_start},
    {{"preview_stop", CommandThread::Preview}, nullptr, preview_stop},
    {{"preview_seek", CommandThread::Preview}, nullptr, preview_seek},
    {{"preview_audio", CommandThread::Preview}, nullptr, preview_audio},
};

// The names and threads are copied out at compile time, so `command_table` can return a span over
// a static array without exposing the arms.
constexpr auto kInfos = [] {
    std::array<CommandInfo, std::size(kTable)> infos{};
    for (std::size_t i = 0; i < infos.size(); ++i) infos[i] = kTable[i].info;
    return infos;
}();

}  // namespace

std::span<const CommandInfo> command_table() {
    return kInfos;
}

bool handle_command(Invocation& invocation) {
    for (const auto& entry : kTable) {
        // This is an exact comparison, so names are case-sensitive; the scan is linear over the
        // sixteen entries.
        if (entry.info.name != invocation.command()) continue;
        if (entry.info.thread == CommandThread::Main) {
            invocation.respond(to_reply(entry.arm(invocation)));
        } else if (entry.info.thread == CommandThread::Preview) {
            post_preview(invocation, entry.preview_arm);
        } else {
            // Detached: the task answers the page when it ends. A panic inside
            // still answers (the responder's "gave no reply" error).
            invocation.app().runtime().spawn(
                [call = invocation, arm = entry.arm] { call.respond(to_reply(arm(call))); },
                "quinsely-command");
        }
        // Any command found in the table returns true at once, even though async and preview
        // commands are answered later.
        return true;
    }
    // A name outside the table is not answered here; the caller only gets false.
    return false;
}

}  // namespace quinsely
